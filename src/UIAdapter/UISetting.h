// The settings page: download folder, file check, help and version pages, exit, and what the
// connect job reports about the link server. UI thread only.
#pragma once
#include <string>

#include <QPointer>

class QWidget;

class UISetting {
 public:
  static UISetting& Instance();

  // Fills `page` from its layout and wires its controls; reads DownPath and FileHash.
  void Init(QWidget* page);

  // The folder picker: the chosen folder with a trailing '/', or "" when cancelled.
  std::wstring PickFolder();
  // A non-empty path becomes the download folder and is stored as DownPath; in every case the
  // page shows the download folder, or "未选择" when none is chosen.
  void SetDownPath(const std::wstring& path);
  // The download folder ("" when none is chosen).
  const std::wstring& DownPath() const { return downPath_; }

  // Opens `page` (a page of the link server, or a full address when it holds "http") in the
  // modal web page dialog, over the main window. Returns at once: the dialog runs no loop of
  // its own and deletes itself when it closes.
  void OpenWebPage(const std::wstring& title, const std::wstring& page);
  // The connect job's reports: "newver", "github", "fuwu", "xianzhi"; other keys do nothing.
  void OnServerInfo(const std::wstring& key, const std::wstring& value);
  // The exit button: asks the main window for its command 6 (end the program).
  void OnExit();

 private:
  UISetting() = default;
  void OnFileHashChanged(int index);
  // The page name followed by the current time in seconds, opened with `title`.
  void OpenTimedPage(const std::wstring& title, const std::wstring& pageName);

  QPointer<QWidget> page_;
  std::wstring downPath_;
};
