/*
 * Connects worker threads to the user interface through registered page pointers. A poster packs
 * its result into a closure for RunOnUI, and the closure fetches the page pointer only when it
 * runs, so a page unregistered in between is skipped. The pointers are atomic and own nothing. Web
 * addresses must pass a purely textual check before they are queued.
 */
#include "DAL/Pages.h"

#include <atomic>
#include <memory>

#include "Utils/EventUI.h"

namespace {

std::atomic<IAddNewPage*> g_addNewPage{nullptr};
std::atomic<IHomePage*> g_homePage{nullptr};
std::atomic<IMainPage*> g_mainPage{nullptr};
std::atomic<ICaptchaDialog*> g_captchaDialog{nullptr};

bool IsHostChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
         c == L'.' || c == L'_';
}

// Also true for empty text, which lets IsWebAddress accept an address without a port.
bool IsDigits(std::wstring_view s) {
  for (wchar_t c : s)
    if (c < L'0' || c > L'9') return false;
  return true;
}

}  // namespace

void SetAddNewPage(IAddNewPage* page) { g_addNewPage = page; }
void SetHomePage(IHomePage* page) { g_homePage = page; }
void SetMainPage(IMainPage* page) { g_mainPage = page; }
void SetCaptchaDialog(ICaptchaDialog* dialog) { g_captchaDialog = dialog; }

IAddNewPage* GetAddNewPage() { return g_addNewPage; }
IHomePage* GetHomePage() { return g_homePage; }
IMainPage* GetMainPage() { return g_mainPage; }
ICaptchaDialog* GetCaptchaDialog() { return g_captchaDialog; }

namespace {

// `source` is captured as a bare pointer and read after this call has returned, so it must point
// to text that outlives the closure; both callers pass string literals.
void PostFileTree(const wchar_t* source, const std::wstring& text, std::vector<ShareFileNode> nodes) {
  // Shared, so the closure stays cheap to copy whatever the tree's size.
  auto tree = std::make_shared<const std::vector<ShareFileNode>>(std::move(nodes));
  RunOnUI([source, text, tree] {
    if (IAddNewPage* page = GetAddNewPage()) page->ShowFileTree(source, text, tree);
  });
}

}  // namespace

void PostShareFileList(const std::wstring& text, std::vector<ShareFileNode> nodes) {
  PostFileTree(L"bd", text, std::move(nodes));
}

void PostToviFileList(const std::wstring& text, std::vector<ShareFileNode> nodes) {
  PostFileTree(L"Tovi", text, std::move(nodes));
}

void PostShareLinkError(const std::wstring& text) {
  RunOnUI([text] {
    if (IAddNewPage* page = GetAddNewPage()) page->ShowFileList(L"bd", text, {});
  });
}

void PostSearchResults(std::vector<SearchResultItem> rows) {
  auto list = std::make_shared<const std::vector<SearchResultItem>>(std::move(rows));
  RunOnUI([list] {
    if (IHomePage* page = GetHomePage()) page->ShowResults(*list);
  });
}

bool PostOpenUrl(const std::wstring& url) {
  if (!IsWebAddress(url)) return false;
  RunOnUI([url] {
    if (IMainPage* page = GetMainPage()) page->OpenUrl(url);
  });
  return true;
}

bool IsWebAddress(const std::wstring& url) {
  std::wstring_view rest(url);
  if (rest.starts_with(L"https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with(L"http://"))
    rest.remove_prefix(7);
  else
    return false;
  // The whole address is scanned, so a blank or line break in the path or query refuses it too.
  // Browsers read a backslash as a slash, which would end the host elsewhere than the split below
  // does.
  for (wchar_t c : url)
    if (c <= 0x20 || c == 0x7f || c == L'\\') return false;
  std::wstring_view authority = rest.substr(0, rest.find_first_of(L"/?#"));
  if (auto at = authority.rfind(L'@'); at != std::wstring_view::npos) authority.remove_prefix(at + 1);
  std::wstring_view host = authority;
  std::wstring_view port;
  if (authority.starts_with(L'[')) {
    auto close = authority.find(L']');
    // At least two characters must stand between the brackets: "[::]" has its ']' at index 3 and
    // passes, "[:]" has it at 2 and fails.
    if (close == std::wstring_view::npos || close < 3) return false;
    for (wchar_t c : authority.substr(1, close - 1))
      if (!(IsHostChar(c) || c == L':') || c == L'_') return false;
    host = authority.substr(0, close + 1);
    std::wstring_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != L':') return false;
      port = after.substr(1);
    }
  } else {
    // The split is at the first colon, so in "a:1:2" the port becomes "1:2" and the digit check
    // refuses it.
    auto colon = authority.find(L':');
    if (colon != std::wstring_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (wchar_t c : host)
      if (!IsHostChar(c)) return false;
    // A host made of dots alone passes the character test above but names nothing.
    if (host.find_first_not_of(L'.') == std::wstring_view::npos) return false;
  }
  return port.size() <= 5 && IsDigits(port);
}
