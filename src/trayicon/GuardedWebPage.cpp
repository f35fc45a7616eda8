#include "trayicon/GuardedWebPage.h"

#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "UIAdapter/Shell.h"

GuardedWebPage::GuardedWebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  QWebEngineSettings* s = settings();
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  // Downloads of this page are refused whoever else listens on the shared profile.
  connect(profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    if (download && download->page() == this) download->cancel();
  });
}

bool GuardedWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // about:blank is where every page starts.
  return IsWebAddress(url.toString()) || url == QUrl(QStringLiteral("about:blank"));
}

// New windows are refused (handing back this page instead wedges a script's window.open).
QWebEnginePage* GuardedWebPage::createWindow(WebWindowType) { return nullptr; }

void GuardedWebPage::javaScriptAlert(const QUrl&, const QString&) {}

bool GuardedWebPage::javaScriptConfirm(const QUrl&, const QString&) { return false; }

bool GuardedWebPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) { return false; }

void GuardedWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}
