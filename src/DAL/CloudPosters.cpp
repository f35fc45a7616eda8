// The cloud workers' result posters (see Pages.h).
#include <atomic>
#include <chrono>
#include <memory>

#include "DAL/Pages.h"
#include "Utils/EventUI.h"
#include "Utils/Shutdown.h"

namespace {

// Null while no account page is set; the posted tasks test for that and then do nothing.
std::atomic<IUserPage*> g_userPage{nullptr};
std::atomic<int> g_offlinePauseMs{2000};

}  // namespace

void SetUserPage(IUserPage* page) { g_userPage = page; }
IUserPage* GetUserPage() { return g_userPage; }

void PostUserMessage(bool loading, const std::wstring& text) {
  RunOnUI([loading, text] {
    // The page is looked up when the task runs, not when it is posted, so a page replaced or
    // cleared in between is respected.
    if (IUserPage* page = GetUserPage()) page->ShowMessage(loading, text);
  });
}

void PostUserList(int32_t userid, const std::wstring& kind, const CloudFileEntry& parent,
                  std::vector<CloudFileEntry> entries) {
  // The entries are moved once into a shared constant vector, so copying the callable copies a
  // pointer instead of every row.
  auto list = std::make_shared<const std::vector<CloudFileEntry>>(std::move(entries));
  RunOnUI([userid, kind, parent, list] {
    if (IUserPage* page = GetUserPage()) page->ShowList(userid, kind, parent, *list);
  });
}

void PostUserRowRemoved(int32_t userid, bool task, const std::wstring& key) {
  RunOnUI([userid, task, key] {
    if (IUserPage* page = GetUserPage()) page->RemoveRow(userid, task, key);
  });
}

// Blocks its caller for two pauses, 4000 ms by default, between showing and clearing the text, so
// it belongs on a worker thread.
void PostOfflineResult(const std::wstring& text) {
  RunOnUI([text] {
    if (IAddNewPage* page = GetAddNewPage()) page->ShowResult(text);
  });
  // Program exit cuts the pauses short: the work pool must stop within its bound.
  for (int i = 0; i < 2; ++i) ShutdownPause(std::chrono::milliseconds(g_offlinePauseMs.load()));
  RunOnUI([text] {
    if (IAddNewPage* page = GetAddNewPage()) page->ClearResult(text);
  });
  if (text.find(L"成功") == std::wstring::npos) return;
  RunOnUI([] {
    if (IMainPage* main = GetMainPage()) main->ShowUser();
    // Looked up after ShowUser, so a page set during that call is found; without one the event
    // carries user id 0.
    IUserPage* user = GetUserPage();
    PostEventUI(EventUIType::LoadToviList, user ? user->CurrentUserId() : 0, L"offline");
  });
}

void SetOfflineResultPauseForTesting(int milliseconds) { g_offlinePauseMs = milliseconds; }
