/*
 * Shows a titled web page in a frameless dialog. Before the first show, SetPage just stores title
 * and address; the first showEvent then runs OnInitDialog, which applies them and loads the page.
 * After that, SetPage changes the title and navigates directly, with initialised_ telling the two
 * phases apart.
 */
#include "trayicon/WebDlg.h"

#include <QFile>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "UIAdapter/UiCommon.h"
#include "trayicon/DialogFrame.h"
#include "trayicon/WkeEngine.h"
#include "trayicon/WebView.h"
#include "ui_dlg_webdlg.h"

WebDlg::WebDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::dlg_webdlg>()) {
  // The caption is our own; the frame is drawn by the style sheet.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ui_->setupUi(this);
  browser_ = new WebView(AppWebProfile(), ui_->ie_host);
  browser_->setObjectName(QStringLiteral("ie"));
  ui_->ie_layout->addWidget(browser_);
  // Frameless: the caption moves it, the corner grip resizes it.
  MakeCaptionDrag(this, {ui_->caption, ui_->title});
  AddCornerGrip(this);
  // A text cross stands in when the close picture is not among the resources, so the button is not
  // blank.
  if (!QFile::exists(QStringLiteral(":/skins/skin_btn_close.svg"))) ui_->btn_close->setText(QStringLiteral("✕"));
  // F5 reloads the page, as in a browser.
  auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(reload, &QShortcut::activated, browser_, &QWebEngineView::reload);
}

// Defined here because the unique_ptr needs the complete Ui::dlg_webdlg to delete it, and the
// header merely declares that class.
WebDlg::~WebDlg() = default;

void WebDlg::SetPage(const std::wstring& title, const std::wstring& url) {
  title_ = title;
  url_ = url;
  if (titleText_) SetPlainText(titleText_, ToQ(title_));
  if (!title_.empty()) setWindowTitle(ToQ(title_));
  if (initialised_ && browser_) browser_->Navigate(ToQ(url_));
}

void WebDlg::OnInitDialog() {
  connect(ui_->btn_close, &QPushButton::clicked, this, [this] { done(1); });
  titleText_ = findChild<QLabel*>(QStringLiteral("title"));
  SetPlainText(titleText_, ToQ(title_));
  // An unset rectangle is invalid, and the dialog then keeps its default placement.
  if (rect_.isValid()) setGeometry(rect_);
  initialised_ = true;
  browser_->Navigate(ToQ(url_));
}

void WebDlg::showEvent(QShowEvent* event) {
  if (!initialised_) OnInitDialog();
  QDialog::showEvent(event);
}
