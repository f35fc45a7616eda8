// The program's web view: a QtWebEngine view in the program's profile (off the record). The
// engine draws, takes mouse, keyboard and input-method input and sets the cursor itself.
// Its page is kept on a short lead: only http and https, no new windows unless a handler
// gives a view for them, no downloads, alerts ignored, confirms and prompts answered false.
// UI thread only.
#pragma once
#include <functional>
#include <string>

#include <QPointer>
#include <QWebEngineView>

#include "trayicon/GuardedWebPage.h"

class QWebEngineProfile;

// The login view's page: the guarded page, plus new windows for a handler that gives a view.
class WkePage : public GuardedWebPage {
  Q_OBJECT
 public:
  WkePage(QWebEngineProfile* profile, QObject* parent);

  // Gives the view for a page that wants a new window (address), or null to refuse it.
  std::function<QWebEngineView*(const std::wstring&)> onNewNav;

  static bool IsAllowedScheme(const QUrl& url);
};

class SWkeWebkit : public QWebEngineView {
  Q_OBJECT
 public:
  // `profile` null: the program's profile.
  explicit SWkeWebkit(QWidget* parent = nullptr, QWebEngineProfile* profile = nullptr);
  ~SWkeWebkit() override;

  // The start address ("url"): stored, and loaded at once. Anything but http/https is
  // stored but never loaded.
  void LoadURL(const std::wstring& url);
  const std::wstring& Url() const { return url_; }
  WkePage* Page() const { return page_; }
  // The developer tools window F12 opened, while it is open.
  QWebEngineView* DevTools() const { return devTools_; }

 signals:
  // "on_title_changed"
  void TitleChanged(const QString& title);

 protected:
  void childEvent(QChildEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowDevTools();

  WkePage* page_ = nullptr;
  std::wstring url_;
  QPointer<QWebEngineView> devTools_;
};
