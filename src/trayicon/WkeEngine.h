// The process-wide holder of the web engine (QtWebEngine): an off-the-record profile shared by
// every web view of the program, and one hidden view that is never shown. UI thread only.
#pragma once
#include <QSize>
#include <QString>

class QWebEngineProfile;
class QWebEngineView;

// The profile every web view of the program uses. Starts the holder when start-up has not
// (tests and benchmarks that show a view on its own).
QWebEngineProfile* AppWebProfile();

class WkeEngine {
 public:
  static WkeEngine& Instance();

  // True when the engine can run and the hidden view exists. A second call returns true at once.
  // False when the engine's helper process is missing (the start-up then fails).
  bool Init();
  // Destroys the hidden view, then the profile; each step in its own guard.
  void Shutdown();

  bool loaded() const { return loaded_; }
  // The profile every web view of the program uses; null before Init and after Shutdown.
  QWebEngineProfile* Profile() const { return profile_; }
  QWebEngineView* HiddenWindow() const { return hidden_; }

  // Where Qt starts the engine's helper process from.
  static QString HelperProcessPath();
  // The hidden view's size: the screen clamped to 1024…1980 by 700…1080.
  static QSize HiddenWindowSize(int screenWidth, int screenHeight);

 private:
  WkeEngine() = default;
  bool CreateWebWindow();

  bool loaded_ = false;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* hidden_ = nullptr;
};
