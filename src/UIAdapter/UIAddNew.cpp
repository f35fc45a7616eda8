/*
 * Runs the page that takes a share link, shows the files behind it as a tree and passes the
 * checked ones to the download list. Text from the clipboard goes through FormatLinkText into the
 * inputs; SubmitLink posts the link as a UI event and shows the busy panel. ShowFileList and
 * ShowFileTree replace that panel with the tree, which is filled in timed slices when it is large.
 * OnDownloadSelected completes a running fill, collects the rows and resets the page. The widget
 * pointers are set by Init and cleared by Teardown, and page_ is null outside that span.
 */
#include "UIAdapter/UIAddNew.h"

#include <cstdint>
#include <ctime>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "UIAdapter/AdapterTreeView.h"
#include "UIAdapter/AddNewTreeAdapter.h"
#include "UIAdapter/Shell.h"
#include "UIAdapter/SkinAnimation.h"
#include "UIAdapter/UIDowning.h"
#include "UIAdapter/UIMain.h"
#include "UIAdapter/UISetting.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/EventUI.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "Utils/WorkQueue.h"
#include "trayicon/VCodeDlg.h"
#include "ui_addnew_tree_item.h"
#include "ui_page_addnew.h"

namespace addnew {

namespace {

constexpr std::wstring_view kKeyAlphabet = L"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-+";
constexpr std::wstring_view kCodeAlphabet = L"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool InCode(wchar_t c) { return kCodeAlphabet.find(c) != std::wstring_view::npos; }

// The search resumes behind the inserted text, so a replacement that itself contains `from` cannot
// loop forever. An empty `from` would match at every position and is refused.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool Contains(const std::wstring& text, std::wstring_view part) { return text.find(part) != std::wstring::npos; }

}  // namespace

Hosts Hosts::FromSettings() {
  const Settings& s = GetSettings();
  return {Utf8ToWide(s.ShareHost), Utf8ToWide(s.ShareHost2), Utf8ToWide(s.NetdiskDomain)};
}

FormatResult FormatLinkText(const std::wstring& input, const std::wstring& linkInput, const std::wstring& codeInput,
                            const Hosts& hosts) {
  FormatResult out{false, linkInput, codeInput};
  if (input.empty()) return out;
  if (input.starts_with(L"fsid=")) {
    out.link = input;
    out.result = true;
    return out;
  }
  std::wstring text = input;
  ReplaceAll(text, hosts.shareHost2, hosts.shareHost);
  // The two address forms differ by a leading 1 in the key: "/share/init?surl=AbC" becomes
  // "/s/1AbC".
  if (Contains(text, L"/share/init?")) ReplaceAll(text, L"/share/init?surl=", L"/s/1");
  const size_t marker = text.find(L"/s/");
  if (marker == std::wstring::npos) return out;
  const size_t keyAt = marker + 3;
  size_t keyEnd = keyAt;
  while (keyEnd < text.size() && kKeyAlphabet.find(text[keyEnd]) != std::wstring_view::npos) ++keyEnd;
  const std::wstring link = keyEnd > keyAt ? text.substr(0, keyEnd) : std::wstring();
  out.link = link;
  std::wstring tail = text.substr(keyEnd);
  bool pending = false;
  if (size_t at = tail.find(L"提取码"); at != std::wstring::npos) {
    tail = tail.substr(at);
    pending = true;
  } else {
    if (!codeInput.empty()) return out;  // a code the user typed stays
    // The marks are tried in this order and the first one present wins, even if a later one stands
    // further left in the text. With none present the whole tail is searched.
    for (std::wstring_view mark : {std::wstring_view(L"密码"), std::wstring_view(L" "), std::wstring_view(L"\u3000"),
                                   std::wstring_view(L",")}) {
      if (size_t at = tail.find(mark); at != std::wstring::npos) {
        tail = tail.substr(at);
        break;
      }
    }
  }
  // Skips separators up to the first letter or digit. It gives up once fewer than four characters
  // remain, which also keeps the unsigned subtraction from wrapping; the length test below then
  // refuses the rest.
  size_t drop = 0;
  while (tail.size() - drop >= 4 && !InCode(tail[drop])) ++drop;
  tail = tail.substr(drop, 4);
  if (tail.size() == 4 && InCode(tail[0]) && InCode(tail[1]) && InCode(tail[2]) && InCode(tail[3])) {
    out.code = tail;
    // True only for a code behind the explicit label. A code found by one of the looser marks is
    // still filled in, but the result stays false.
    out.result = pending;
  }
  return out;
}

// Line breaks and tabs go first, so a wrapped link is joined again. A short text starting with 1
// is taken for a bare key: "1AbC" becomes the share host followed by "/s/1AbC". A text that names
// the share domain passes unchanged if it is longer than 19 characters; anything else gives an
// empty string.
std::wstring ClipboardCandidate(std::wstring text, const Hosts& hosts) {
  std::erase_if(text, [](wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r'; });
  const std::wstring shareMark = L"." + hosts.domain + L"/s/";
  const bool named = Contains(text, shareMark);
  if (text.size() < 30 && text.starts_with(L"1") && !named) return hosts.shareHost + L"/s/" + text;
  if (text.size() > 19 && named) return text;
  return L"";
}

}  // namespace addnew

namespace {

// Calls `onEnter` whenever the mouse enters the watched widget.
class HoverWatcher : public QObject {
 public:
  HoverWatcher(QObject* parent, std::function<void()> onEnter) : QObject(parent), onEnter_(std::move(onEnter)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Enter) onEnter_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onEnter_;
};

void BuildTreeRow(QWidget* row) {
  // The form holds only pointers; the widgets it creates belong to the row and outlive this local
  // object.
  Ui::addnew_tree_item form;
  form.setupUi(row);
  static const QPixmap folder = [] {
    const QString skin = QStringLiteral(":/skins/skin_icon_folder.svg");
    if (QFile::exists(skin)) return QPixmap(skin);
    return qApp->style()->standardIcon(QStyle::SP_DirIcon).pixmap(20, 20);
  }();
  form.listitem_dot->setPixmap(folder);
}

}  // namespace

UIAddNew& UIAddNew::Instance() {
  static UIAddNew instance;
  return instance;
}

void UIAddNew::Init(QWidget* page) {
  if (!page) return;
  if (page_) Teardown();
  page_ = page;
  Ui::page_addnew form;
  form.setupUi(page);
  divLink_ = form.addnew_div_link;
  inputLink_ = form.addnew_input_link;
  inputPwd_ = form.addnew_input_pwd;
  txtResult_ = form.addnew_txt_result;
  divNetwork_ = form.addnew_div_network;
  iconNetwork_ = form.addnew_icon_network;
  divFiles_ = form.addnew_div_files;
  txtLinkInfo_ = form.addnew_txt_linkinfo;
  btnRefresh_ = form.addnew_btn_refresh;
  treeState_ = form.addnew_filetree_state;
  treeView_ = form.addnew_tree_view;
  inputDownDir_ = form.addnew_input_downdir;
  treeView_->SetItemHeight(36);
  treeView_->SetIndent(30);
  treeView_->SetRowTemplate(BuildTreeRow);

  divLink_->setAttribute(Qt::WA_Hover);
  divLink_->installEventFilter(new HoverWatcher(divLink_, [this] { OnLinkHover(); }));
  QObject::connect(inputLink_, &QLineEdit::returnPressed, page, [this] { SubmitLink(false); });
  QObject::connect(form.addnew_btn_link, &QPushButton::clicked, page, [this] { SubmitLink(true); });
  QObject::connect(form.addnew_btn_selectdir, &QPushButton::clicked, page, [this] { OnSelectDir(); });
  QObject::connect(form.addnew_btn_downselect, &QPushButton::clicked, page, [this] { OnDownloadSelected(); });
  QObject::connect(form.addnew_btn_chance, &QPushButton::clicked, page, [this] { Reset(); });
  QObject::connect(form.addnew_btn_refresh, &QPushButton::clicked, page, [this] { OnRefresh(); });
  // The comparison matters when Init has moved on to another page: the late destruction of the old
  // one must not tear down its successor.
  QObject::connect(page, &QObject::destroyed, [this, page] {
    if (page_ == page) Teardown();
  });
  // Program exit: no share-link job may be left waiting on a captcha.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, page, [] { VCodeAsker::Instance().CloseAll(); });

  SetAddNewPage(this);
  VCodeAsker::Instance().Open();
  SetCaptchaDialog(&VCodeAsker::Instance());
  // Comes last, as it needs page_ and the widget pointers set above.
  Reset();
}

// Also runs from the page's destroyed signal, when the child widgets are already deleted. It
// therefore only forgets pointers and does not call StopFill, which would touch the timer and the
// tree view.
void UIAddNew::Teardown() {
  if (GetAddNewPage() == this) SetAddNewPage(nullptr);
  VCodeAsker::Instance().CloseAll();
  if (GetCaptchaDialog() == &VCodeAsker::Instance()) SetCaptchaDialog(nullptr);
  fill_.reset();  // its timer went with the page
  page_ = nullptr;
  divLink_ = divNetwork_ = divFiles_ = btnRefresh_ = nullptr;
  inputLink_ = inputPwd_ = inputDownDir_ = nullptr;
  txtResult_ = iconNetwork_ = txtLinkInfo_ = treeState_ = nullptr;
  treeView_ = nullptr;
}

void UIAddNew::SetBusyAnimation(bool running) {
  if (running)
    StartSkinAnimation(iconNetwork_, SkinAnimation::SearchMove);
  else
    StopSkinAnimation(iconNetwork_);
}

// Returns to link entry with an empty tree. lastLink_ and lastClipboard_ are kept on purpose of
// the checks that read them: hovering does not bring back the same clipboard link, and Enter does
// not send the same share link twice.
void UIAddNew::Reset() {
  if (!page_) return;
  divFiles_->hide();
  divNetwork_->hide();
  divLink_->show();
  txtResult_->hide();
  SetBusyAnimation(false);
  StopFill();
  treeView_->SetAdapter(std::make_shared<AddNewTreeAdapter>());
  inputLink_->clear();
  inputPwd_->clear();
}

void UIAddNew::ShowBusy() {
  if (!page_) return;
  divFiles_->hide();
  divNetwork_->show();
  divLink_->hide();
  txtResult_->hide();
  SetBusyAnimation(true);
}

void UIAddNew::ShowResult(const std::wstring& text) {
  if (!page_) return;
  // Must precede the lines below, because Reset hides the result label.
  Reset();
  SetPlainText(txtResult_, ToQ(text));
  SetColorText(txtResult_, text.find(L"成功") != std::wstring::npos ? QStringLiteral("#5bc091") : QStringLiteral("#ff4d4f"));
  txtResult_->setVisible(!text.empty());
}

// Acts only while this very message is showing, so a late call cannot wipe a newer one. isHidden()
// asks about the widget's own flag and so works while the whole page is off screen.
void UIAddNew::ClearResult(const std::wstring& text) {
  if (!page_ || divLink_->isHidden() || txtResult_->isHidden() || FromQ(txtResult_->text()) != text) return;
  txtResult_->clear();
  txtResult_->hide();
}

void UIAddNew::ShowPanel(const std::wstring& source, const std::wstring& text) {
  divFiles_->show();
  divNetwork_->hide();
  divLink_->hide();
  SetBusyAnimation(false);
  btnRefresh_->setVisible(source == L"bd");
  const bool bad = text.find(L"分钟内失效") != std::wstring::npos || text.find(L"失败") != std::wstring::npos;
  SetColorText(txtLinkInfo_, bad ? QStringLiteral("#ff4d4f") : QStringLiteral("#5bc091"));
  SetPlainText(txtLinkInfo_, ToQ(text));
  const QString folder = ToQ(UISetting::Instance().DownPath());
  inputDownDir_->setText(folder);
  SetPlainToolTip(inputDownDir_, folder);
}

void UIAddNew::ShowFileList(const std::wstring& source, const std::wstring& text,
                            const std::vector<ShareFileNode>& nodes) {
  if (!page_) return;
  StopFill();
  ShowPanel(source, text);
  auto adapter = std::make_shared<AddNewTreeAdapter>();
  adapter->SetSummaryControl(treeState_);
  FillTree(*adapter, ITreeAdapter::kRoot, nodes);
  adapter->UpdateSummary();
  treeView_->SetAdapter(std::move(adapter));
}

namespace {

// Pre-order insertion without recursion (a peer decides how deep a tree is), resumable.
class TreeInserter {
 public:
  // Keeps a pointer to `nodes`, which must stay alive and unchanged until Step returns true.
  TreeInserter(const std::vector<ShareFileNode>& nodes, int parent) : stack_{{&nodes, 0, parent}} {}

  static size_t CountNodes(const std::vector<ShareFileNode>& nodes) {
    size_t total = 0;
    for (std::vector<const std::vector<ShareFileNode>*> lists{&nodes}; !lists.empty();) {
      const auto* list = lists.back();
      lists.pop_back();
      total += list->size();
      for (const ShareFileNode& n : *list)
        if (!n.children.empty()) lists.push_back(&n.children);
    }
    return total;
  }

  // Inserts up to `budget` nodes; true when the whole list is in.
  bool Step(AddNewTreeAdapter& adapter, size_t budget) {
    // The top of the stack is the list being inserted, with the index of its next node. Closing a
    // finished list costs no budget but needs some left: a flat list of 256 nodes with a budget of
    // 256 returns false, and the next call closes it and returns true.
    while (!stack_.empty() && budget > 0) {
      Level& level = stack_.back();
      if (level.next == level.list->size()) {
        adapter.SetExpanded(level.parent, true);
        stack_.pop_back();
        continue;
      }
      const ShareFileNode& node = (*level.list)[level.next++];
      --budget;
      DowningItem item;
      item.share_fsid = node.share_fsid;
      item.local_mtime = static_cast<int32_t>(node.local_mtime);
      item.path = node.path;
      item.server_filename = node.server_filename;
      item.size = node.size;
      item.sizestr = node.size_text;
      item.down_timestr = node.time_text;
      item.isdir = node.isdir;
      item.check_state = 1;
      if (node.isdir) {
        item.sizestr = L"文件夹";
        item.down_timestr.clear();
      } else if (node.share_fsid == L"0") {
        // Files with this id start unchecked; folders start checked whatever their id.
        item.check_state = 0;
      }
      const int handle = adapter.InsertItem(std::move(item), level.parent);
      // push_back may move the stack's storage and leave `level` dangling, so it is not used after
      // this and is fetched anew in the next round.
      if (node.isdir && !node.children.empty()) stack_.push_back({&node.children, 0, handle});
    }
    return stack_.empty();
  }

 private:
  struct Level {
    const std::vector<ShareFileNode>* list;
    size_t next;
    int parent;
  };
  std::vector<Level> stack_;
};

// The clock is read only between batches of this size, so a slice can overrun its time by up to
// one batch.
constexpr size_t kNodesPerStep = 256;
qint64 g_sliceMs = 12;

}  // namespace

struct UIAddNew::Fill {
  std::shared_ptr<const std::vector<ShareFileNode>> nodes;  // kept alive while the slices run
  std::shared_ptr<AddNewTreeAdapter> adapter;
  TreeInserter inserter;
  QTimer* timer;
};

// The constructor and destructor are defined here because the unique_ptr to Fill needs the
// complete type, which the header does not have.
UIAddNew::UIAddNew() = default;
void UIAddNew::SetFillSliceMsForTesting(int ms) { g_sliceMs = ms; }
UIAddNew::~UIAddNew() = default;

void UIAddNew::FillTree(AddNewTreeAdapter& adapter, int parent, const std::vector<ShareFileNode>& nodes) {
  adapter.Reserve(adapter.Count() + TreeInserter::CountNodes(nodes));
  TreeInserter(nodes, parent).Step(adapter, SIZE_MAX);
}

void UIAddNew::ShowFileTree(const std::wstring& source, const std::wstring& text,
                            std::shared_ptr<const std::vector<ShareFileNode>> nodes) {
  if (!page_ || !nodes) return;
  const size_t total = TreeInserter::CountNodes(*nodes);
  if (total <= kSliceAbove) {
    ShowFileList(source, text, *nodes);
    return;
  }
  StopFill();
  ShowPanel(source, text);
  auto adapter = std::make_shared<AddNewTreeAdapter>();
  adapter->SetSummaryControl(treeState_);
  adapter->Reserve(total);
  treeState_->clear();
  treeView_->SetAdapter(adapter);
  treeView_->setEnabled(false);  // no clicks on a half-filled tree
  auto* timer = new QTimer(page_);
  // A zero interval fires on each turn of the event loop, so input and painting get their chance
  // between slices.
  timer->setInterval(0);
  fill_ = std::make_unique<Fill>(Fill{nodes, adapter, TreeInserter(*nodes, ITreeAdapter::kRoot), timer});
  QObject::connect(timer, &QTimer::timeout, page_, [this] { FillSlice(); });
  FillSlice();
  // The slice just run may have finished the tree and cleared fill_.
  if (fill_) fill_->timer->start();
}

void UIAddNew::StopFill() {
  if (!fill_) return;
  fill_->timer->stop();
  // Not a plain delete, since FillSlice can get here from this timer's own timeout signal.
  fill_->timer->deleteLater();
  fill_.reset();
  treeView_->setEnabled(true);
}

void UIAddNew::FillSlice() {
  if (!fill_) return;
  if (treeView_->adapter() != fill_->adapter.get()) {  // replaced meanwhile
    StopFill();
    return;
  }
  // About a frame's worth of inserting per turn of the event loop.
  QElapsedTimer slice;
  slice.start();
  bool done = false;
  do
    done = fill_->inserter.Step(*fill_->adapter, kNodesPerStep);
  while (!done && slice.elapsed() < g_sliceMs);
  if (!done) {
    // Lets the view show the rows inserted so far; the summary waits until the tree is complete.
    fill_->adapter->NotifyBranchChanged(ITreeAdapter::kRoot);
    return;
  }
  // Holds its own reference, as StopFill destroys fill_ and the adapter is still needed
  // afterwards.
  auto adapter = fill_->adapter;
  StopFill();
  adapter->UpdateSummary();
  adapter->NotifyBranchChanged(ITreeAdapter::kRoot);
}

// Inserts all remaining nodes at once. FillSlice then finds nothing left to insert and does the
// usual closing steps, or just drops the fill if the view has another adapter by now.
void UIAddNew::FinishFill() {
  if (!fill_) return;
  if (treeView_->adapter() == fill_->adapter.get()) fill_->inserter.Step(*fill_->adapter, SIZE_MAX);
  FillSlice();
}

bool UIAddNew::FormatLink(const std::wstring& text) {
  if (!page_) return false;
  addnew::FormatResult r =
      addnew::FormatLinkText(text, FromQ(inputLink_->text()), FromQ(inputPwd_->text()), addnew::Hosts::FromSettings());
  // Unchanged text is not set again, as setText would move the cursor to the end.
  if (FromQ(inputLink_->text()) != r.link) inputLink_->setText(ToQ(r.link));
  if (FromQ(inputPwd_->text()) != r.code) inputPwd_->setText(ToQ(r.code));
  return r.result;
}

void UIAddNew::SubmitLink(bool forced) {
  if (!page_) return;
  std::wstring link = FromQ(inputLink_->text());
  if (link.empty()) return;
  const addnew::Hosts hosts = addnew::Hosts::FromSettings();
  const bool fsid = link.find(L"fsid=") != std::wstring::npos;
  // A link outside the share domain and without an fsid goes to another event, skipping the code
  // and the repeat check below.
  if (link.find(L"." + hosts.domain + L"/") == std::wstring::npos && !fsid) {
    ShowBusy();
    PostEventUI(EventUIType::AddToviOffline, 0, link);
    return;
  }
  std::wstring code = FromQ(inputPwd_->text());
  if (code.size() > 4) {
    code.resize(4);
    inputPwd_->setText(ToQ(code));
  }
  // Adds the code behind the label that FormatLinkText recognises. A code shorter than four
  // characters is left out, and a longer one was cut to four above.
  if (code.size() == 4) link += L" 提取码: " + code;
  // Enter sends the same link only once, unless it carries an fsid; the button always sends. The
  // code is already part of `link` here, so the same address with a different code counts as new.
  if (!forced) {
    if (link != lastLink_)
      lastLink_ = link;
    else if (!fsid)
      return;
  }
  // Only the code is cleared: OnRefresh reads the link from its input again.
  inputPwd_->clear();
  ShowBusy();
  PostEventUI(EventUIType::ParseShareLink, 0, link);
}

void UIAddNew::AddToviEntry(int32_t userid, const std::wstring& entry, const std::wstring& kind) {
  if (!page_) return;
  inputLink_->clear();
  inputPwd_->clear();
  ShowBusy();
  PostEventUI2(EventUIType::ListToviFolder, userid, entry, kind);
}

std::wstring UIAddNew::CleanClipboardLink() {
  return addnew::ClipboardCandidate(GetClipboardText(), addnew::Hosts::FromSettings());
}

void UIAddNew::OnLinkHover() {
  if (!page_) return;
  std::wstring candidate = CleanClipboardLink();
  // Each clipboard candidate is offered once, so moving the mouse over the panel again does not
  // overwrite what the user has edited since. An empty candidate is remembered too, but FormatLink
  // then leaves both inputs as they are.
  if (candidate == lastClipboard_) return;
  lastClipboard_ = candidate;
  FormatLink(candidate);
}

void UIAddNew::OnRefresh() {
  if (!page_) return;
  const std::wstring link = FromQ(inputLink_->text());
  if (link.empty()) return;
  ShowBusy();
  PostEventUI(EventUIType::ParseShareLink, 1, link);
}

void UIAddNew::OnSelectDir() {
  if (!page_) return;
  const std::wstring folder = UISetting::Instance().PickFolder();
  if (folder.empty()) return;
  inputDownDir_->setText(ToQ(folder));
  SetPlainToolTip(inputDownDir_, ToQ(folder));
  UISetting::Instance().SetDownPath(folder);
}

void UIAddNew::OnDownloadSelected() {
  if (!page_) return;
  std::wstring folder = FromQ(inputDownDir_->text());
  if (folder.empty()) {
    // Asks for a folder once; if the dialog is cancelled the input stays empty and nothing is
    // downloaded.
    OnSelectDir();
    folder = FromQ(inputDownDir_->text());
    if (folder.empty()) return;
  }
  if (!folder.ends_with(L'/')) folder += L'/';
  const time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  // Bases of successive milliseconds lie 10000 apart: 5 gives 50000 and 6 gives 60000. The cast
  // comes before the multiplication so that it is done in 64 bits.
  const int64_t base = static_cast<int64_t>(TimeStampMs()) * 10000;
  // The tree is disabled during a fill, but the download button is not. Without this, rows not yet
  // inserted would be missing from the download.
  FinishFill();
  std::vector<DowningItem> rows;
  std::vector<std::wstring> emptyFolders;
  if (auto* adapter = dynamic_cast<AddNewTreeAdapter*>(treeView_->adapter()))
    rows = adapter->CollectChecked(folder, base, Utf8ToWide(stamp), emptyFolders);
  // Off the window's thread: a stick that hangs would hold the window until it answers. Nothing
  // waits for them; a download makes its own folders.
  if (!emptyFolders.empty())
    QueueDiskJob("share folders", [folders = std::move(emptyFolders)] { AddNewTreeAdapter::MakeFolders(folders); });
  UIDowning::Instance().AddItems(rows);
  UIMain::Instance().SwitchPage(QStringLiteral("menuitem_downing"));
  // Replaces the tree's adapter, so it has to follow the collecting of the rows.
  Reset();
}
