/*
 * Wraps a guarded page in a web view with scroll bars, error pages, text selection and the context
 * menu turned off. The constructor finishes the page's settings and script before the view takes
 * the page. Navigate loads an address only after IsWebAddress accepts it.
 */
#include "trayicon/WebView.h"

#include <QContextMenuEvent>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "UIAdapter/Shell.h"
#include "trayicon/GuardedWebPage.h"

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

WebView::WebView(QWebEngineProfile* profile, QWidget* parent) : QWebEngineView(parent) {
  auto* page = new GuardedWebPage(profile, this);
  QWebEngineSettings* s = page->settings();
  s->setAttribute(QWebEngineSettings::ShowScrollBars, false);
  // A page that cannot be reached stays blank rather than showing the engine's error page.
  s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  QWebEngineScript noSelect;
  noSelect.setName(QStringLiteral("no-select"));
  noSelect.setSourceCode(QString::fromUtf8(kNoSelectScript));
  // By now the document is parsed, so the style goes into a head that exists; the application
  // world keeps the script's variables apart from the page's own.
  noSelect.setInjectionPoint(QWebEngineScript::DocumentReady);
  noSelect.setWorldId(QWebEngineScript::ApplicationWorld);
  noSelect.setRunsOnSubFrames(true);
  page->scripts().insert(noSelect);
  setPage(page);
  setContextMenuPolicy(Qt::NoContextMenu);
}

bool WebView::Navigate(const QString& address) {
  // Nothing is loaded or cleared here, so a page already shown stays.
  if (!IsWebAddress(address)) return false;
  load(QUrl(address, QUrl::StrictMode));
  return true;
}

void WebView::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }
