/*
 * Shows a web page under a loading label in a frameless, application-modal dialog. Title and
 * address wait in members until the first show, when OnOpen applies placement, optional cookie
 * clearing and loading in that order; later SetPage calls act at once. The label follows the
 * view's load signals and stays over a page that failed.
 */
#include "trayicon/WkeDlg.h"

#include <QLabel>
#include <QToolButton>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include "UIAdapter/UiCommon.h"
#include "trayicon/DialogFrame.h"
#include "trayicon/SWkeWebkit.h"
#include "ui_dlg_wkedlg.h"

WkeDlg::WkeDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  Ui::dlg_wkedlg form;
  form.setupUi(this);
  setWindowModality(Qt::ApplicationModal);
  // Without this attribute a style sheet background may not be painted on these container widgets.
  for (QWidget* styled : {form.root, form.caption, form.content}) styled->setAttribute(Qt::WA_StyledBackground);
  titleText_ = form.title;
  view_ = form.blink;
  loading_ = form.loading;
  SetPlainToolTip(form.btn_close, QStringLiteral("关闭"));
  // Frameless: the caption moves it, the corner grip resizes it.
  MakeCaptionDrag(this, {form.caption, form.title});
  AddCornerGrip(this);
  connect(form.btn_close, &QToolButton::clicked, this, [this] { done(1); });

  // Over the view until the page has loaded; a page that fails keeps it.
  loading_->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(view_, &QWebEngineView::loadStarted, loading_, [this] {
    loading_->show();
    loading_->raise();
  });
  connect(view_, &QWebEngineView::loadFinished, loading_, [this](bool ok) { loading_->setVisible(!ok); });
  loading_->raise();
}

void WkeDlg::SetPage(const std::wstring& title, const std::wstring& url) {
  title_ = title;
  url_ = url;
  if (!title_.empty()) setWindowTitle(ToQ(title_));
  if (!opened_) return;
  SetPlainText(titleText_, ToQ(title_));
  if (!url_.empty()) view_->LoadURL(url_);
}

void WkeDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!opened_) OnOpen();
}

void WkeDlg::OnOpen() {
  opened_ = true;
  SetPlainText(titleText_, ToQ(title_));
  if (placement_.isValid()) setGeometry(placement_);
  // Done once, before the first load; a later SetPage keeps the cookies gathered since.
  if (clearCookies) view_->page()->profile()->cookieStore()->deleteAllCookies();
  if (!url_.empty()) view_->LoadURL(url_);
}
