#include "trayicon/SWkeWebkit.h"

#include <QChildEvent>
#include <QFile>
#include <QKeyEvent>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>

#include "trayicon/WkeEngine.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/Settings.h"

WkePage::WkePage(QWebEngineProfile* profile, QObject* parent) : GuardedWebPage(profile, parent) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    QWebEngineView* view = onNewNav ? onNewNav(FromQ(request.requestedUrl().toString())) : nullptr;
    if (view && view->page()) request.openIn(view->page());
  });
}

bool WkePage::IsAllowedScheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}


SWkeWebkit::SWkeWebkit(QWidget* parent, QWebEngineProfile* profile) : QWebEngineView(parent) {
  setObjectName(QStringLiteral("blink"));
  if (!profile) profile = AppWebProfile();
  page_ = new WkePage(profile, this);
  setPage(page_);
  setContextMenuPolicy(Qt::NoContextMenu);
  connect(page_, &QWebEnginePage::titleChanged, this, &SWkeWebkit::TitleChanged);
  // Downloads are refused; the profile may be shared, so any view refusing is enough.
  connect(profile, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest* download) {
    if (download->state() == QWebEngineDownloadRequest::DownloadRequested) download->cancel();
  });
  // The engine's input widget may already be there; later ones arrive through childEvent.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

SWkeWebkit::~SWkeWebkit() {
  delete devTools_;
  // The page must go before the view that shows it.
  setPage(nullptr);
  delete page_;
}

void SWkeWebkit::childEvent(QChildEvent* event) {
  if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
  QWebEngineView::childEvent(event);
}

// Keys go to the engine's input widget, not to the view: F12 is seen there, and still reaches
// the page.
bool SWkeWebkit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F12) ShowDevTools();
  return QWebEngineView::eventFilter(watched, event);
}

void SWkeWebkit::ShowDevTools() {
  if (!devTools_) {
    // The engine's own tools page: not a web page, so not the guarded page of the view.
    devTools_ = new QWebEngineView;
    devTools_->setAttribute(Qt::WA_DeleteOnClose);
    devTools_->setPage(new QWebEnginePage(page_->profile(), devTools_));
    devTools_->resize(900, 600);
    page_->setDevToolsPage(devTools_->page());
  }
  devTools_->show();
  devTools_->raise();
}

void SWkeWebkit::LoadURL(const std::wstring& url) {
  url_ = url;
  const QUrl address(ToQ(url));
  if (WkePage::IsAllowedScheme(address)) page_->load(address);
}
