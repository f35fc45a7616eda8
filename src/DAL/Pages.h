// The small page interfaces that workers' results are delivered to, and the posters that
// deliver them.
//
// The pages are implemented by the user interface. Each is registered on the UI thread
// (pass nullptr to unregister); the registrant keeps the object alive while registered.
// Posters may be called from any thread: they copy what they are given and queue a callback
// on the notify center, which runs on the UI thread and calls the page registered at that
// moment. A result whose page is not registered then is dropped.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "DAL/CloudFileEntry.h"
#include "DAL/ShareRecords.h"

// The add-link page.
class IAddNewPage {
 public:
  virtual ~IAddNewPage() = default;
  // The file-list panel: source is "bd" (a netdisk share) or "Tovi"; text is the link
  // information line (an error text with an empty list on failure).
  virtual void ShowFileList(const std::wstring& source, const std::wstring& text,
                            const std::vector<ShareFileNode>& nodes) = 0;
  // The same for a tree the page may keep after the call (a large one can be shown in slices).
  virtual void ShowFileTree(const std::wstring& source, const std::wstring& text,
                            std::shared_ptr<const std::vector<ShareFileNode>> nodes) {
    ShowFileList(source, text, *nodes);
  }
  // The link form with a result text ("" hides it).
  virtual void ShowResult(const std::wstring& text) = 0;
  // Hides the result text when the link form still shows `text` there; whatever the user has
  // opened since (a share tree, a new submission, typed input) stays.
  virtual void ClearResult(const std::wstring& text) = 0;
};

// The search page.
class IHomePage {
 public:
  virtual ~IHomePage() = default;
  virtual void ShowResults(const std::vector<SearchResultItem>& list) = 0;
};

// The main window.
class IMainPage {
 public:
  virtual ~IMainPage() = default;
  // Switches to the cloud account page.
  virtual void ShowUser() = 0;
  // Opens a web address in the user's browser. Only addresses that IsWebAddress accepts are
  // ever handed here.
  virtual void OpenUrl(const std::wstring& url) = 0;
};

// The captcha dialog. Unlike the pages it is asked on the worker thread that verifies a share
// link, and Run blocks that thread until the user has answered (the implementation shows the
// dialog on the UI thread and waits). Returns 1 with the typed code when the user submitted,
// 2 when the dialog was closed (also when the program is closing).
class ICaptchaDialog {
 public:
  virtual ~ICaptchaDialog() = default;
  virtual int Run(const std::wstring& imageUrl, std::wstring& code) = 0;
  // Program exit: every pending Run returns 2 now, and every later Run returns 2 at once.
  // Any thread.
  virtual void CloseAll() {}
};

// The cloud account page.
class IUserPage {
 public:
  virtual ~IUserPage() = default;
  // The loading sign (shown while `loading`) and the message line ("" hides it).
  virtual void ShowMessage(bool loading, const std::wstring& text) = 0;
  // A folder or offline-task list of the account; `kind` "filelist" keeps the account summary.
  virtual void ShowList(int32_t userid, const std::wstring& kind, const CloudFileEntry& parent,
                        const std::vector<CloudFileEntry>& entries) = 0;
  // The account chosen on the page (0: none).
  virtual int32_t CurrentUserId() = 0;
  // The service has trashed the file at path `key`, or deleted the offline task of identity
  // `key` (`task`): its row of the account's list goes.
  virtual void RemoveRow(int32_t userid, bool task, const std::wstring& key) = 0;
};

void SetAddNewPage(IAddNewPage* page);
void SetHomePage(IHomePage* page);
void SetMainPage(IMainPage* page);
void SetUserPage(IUserPage* page);
// Registered from any thread; without one, every captcha counts as closed.
void SetCaptchaDialog(ICaptchaDialog* dialog);

IAddNewPage* GetAddNewPage();
IHomePage* GetHomePage();
IMainPage* GetMainPage();
IUserPage* GetUserPage();
ICaptchaDialog* GetCaptchaDialog();

// --- Posters (any thread) ---------------------------------------------------------------------

// A share's file tree: ShowFileList("bd", text, nodes).
void PostShareFileList(const std::wstring& text, std::vector<ShareFileNode> nodes);
// A share-link failure: ShowFileList("bd", text, {}).
void PostShareLinkError(const std::wstring& text);
// The search worker's rows: ShowResults(rows).
void PostSearchResults(std::vector<SearchResultItem> rows);
// Opens a web address through the main window, when it is an http or https address with a host.
// Returns whether it was handed on.
bool PostOpenUrl(const std::wstring& url);

// The cloud account page's message line: ShowMessage(loading, text).
void PostUserMessage(bool loading, const std::wstring& text);
// A cloud list: ShowList(userid, kind, parent, entries).
void PostUserList(int32_t userid, const std::wstring& kind, const CloudFileEntry& parent,
                  std::vector<CloudFileEntry> entries);
// A trashed file's or deleted task's row: RemoveRow(userid, task, key).
void PostUserRowRemoved(int32_t userid, bool task, const std::wstring& key);
// A Tovi folder tree for the add-link page: ShowFileList("Tovi", text, nodes).
void PostToviFileList(const std::wstring& text, std::vector<ShareFileNode> nodes);
// The offline-task result on the add-link page: shown, cleared (when still shown) after two
// pauses of 2000 ms on the calling thread (which it holds), then, for a text with "成功", the cloud page with the
// current account's offline tasks. Call it on a work-pool thread only.
void PostOfflineResult(const std::wstring& text);
// Tests shorten the pauses.
void SetOfflineResultPauseForTesting(int milliseconds);

// True for an address that begins with "http://" or "https://" and names a host: no blanks or
// control characters anywhere, a host of letters, digits, '-', '.', '_' (or a bracketed IPv6
// literal), and at most a numeric port.
bool IsWebAddress(const std::wstring& url);
