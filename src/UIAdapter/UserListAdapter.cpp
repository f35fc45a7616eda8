/*
 * Lists the files and offline tasks of a cloud account and runs the page around them: account
 * choice, login and folder navigation. Clicks and page buttons load nothing themselves; they post
 * events carrying an account id and a path. ShowList takes a finished listing, hands the rows to
 * the adapter and keeps the account and path from which the next navigation starts. A login passes
 * through OpenLogin, CheckLogin and FinishCheck, tied together by one pending destination. Its
 * service calls run on the work pool, and their results come back through RunOnUI.
 */
#include "UIAdapter/UserListAdapter.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>

#include "DAL/DBHelper.h"
#include "DAL/ServerAPI_Tovi.h"
#include "UIAdapter/SkinAnimation.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "trayicon/WkeDlg.h"
#include "ui_item_user.h"
#include "ui_page_user.h"

namespace {

const std::wstring kLoginTitle = L"登录你的Tovi账号";
const std::wstring kNotLoggedIn = L"请登录Tovi的账号";
const std::wstring kNewAccount = L"登录一个新账号";
const std::wstring kLoginFailed = L"没有检测到登录成功，请重试";
const std::wstring kOffline = L"offline";
// Width of the strip at a row's right edge where a click belongs to the buttons and opens no
// folder. In a row 800 wide, that is x from 650 on.
constexpr int kButtonsWidth = 150;

// The pending login's destination (not empty: a login is pending) and its dialog.
std::wstring g_loginDestination;
// A QPointer, so it turns null by itself if the dialog is destroyed along with its parent window.
QPointer<WkeDlg> g_wkeDlg;

using UserRow = FormRow<Ui::UserRow>;

// Files and offline tasks share one entry type, and the parent value tells them apart. For a task,
// version and mtime carry its state and percentage instead of file data.
bool IsOffline(const CloudFileEntry& entry) { return entry.parent == kToviOfflineParent; }

// A leading slash gives an empty first piece and a trailing one adds nothing: "/a/b" becomes "",
// "a", "b", and "/" becomes a single empty piece. PathText and ParentPath count on that first
// empty piece.
std::vector<std::wstring> SplitPath(const std::wstring& path) {
  std::vector<std::wstring> pieces;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find(L'/', at);
    if (slash == std::wstring::npos) slash = path.size();
    pieces.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return pieces;
}

// Runs `job` on the work pool; a stopped pool (program closing) drops it.
template <typename F>
void OnWorkPool(F job) {
  try {
    g_workPool.enqueue(std::move(job));
  } catch (const std::exception&) {
  }
}

}  // namespace

// --- rows -----------------------------------------------------------------------------------

QWidget* UserListAdapter::NewRow(QWidget* parent) {
  auto* row = new UserRow(parent);
  row->installEventFilter(this);
  // The map is keyed by address, so a destroyed row must leave it, or a later row at the same
  // address would inherit its press position. The pointer serves only as a key here and is not
  // dereferenced.
  connect(row, &QObject::destroyed, this, [this, row] { pressedAt_.erase(row); });
  ConnectRowButton(row->ui.user_btn_down, [this](int position) { OnDownClick(position); });
  ConnectRowButton(row->ui.user_btn_delete, [this](int position) { OnDeleteClick(position); });
  return row;
}

// Remembers where in the row the mouse went down, because OnItemClick gets no position. Returning
// false lets the event go on to its normal handling.
bool UserListAdapter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress)
    pressedAt_[static_cast<QWidget*>(watched)] = static_cast<QMouseEvent*>(event)->position().toPoint();
  return false;
}

// The entry's ctime is in milliseconds. A task counts as finished when version is 1000 or mtime is
// 100; otherwise mtime is the percentage, so version 0 with mtime 42 gives "42% downing" above the
// time.
std::wstring UserListAdapter::TimeText(const CloudFileEntry& entry) {
  std::time_t seconds = static_cast<std::time_t>(entry.ctime / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  wchar_t text[64] = {};
  std::wcsftime(text, 64, L"%Y-%m-%d %H:%M", &local);
  std::wstring time = text;
  if (!IsOffline(entry)) return time;
  if (entry.version != 1000 && entry.mtime != 100) return std::to_wstring(entry.mtime) + L"% downing\n" + time;
  return L"100% success\n" + time;
}

void UserListAdapter::getView(int position, QWidget* rowWidget) {
  auto* row = static_cast<UserRow*>(rowWidget);
  GuardedGetView("user", [&] {
    if (position < 0 || position >= getCount()) return;
    const CloudFileEntry& entry = rows_[position];
    SetRowState(row, "selected", position == selected_);
    QString icon;
    std::wstring size;
    // Both branches set the download button's visibility, so a row filled again for the other kind
    // of entry keeps nothing of its former state. The test for the running-task icon must stay the
    // same as the one in TimeText, or icon and text would disagree.
    if (IsOffline(entry)) {
      row->ui.user_btn_down->hide();
      icon = entry.version != 1000 && entry.mtime != 100 ? "skin_icon_lixianzhong" : "skin_icon_lixian";
      size = entry.size_text;
    } else {
      row->ui.user_btn_down->show();
      icon = entry.directory ? "skin_icon_folder" : "skin_icon_file";
      size = entry.directory ? L"文件夹" : entry.size_text;
    }
    SetRowState(row->ui.listitem_dot, "skin", icon);
    SetPlainText(row->ui.listitem_filename, OneLineText(entry.name));
    SetPlainText(row->ui.listitem_filesize, OneLineText(size));
    SetPlainText(row->ui.listitem_filetime, ToQ(TimeText(entry)));
  });
}

void UserListAdapter::OnItemHover(int, QWidget* row) { static_cast<UserRow*>(row)->ShowButtons(true); }
void UserListAdapter::OnItemLeave(int, QWidget* row) { static_cast<UserRow*>(row)->ShowButtons(false); }

bool UserListAdapter::OnButtons(QWidget* row, QPoint at) { return at.x() >= row->width() - kButtonsWidth; }

void UserListAdapter::OpenFolder(int position) {
  if (position < 0 || position >= getCount() || !rows_[position].directory) return;
  PostEventUI(EventUIType::LoadToviList, userid_, rows_[position].path);
}

// The selection moves even when the press was on the buttons; only opening the folder is held
// back. A row with no recorded press is treated as pressed outside the buttons.
void UserListAdapter::OnItemClick(int position, QWidget* row) {
  const int before = selected_;
  selected_ = position;
  if (before != position) {
    notifyItemChanged(before);
    notifyItemChanged(position);
  }
  auto at = pressedAt_.find(row);
  if (at != pressedAt_.end() && OnButtons(row, at->second)) return;
  OpenFolder(position);
}

void UserListAdapter::OnItemDbClick(int position, QWidget* row, QPoint at) {
  if (OnButtons(row, at)) return;
  OpenFolder(position);
}

void UserListAdapter::OnDownClick(int position) {
  if (position < 0 || position >= getCount()) return;
  const CloudFileEntry& entry = rows_[position];
  PostEventUI2(EventUIType::AddToviEntry, userid_, entry.path, entry.directory ? L"dir" : L"file");
}

// A task is named by its identity and a file by its path. RemoveEntry compares against the same
// two keys, so both places must change together.
void UserListAdapter::OnDeleteClick(int position) {
  if (position < 0 || position >= getCount()) return;
  const CloudFileEntry& entry = rows_[position];
  if (IsOffline(entry))
    PostEventUI(EventUIType::DeleteToviOffline, userid_, Utf8ToWide(entry.identity));
  else
    PostEventUI(EventUIType::TrashToviFile, userid_, entry.path);
}

void UserListAdapter::RemoveEntry(int32_t userid, bool task, const std::wstring& key) {
  if (userid != userid_) return;
  // The list may have been reloaded meanwhile: the row is found again by what it names.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const CloudFileEntry& e) {
    return IsOffline(e) == task && (task ? Utf8ToWide(e.identity) : e.path) == key;
  });
  if (it == rows_.end()) return;
  const int position = static_cast<int>(it - rows_.begin());
  rows_.erase(it);
  // The selection is an index, so it has to follow the erased row: with 5 selected, removing row 2
  // makes it 4, and removing row 5 itself clears it.
  if (selected_ == position) selected_ = -1;
  else if (selected_ > position) --selected_;
  notifyDataSetChanged();
}

// The old selection would point at an unrelated row of the new list, so it is dropped. All fields
// are set before the notification because getView reads them.
void UserListAdapter::SetItems(int32_t userid, const std::vector<CloudFileEntry>& entries) {
  selected_ = -1;
  userid_ = userid;
  rows_ = entries;
  notifyDataSetChanged();
}

// --- page -----------------------------------------------------------------------------------

namespace {

// The account list: a press on the list when it holds only the new-account entry asks for a
// login at once (there is nothing to drop down).
class AccountListFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* combo = static_cast<QComboBox*>(watched);
    if (event->type() == QEvent::MouseButtonPress && combo->count() == 1 &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      UIUser::Instance().SelectAccount(0, true);
      // Consuming the press keeps the combo box from opening its list.
      return true;
    }
    return false;
  }
};

}  // namespace

UIUser& UIUser::Instance() {
  static UIUser instance;
  return instance;
}

WkeDlg* UIUser::LoginDialog() const { return g_wkeDlg; }
// A login is pending in two stages: creating_ covers the wait for the service's destination, and
// the stored destination covers the time until the login succeeds or is given up.
bool UIUser::LoginPending() const { return creating_ || !g_loginDestination.empty(); }

void UIUser::SetUserName(const std::wstring& text) {
  if (userName_) SetPlainText(userName_, ToQ(text));
}

void UIUser::Init(QWidget* page) {
  g_loginDestination.clear();
  creating_ = checking_ = checkAgain_ = false;
  userid_ = 0;
  summary_.clear();
  path_.clear();
  page_ = page;
  Ui::PageUser layout;
  layout.setupUi(page);
  accounts_ = layout.user_cmb_userlist;
  info_ = layout.user_txt_info;
  pathText_ = layout.user_txt_path;
  message_ = layout.user_txt_msg;
  loading_ = layout.user_div_loading;
  AnimateWhileShown(loading_, SkinAnimation::Loading);
  listView_ = layout.user_list_view;
  userName_ = page->window()->findChild<QLabel*>(QStringLiteral("addnew_txt_username"));
  adapter_ = new UserListAdapter();
  adapter_->setParent(listView_);
  listView_->SetAdapter(adapter_);
  SetUserPage(this);

  accounts_->clear();
  // The item data holds the account id; -1 marks the entry that asks for a new login, which
  // SelectAccount tests for.
  accounts_->addItem(ToQ(kNewAccount), -1);
  std::vector<ToviUserItem> users;
  DBHelper::Instance().GetToviUserList(users);
  if (users.empty()) {
    ShowMessage(false, L"请先登录你的Tovi账号");
  } else {
    // Inserting at 0 keeps the new-account entry last and reverses the order: users A, B are
    // listed as B, A, new account. The last user therefore sits at index 0, which is selected
    // below and is the account loaded here.
    for (const ToviUserItem& user : users) accounts_->insertItem(0, ToQ(user.GetDisplayName()), user.userid);
    const ToviUserItem& last = users.back();
    SetUserName(last.GetDisplayName());
    PostEventUI(EventUIType::LoadToviUser, last.userid, L"");
  }

  accounts_->installEventFilter(new AccountListFilter(accounts_));
  // The activated signal comes only from a choice by the user, so the setCurrentIndex calls in
  // this file do not trigger a load.
  QObject::connect(accounts_, &QComboBox::activated, accounts_, [this](int index) { SelectAccount(index, true); });
  QObject::connect(layout.user_btn_refresh, &QToolButton::clicked, page, [this] { OnRefresh(); });
  QObject::connect(layout.user_btn_dirback, &QToolButton::clicked, page, [this] { OnDirBack(); });
  QObject::connect(layout.user_btn_home, &QToolButton::clicked, page, [this] { OnHome(); });
  QObject::connect(layout.user_btn_lixian, &QToolButton::clicked, page, [this] { OnOffline(); });
  QObject::connect(layout.user_btn_zhuxiao, &QToolButton::clicked, page, [this] { OnLogout(); });
  accounts_->setCurrentIndex(0);
}

int UIUser::FindAccount(int32_t userid) const {
  return accounts_ ? accounts_->findData(userid) : -1;
}

// With `prompt` false, the new-account entry shows the logged-out state without opening the login
// form. An index without data yields id 0, and that, like an id the database does not know,
// changes nothing. For a real account userid_ stays as it is until ShowList sets it.
void UIUser::SelectAccount(int index, bool prompt) {
  if (!accounts_) return;
  const QVariant data = accounts_->itemData(index);
  const int32_t id = data.isValid() ? data.toInt() : 0;
  if (id == -1) {
    userid_ = 0;
    path_.clear();
    SetPlainText(info_, ToQ(kNotLoggedIn));
    SetUserName(L"未选择");
    if (prompt) PostEventUI(EventUIType::OpenToviLogin, 0, L"");
    ShowList(0, L"", CloudFileEntry{}, {});
    return;
  }
  ToviUserItem user;
  if (id == 0 || !DBHelper::Instance().GetToviUserInfo(id, user)) return;
  SetUserName(user.GetDisplayName());
  PostEventUI(EventUIType::LoadToviUser, user.userid, L"");
}

void UIUser::OpenLogin() {
  if (LoginPending() || !page_) return;
  creating_ = true;
  if (loading_) loading_->hide();
  if (adapter_) adapter_->SetItems(0, {});

  auto* dialog = new WkeDlg(page_->window());
  // Closing must not delete the dialog by itself: the finished handler below still uses it and
  // schedules the deletion.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  g_wkeDlg = dialog;
  QWidget* window = page_->window();
  QRect client = window->isVisible() ? QRect(window->mapToGlobal(QPoint(0, 0)), window->size()) : QRect();
  if (client.isValid()) dialog->SetPlacement(client.translated(20, 20));
  dialog->clearCookies = true;
  dialog->SetPage(kLoginTitle, L"");
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog] {
    // Cleared before the check is posted, since FinishCheck takes a null dialog to mean that the
    // form is closed and an "error" result is final.
    if (g_wkeDlg == dialog) g_wkeDlg = nullptr;
    PostEventUI(EventUIType::CheckToviLogin, 0, L"");
    dialog->deleteLater();
  });
  dialog->open();

  // The service is asked on the work pool so the window never waits on the network; the page
  // loads as soon as the destination is there.
  OnWorkPool([] {
    std::wstring destination = ServerAPI_Tovi::CreateDestination();
    RunOnUI([destination] {
      UIUser& self = UIUser::Instance();
      self.creating_ = false;
      if (destination.empty() || destination == L"error") {
        // No destination, no login that could ever be picked up: no form either.
        if (WkeDlg* dialog = g_wkeDlg) dialog->done(0);
        self.ShowMessage(false, kLoginFailed);
        return;
      }
      g_loginDestination = destination;
      if (g_wkeDlg) g_wkeDlg->SetPage(kLoginTitle, ServerAPI_Tovi::GetLoginUrl(destination));
    });
  });
}

// Only one check runs at a time; a request arriving meanwhile is noted in checkAgain_ and left to
// FinishCheck. The job carries its own copy of the destination, so the answer can be matched with
// the login it was asked for.
void UIUser::CheckLogin() {
  if (g_loginDestination.empty()) return;
  if (checking_) {
    checkAgain_ = true;
    return;
  }
  checking_ = true;
  OnWorkPool([destination = g_loginDestination] {
    std::wstring result = ServerAPI_Tovi::CheckDestination(destination);
    RunOnUI([destination, result] { UIUser::Instance().FinishCheck(destination, result); });
  });
}

void UIUser::FinishCheck(const std::wstring& destination, const std::wstring& result) {
  // Reset before anything else, because the repeated CheckLogin below would otherwise take this
  // check for one still running.
  checking_ = false;
  const bool again = checkAgain_;
  checkAgain_ = false;
  // The answer belongs to a login that is no longer the pending one.
  if (destination != g_loginDestination) return;
  if (result == L"error") {
    // A check asked for while this one was under way (e.g. at the dialog's end) runs now.
    if (again) return CheckLogin();
    // While the form is open, "error" only means that no login has happened yet, so the
    // destination stays pending for a later check.
    if (g_wkeDlg) return;
    g_loginDestination.clear();
    ShowMessage(false, kLoginFailed);
    return;
  }
  // Destination and dialog pointer are cleared before done(), which emits finished at once. The
  // check posted by that handler then has no pending destination left to ask about.
  g_loginDestination.clear();
  if (WkeDlg* dialog = g_wkeDlg) {
    g_wkeDlg = nullptr;
    dialog->done(1);
  }
  PostEventUI(EventUIType::LoadToviUser, 0, result);
}

void UIUser::ShowMessage(bool loading, const std::wstring& text) {
  if (loading_) loading_->setVisible(loading);
  if (message_) {
    SetPlainText(message_, ToQ(text));
    message_->setVisible(!text.empty());
  }
  // An expired token or a network error also empties the rows. UIUser keeps its own userid_ and
  // path_, so OnRefresh can still ask for the same folder again.
  if (adapter_ && (text.find(L"令牌失效") != std::wstring::npos || text.find(L"网络错误") != std::wstring::npos))
    adapter_->SetItems(0, {});
}

void UIUser::RemoveRow(int32_t userid, bool task, const std::wstring& key) {
  if (adapter_) adapter_->RemoveEntry(userid, task, key);
}

void UIUser::ShowList(int32_t userid, const std::wstring& kind, const CloudFileEntry& parent,
                      const std::vector<CloudFileEntry>& entries) {
  userid_ = userid;
  summary_ = kind;
  path_ = parent.path;
  // An account not in the combo box yet, as after a first login, goes on top, and SelectAccount
  // posts its load. The next listing finds it there, so this happens once per account. The call
  // from SelectAccount with id 0 skips this block, which ends the recursion.
  if (userid >= 1 && accounts_ && FindAccount(userid) < 0) {
    ToviUserItem user;
    if (DBHelper::Instance().GetToviUserInfo(userid, user)) {
      accounts_->insertItem(0, ToQ(user.GetDisplayName()), userid);
      accounts_->setCurrentIndex(0);
      SelectAccount(0, false);
    }
  }
  ShowMessage(false, L"");
  if (adapter_) adapter_->SetItems(userid, entries);
  if (info_) {
    // An empty kind means logged out, "filelist" leaves the account text as it stands, and any
    // other value is itself the text to show.
    if (kind.empty()) SetPlainText(info_, ToQ(kNotLoggedIn));
    else if (kind != L"filelist") SetPlainText(info_, ToQ(kind));
  }
  if (pathText_) SetPlainText(pathText_, ToQ(PathText(path_)));
}

// Shortens the path to its root and last folder: "/" gives the root alone, "/a" gives root > a,
// and "/a/b" gives root > ... > b.
std::wstring UIUser::PathText(const std::wstring& path) {
  std::wstring text = L"/网盘根目录";
  if (path == kOffline) return L"/离线任务列表";
  if (path.empty()) return text;
  std::vector<std::wstring> pieces = SplitPath(path);
  if (pieces.size() >= 3) text += L" > ...";
  if (pieces.size() >= 2) text += L" > " + pieces.back();
  return text;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so going up from the root stays there.
std::wstring UIUser::ParentPath(const std::wstring& path) {
  std::vector<std::wstring> pieces = SplitPath(path);
  if (!pieces.empty()) pieces.pop_back();
  std::wstring parent;
  for (const std::wstring& piece : pieces)
    if (!piece.empty()) parent += L"/" + piece;
  return parent.empty() ? L"/" : parent;
}

void UIUser::OnRefresh() {
  if (userid_ == 0 || path_.empty()) return;
  PostEventUI(EventUIType::LoadToviList, userid_, path_);
}

void UIUser::OnDirBack() {
  // The offline list is not a folder path and has no parent to go to.
  if (userid_ == 0 || path_.empty() || path_ == kOffline) return;
  PostEventUI(EventUIType::LoadToviList, userid_, ParentPath(path_));
}

void UIUser::OnHome() {
  if (userid_ == 0) return;
  PostEventUI(EventUIType::LoadToviList, userid_, L"/");
}

void UIUser::OnOffline() {
  if (userid_ == 0) return;
  PostEventUI(EventUIType::LoadToviList, userid_, kOffline);
}

void UIUser::OnLogout() {
  if (userid_ == 0) return;
  DeleteToviUserTask(userid_);
  const int index = FindAccount(userid_);
  if (index < 0) return;
  accounts_->removeItem(index);
  accounts_->setCurrentIndex(0);
  // Index 0 is now another account, which gets loaded, or the new-account entry, which shows the
  // logged-out state; `prompt` is false so that logging out does not open the login form.
  SelectAccount(0, false);
}
