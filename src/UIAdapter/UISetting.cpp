#include "UIAdapter/UISetting.h"

#include <ctime>
#include <exception>

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTextEdit>

#include "DAL/DBHelper.h"
#include "DAL/ServerRequest.h"
#include "UIAdapter/FlowLayout.h"
#include "UIAdapter/Shell.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"
#include "trayicon/WebDlg.h"
#include "ui_page_setting.h"

namespace {

// Tells a file's kind by its name. The default reads the first bytes of a file to tell its kind,
// on the window's thread, each time the file changes: on a disk a download writes through FUSE,
// each read waits behind the driver, and the download's temporary file there changes all the time.
class KindByName : public QFileIconProvider {
 public:
  QIcon icon(const QFileInfo& info) const override {
    return QFileIconProvider::icon(info.isRoot() ? Drive : info.isDir() ? Folder : File);
  }
  QString type(const QFileInfo& info) const override {
    if (!info.isFile()) return QFileIconProvider::type(info);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    return mime.comment().isEmpty() ? mime.name() : mime.comment();
  }
};

struct HelpPage {
  const char* button;
  const wchar_t* page;
  const wchar_t* title;
};

constexpr HelpPage kHelpPages[] = {
    {"setting_btn_helptovilogin", L"helptovilogin.html?t=", L"帮助教程-登录多个Tovi账号"},
    {"setting_btn_helptovilixian", L"helptovilixian.html?t=", L"帮助教程-Tovi添加离线任务"},
    {"setting_btn_helpsearch", L"helpsearch.html?t=", L"帮助教程-搜索"},
    {"setting_btn_helpaddnew", L"helpaddnew.html?t=", L"帮助教程-新建"},
    {"setting_btn_helpopenfile", L"helpopenfile.html?t=", L"帮助教程-打开已下载的文件"},
    {"setting_btn_helpwinsize", L"helpwinsize.html?t=", L"帮助教程-调整窗口大小和最大化"},
    {"setting_btn_helpwinmove", L"helpwinmove.html?t=", L"帮助教程-移动窗口位置"},
};
constexpr const wchar_t* kVersionPage = L"ver.html?t=";
constexpr const wchar_t* kVersionTitle = L"版本更新";

// Text into whichever text control another page put there.
void SetAnyText(QWidget* widget, const QString& text) {
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    SetPlainText(label, text);
  } else if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
    edit->setPlainText(text);
  } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
    rich->setPlainText(text);
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    line->setText(text);
  } else if (widget) {
    widget->setProperty("text", text);
  }
}

// The project link: shown always, opened on click only when it is a web address.
class LinkOpener : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      OpenWebAddress(watched->property("href").toString());
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

// The widgets of `row`, a line of the page's `column`, go into a line that wraps, in its place,
// so that no label is cut however narrow the window is. Spacers go; `right` keeps to the right.
void WrapRow(QWidget* page, QBoxLayout* column, QBoxLayout* row, QWidget* right = nullptr) {
  auto* line = new QWidget(page);
  line->setObjectName(row->objectName());
  auto* flow = new FlowLayout(line, row->spacing() < 0 ? 10 : row->spacing(), 8);
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      flow->addWidget(w);
      if (w == right) flow->setAlignment(w, Qt::AlignRight);
    }
    delete item;
  }
  const int index = column->indexOf(row);
  column->removeItem(row);
  delete row;
  column->insertWidget(index, line);
}

QWidget* FindInWindow(QWidget* page, const char* name) {
  return page ? page->window()->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace

UISetting& UISetting::Instance() {
  static UISetting instance;
  return instance;
}

void UISetting::Init(QWidget* page) {
  page_ = page;
  Ui::page_setting ui;
  ui.setupUi(page);
  WrapRow(page, ui.setting_layout, ui.setting_row_help);
  WrapRow(page, ui.setting_layout, ui.setting_row_footer, ui.setting_github);

  QObject::connect(ui.setting_btn_selectdir, &QPushButton::clicked, page, [this] {
    const std::wstring folder = PickFolder();
    if (!folder.empty()) SetDownPath(folder);
  });
  QObject::connect(ui.setting_btn_exit, &QPushButton::clicked, page, [this] { OnExit(); });
  QObject::connect(ui.setting_btn_updatever, &QPushButton::clicked, page,
                   [this] { OpenTimedPage(kVersionTitle, kVersionPage); });

  downPath_ = DBHelper::Instance().GetConfigData("DownPath");
  SetDownPath(L"");

  QComboBox* combo = ui.setting_cmb_filehash;
  combo->setItemData(0, 0);
  combo->setItemData(1, 1);
  // The styled delegate lets the sheet set the list's item height.
  combo->setItemDelegate(new QStyledItemDelegate(combo));
  SetStyleClass(combo->view(), QStringLiteral("droplist"));
  const bool verify = DBHelper::Instance().GetConfigData("FileHash") == L"1";
  combo->setCurrentIndex(verify ? 1 : 0);
  AppContext::Instance().verify_tovi_hash = verify;
  QObject::connect(combo, &QComboBox::currentIndexChanged, page, [this](int index) { OnFileHashChanged(index); });

  for (const HelpPage& help : kHelpPages) {
    auto* button = page->findChild<QPushButton*>(QString::fromLatin1(help.button));
    if (!button) continue;
    QObject::connect(button, &QPushButton::clicked, page,
                     [this, help] { OpenTimedPage(help.title, help.page); });
  }

  ui.setting_github->installEventFilter(new LinkOpener(ui.setting_github));
}

std::wstring UISetting::PickFolder() {
  const QString start = downPath_.empty() ? QString() : ToQ(downPath_);
  KindByName kinds;  // outlives the dialog
  QFileDialog dialog(nullptr, QString(), start);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setIconProvider(&kinds);
  if (dialog.exec() != QDialog::Accepted) return L"";
  QString folder = dialog.selectedFiles().value(0);
  if (folder.isEmpty()) return L"";
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return FromQ(folder);
}

void UISetting::SetDownPath(const std::wstring& path) {
  if (!path.empty()) {
    SaveDownPathTask(path);
    downPath_ = path;
  }
  auto* shown = page_ ? page_->findChild<QLabel*>(QStringLiteral("setting_input_downdir")) : nullptr;
  SetPlainText(shown, downPath_.empty() ? QStringLiteral("未选择") : ToQ(downPath_));
}

void UISetting::OnFileHashChanged(int index) {
  auto* combo = page_ ? page_->findChild<QComboBox*>(QStringLiteral("setting_cmb_filehash")) : nullptr;
  const int value = combo ? combo->itemData(index).toInt() : 0;
  AppContext::Instance().verify_tovi_hash = value == 1;
  SaveFileHashTask(value);
}

void UISetting::OpenTimedPage(const std::wstring& title, const std::wstring& pageName) {
  OpenWebPage(title, pageName + std::to_wstring(static_cast<long long>(std::time(nullptr))));
}

void UISetting::OpenWebPage(const std::wstring& title, const std::wstring& page) {
  try {
    QWidget* mainWindow = page_ ? page_->window() : nullptr;
    // Modal, but without a loop of its own: the version page opens from inside a delivery pass
    // of the notify center, whose later events must not overtake the rest of that pass. The
    // main window takes the dialog with it when the program ends first.
    auto* dlg = new WebDlg(mainWindow);
    if (mainWindow) dlg->SetRect(QRect(mainWindow->mapToGlobal(QPoint(0, 0)) + QPoint(20, 20), mainWindow->size()));
    const std::wstring address = page.find(L"http") != std::wstring::npos ? page : AppContext::Instance().GetApiBase() + page;
    dlg->SetPage(title, address);
    dlg->setModal(true);
    QObject::connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
    dlg->show();
  } catch (const std::exception& e) {
    VLOG("web page dialog: %s", e.what());
  }
}

void UISetting::OnServerInfo(const std::wstring& key, const std::wstring& value) {
  const QString text = ToQ(value);
  if (key == L"newver") {
    if (value != kAppVersion) OpenTimedPage(kVersionTitle, kVersionPage);
  } else if (key == L"github") {
    auto* link = page_ ? page_->findChild<QLabel*>(QStringLiteral("setting_github")) : nullptr;
    if (!link) return;
    SetPlainText(link, text);
    SetPlainToolTip(link, text);
    link->setProperty("href", text);
    link->setCursor(IsWebAddress(text) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  } else if (key == L"fuwu") {
    QWidget* status = FindInWindow(page_, "txt_fuwuqi");
    if (!status) return;
    SetAnyText(status, text);
    SetColorText(status, value.find(L"连接到服务器") != std::wstring::npos ? QStringLiteral("#ff4d4f")
                                                                             : QStringLiteral("#2ec17c"));
  } else if (key == L"xianzhi") {
    SetAnyText(FindInWindow(page_, "txt_xianzhi"), text);
  }
}

void UISetting::OnExit() {
  QWidget* mainWindow = page_ ? page_->window() : nullptr;
  // Queued: the window may destroy itself, and with it the button still inside its click.
  if (!mainWindow || !QMetaObject::invokeMethod(mainWindow, "OnCommand", Qt::QueuedConnection, Q_ARG(int, 6)))
    VLOG("exit: the main window takes no command");
}
