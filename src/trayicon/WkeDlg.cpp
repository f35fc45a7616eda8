#include "trayicon/WkeDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include "UIAdapter/UiCommon.h"
#include "trayicon/SWkeWebkit.h"

WkeDlg::WkeDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("wkedlg"));
  setWindowTitle(QStringLiteral("wkedlg"));
  setMinimumSize(800, 600);
  setWindowModality(Qt::ApplicationModal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(5, 5, 5, 5);
  auto* root = new QWidget(this);
  root->setObjectName(QStringLiteral("root"));
  root->setProperty("skin", QStringLiteral("skin_bgdlg"));
  root->setAttribute(Qt::WA_StyledBackground);
  outer->addWidget(root);

  auto* rootLayout = new QVBoxLayout(root);
  rootLayout->setContentsMargins(2, 2, 2, 2);
  rootLayout->setSpacing(0);

  auto* caption = new QWidget(root);
  caption->setObjectName(QStringLiteral("caption"));
  caption->setAttribute(Qt::WA_StyledBackground);
  caption->setFixedHeight(40);
  auto* captionLayout = new QHBoxLayout(caption);
  captionLayout->setContentsMargins(8, 0, 8, 0);
  titleText_ = new QLabel(QStringLiteral("wkedlg"), caption);
  titleText_->setObjectName(QStringLiteral("title"));
  titleText_->setTextFormat(Qt::PlainText);
  captionLayout->addWidget(titleText_, 1);
  auto* close = new QToolButton(caption);
  close->setObjectName(QStringLiteral("btn_close"));
  close->setProperty("skin", QStringLiteral("skin_btn_close"));
  close->setAutoRaise(true);
  close->setFocusPolicy(Qt::NoFocus);
  close->setFixedSize(32, 32);
  SetPlainToolTip(close, QStringLiteral("关闭"));
  connect(close, &QToolButton::clicked, this, [this] { done(1); });
  captionLayout->addWidget(close);
  rootLayout->addWidget(caption);

  auto* content = new QWidget(root);
  content->setObjectName(QStringLiteral("content"));
  content->setAttribute(Qt::WA_StyledBackground);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  view_ = new SWkeWebkit(content);
  contentLayout->addWidget(view_);
  rootLayout->addWidget(content, 1);

  // Over the view until the page has loaded; a page that fails keeps it.
  loading_ = new QLabel(QStringLiteral("显示空白说明网页正在加载中...\n等几十秒还是空白就关闭这个窗口重新打开"), content);
  loading_->setObjectName(QStringLiteral("loading"));
  loading_->setTextFormat(Qt::PlainText);
  loading_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  loading_->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(view_, &QWebEngineView::loadStarted, loading_, [this] {
    loading_->setGeometry(0, 50, loading_->parentWidget()->width(), 80);
    loading_->show();
    loading_->raise();
  });
  connect(view_, &QWebEngineView::loadFinished, loading_, [this](bool ok) { loading_->setVisible(!ok); });
  loading_->setGeometry(0, 50, 800, 80);
  loading_->raise();
}

void WkeDlg::SetPage(const std::wstring& title, const std::wstring& url) {
  title_ = title;
  url_ = url;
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
  loading_->setGeometry(0, 50, loading_->parentWidget()->width(), 80);
  if (clearCookies) view_->page()->profile()->cookieStore()->deleteAllCookies();
  if (!url_.empty()) view_->LoadURL(url_);
}
