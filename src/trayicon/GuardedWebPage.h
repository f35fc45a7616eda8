// The page every web view of the program uses. Whatever profile it is given, it never opens a
// window of its own, never downloads, ignores alerts, answers confirms and prompts with false,
// keeps the console quiet and navigates only to http and https addresses (or about:blank).
#pragma once
#include <QWebEnginePage>

class QWebEngineProfile;

class GuardedWebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  GuardedWebPage(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                        QString* result) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                const QString& sourceID) override;
};
