// The cloud account page: choose a stored Tovi account or log in a new one, browse its drive,
// its offline tasks, queue a download, trash files, delete offline tasks, log an account out.
// Network work goes to the workers through EventUI codes; their results come back as
// ShowMessage / ShowList. UI thread only.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QPoint>
#include <QPointer>

#include "DAL/CloudFileEntry.h"
#include "DAL/Pages.h"
#include "UIAdapter/AdapterListView.h"

class QWidget;
class WkeDlg;

class UserListAdapter : public ListAdapter {
  Q_OBJECT
 public:
  using ListAdapter::ListAdapter;

  int getCount() override { return static_cast<int>(rows_.size()); }
  QWidget* NewRow(QWidget* parent) override;
  void getView(int position, QWidget* row) override;
  void OnItemClick(int position, QWidget* row) override;
  void OnItemDbClick(int position, QWidget* row, QPoint at) override;
  void OnItemHover(int position, QWidget* row) override;
  void OnItemLeave(int position, QWidget* row) override;

  void OnDownClick(int position);
  // Asks the service; the row stays until it answers (RemoveEntry).
  void OnDeleteClick(int position);
  // The row of the account's file at path `key`, or of its offline task `key` (`task`), goes.
  void RemoveEntry(int32_t userid, bool task, const std::wstring& key);
  void SetItems(int32_t userid, const std::vector<CloudFileEntry>& entries);

  const std::vector<CloudFileEntry>& Rows() const { return rows_; }
  int Selected() const { return selected_; }
  int32_t UserId() const { return userid_; }

  // The time column: the local time of ctime as "%Y-%m-%d %H:%M", with an offline task's state.
  static std::wstring TimeText(const CloudFileEntry& entry);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // On the buttons' side of a row (its right 150 pixels).
  static bool OnButtons(QWidget* row, QPoint at);
  // A folder row opens.
  void OpenFolder(int position);

  std::vector<CloudFileEntry> rows_;
  int selected_ = -1;
  int32_t userid_ = 0;
  std::map<QWidget*, QPoint> pressedAt_;
};

class UIUser : public IUserPage {
 public:
  static UIUser& Instance();

  void Init(QWidget* page);
  void SelectAccount(int index, bool prompt);
  void OpenLogin();
  void CheckLogin();
  void ShowMessage(bool loading, const std::wstring& text) override;
  void ShowList(int32_t userid, const std::wstring& kind, const CloudFileEntry& parent,
                const std::vector<CloudFileEntry>& entries) override;
  int32_t CurrentUserId() override { return userid_; }
  void RemoveRow(int32_t userid, bool task, const std::wstring& key) override;
  void OnRefresh();
  void OnDirBack();
  void OnHome();
  void OnOffline();
  void OnLogout();

  // "/网盘根目录", then " > ..." and " > <last piece>" for deeper paths; "/离线任务列表" for "offline".
  static std::wstring PathText(const std::wstring& path);
  // The folder above `path` ("/" at the top).
  static std::wstring ParentPath(const std::wstring& path);

  const std::wstring& CurrentPath() const { return path_; }
  UserListAdapter* Adapter() const { return adapter_; }
  AdapterListView* ListView() const { return listView_; }
  QComboBox* AccountList() const { return accounts_; }
  // The login dialog while it is open.
  WkeDlg* LoginDialog() const;
  bool LoginPending() const;

 private:
  UIUser() = default;
  void FinishCheck(const std::wstring& destination, const std::wstring& result);
  int FindAccount(int32_t userid) const;
  void SetUserName(const std::wstring& text);

  QPointer<QWidget> page_;
  QPointer<QComboBox> accounts_;
  QPointer<QLabel> info_;
  QPointer<QLabel> pathText_;
  QPointer<QLabel> message_;
  QPointer<QLabel> loading_;
  QPointer<QLabel> userName_;
  QPointer<AdapterListView> listView_;
  QPointer<UserListAdapter> adapter_;
  int32_t userid_ = 0;
  std::wstring summary_;
  std::wstring path_;
  bool creating_ = false;      // the destination is being made
  bool checking_ = false;      // a check is under way
  bool checkAgain_ = false;    // asked for while one was under way
};
