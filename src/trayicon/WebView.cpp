#include "trayicon/WebView.h"

#include <QContextMenuEvent>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "UIAdapter/Shell.h"

namespace {

// Text of the page cannot be selected: every element, frames included.
constexpr const char* kNoSelectScript = R"JS(
(function () {
  var style = document.createElement('style');
  style.textContent = '*, *::before, *::after { -webkit-user-select: none !important; user-select: none !important; }';
  (document.head || document.documentElement).appendChild(style);
})();
)JS";

}  // namespace

GuardedWebPage::GuardedWebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  QWebEngineSettings* s = settings();
  s->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  // A page that cannot be reached stays blank rather than showing the engine's error page.
  s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

  QWebEngineScript noSelect;
  noSelect.setName(QStringLiteral("no-select"));
  noSelect.setSourceCode(QString::fromUtf8(kNoSelectScript));
  noSelect.setInjectionPoint(QWebEngineScript::DocumentReady);
  noSelect.setWorldId(QWebEngineScript::ApplicationWorld);
  noSelect.setRunsOnSubFrames(true);
  scripts().insert(noSelect);

  // Downloads of this page are refused whoever else listens on the shared profile.
  connect(profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    if (download && download->page() == this) download->cancel();
  });
}

bool GuardedWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return IsWebAddress(url.toString()) || url == QUrl(QStringLiteral("about:blank"));
}

QWebEnginePage* GuardedWebPage::createWindow(WebWindowType) { return nullptr; }

void GuardedWebPage::javaScriptAlert(const QUrl&, const QString&) {}

bool GuardedWebPage::javaScriptConfirm(const QUrl&, const QString&) { return false; }

bool GuardedWebPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) { return false; }

void GuardedWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}

WebView::WebView(QWebEngineProfile* profile, QWidget* parent) : QWebEngineView(parent) {
  setPage(new GuardedWebPage(profile, this));
  setContextMenuPolicy(Qt::NoContextMenu);
}

bool WebView::Navigate(const QString& address) {
  if (!IsWebAddress(address)) return false;
  load(QUrl(address, QUrl::StrictMode));
  return true;
}

void WebView::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }
