/*
 * Builds the web engine's shared profile and a hidden view on the first Init that finds the helper
 * executable. AppWebProfile calls Init on demand, so its caller gets null when the helper is
 * missing. The profile is created before the view that uses it, and Shutdown takes them down in
 * reverse. loaded_ stays set after Shutdown, so a later Init builds nothing and Profile stays
 * null.
 */
#include "trayicon/WkeEngine.h"

#include <algorithm>

#include <QFileInfo>
#include <QLibraryInfo>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "Utils/AppContext.h"
#include "Utils/Log.h"
#include "trayicon/GuardedWebPage.h"

QWebEngineProfile* AppWebProfile() {
  WkeEngine& engine = WkeEngine::Instance();
  if (!engine.Profile()) engine.Init();
  return engine.Profile();
}

WkeEngine& WkeEngine::Instance() {
  static WkeEngine engine;
  return engine;
}

QString WkeEngine::HelperProcessPath() {
  // Qt's own lookup: the variable wins over the installed helper.
  QString fromEnv = qEnvironmentVariable("QTWEBENGINE_PROCESS_PATH");
  if (!fromEnv.isEmpty()) return fromEnv;
  return QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
}

QSize WkeEngine::HiddenWindowSize(int screenWidth, int screenHeight) {
  // Width and height are clamped separately: 800 by 600 becomes 1024 by 700, 2560 by 1440 becomes
  // 1980 by 1080, and 1366 by 768 stays.
  return {std::clamp(screenWidth, 1024, 1980), std::clamp(screenHeight, 700, 1080)};
}

bool WkeEngine::Init() {
  if (loaded_) return true;
  try {
    QFileInfo helper(HelperProcessPath());
    if (!helper.isFile() || !helper.isExecutable()) {
      VLOG("web engine helper missing: %s", helper.filePath().toUtf8().constData());
      return false;
    }
    loaded_ = true;
    return CreateWebWindow();
  } catch (...) {
    return false;
  }
}

bool WkeEngine::CreateWebWindow() {
  // No storage name: off the record, nothing of the engine is written to disk.
  profile_ = new QWebEngineProfile();
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  QObject::connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
  // These are defaults for the profile's pages; a page can still set its own values, as WebView
  // does.
  QWebEngineSettings* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);

  AppContext& ctx = AppContext::Instance();
  hidden_ = new QWebEngineView();
  // The view is the page's parent, so deleting the view also deletes the page and ends its use of
  // the profile.
  auto* page = new GuardedWebPage(profile_, hidden_);
  page->setAudioMuted(true);
  hidden_->setPage(page);
  hidden_->setAcceptDrops(false);
  hidden_->resize(HiddenWindowSize(ctx.screen_width, ctx.screen_height));
  return true;
}

void WkeEngine::Shutdown() {
  try {
    // The view (with its page) goes before the profile it uses.
    delete hidden_;
  } catch (...) {
  }
  hidden_ = nullptr;
  try {
    delete profile_;
  } catch (...) {
  }
  profile_ = nullptr;
}
