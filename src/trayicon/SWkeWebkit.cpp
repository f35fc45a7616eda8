#include "trayicon/SWkeWebkit.h"

#include <QFile>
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
}

SWkeWebkit::~SWkeWebkit() {
  // The page must go before the view that shows it.
  setPage(nullptr);
  delete page_;
}

void SWkeWebkit::LoadURL(const std::wstring& url) {
  url_ = url;
  const QUrl address(ToQ(url));
  if (WkePage::IsAllowedScheme(address)) page_->load(address);
}
