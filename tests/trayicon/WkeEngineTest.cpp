/*
 * Checks the web engine wrapper's window sizing, startup and teardown, and how a guarded page
 * treats script dialogs, popups and a local file address. The engine tests share the one object
 * from Instance(), so state carries over between them: the failed Init() runs first and must leave
 * the engine able to start later. The page test builds its own profile instead.
 */
#include "trayicon/GuardedWebPage.h"
#include "trayicon/WkeEngine.h"

#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "support/UiTestSupport.h"

TEST(WkeEngine, HiddenWindowSizeIsTheScreenClamped) {
  EXPECT_EQ(WkeEngine::HiddenWindowSize(0, 0), QSize(1024, 700));
  EXPECT_EQ(WkeEngine::HiddenWindowSize(2560, 1440), QSize(1980, 1080));
  EXPECT_EQ(WkeEngine::HiddenWindowSize(1280, 720), QSize(1280, 720));
}

TEST(WkeEngine, AMissingHelperFailsTheInit) {
  qputenv("QTWEBENGINE_PROCESS_PATH", "/nonexistent/QtWebEngineProcess");
  EXPECT_FALSE(WkeEngine::Instance().Init());
  EXPECT_FALSE(WkeEngine::Instance().loaded());
  // Must be cleared before the next test calls Init(); EXPECT rather than ASSERT above ensures
  // this line is reached after a failure.
  qunsetenv("QTWEBENGINE_PROCESS_PATH");
}

TEST(WkeEngine, InitOnceOffTheRecordAndHidden) {
  WkeEngine& engine = WkeEngine::Instance();
  ASSERT_TRUE(engine.Init());
  QWebEngineView* hidden = engine.HiddenWindow();
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(engine.Init());
  EXPECT_EQ(engine.HiddenWindow(), hidden);
  EXPECT_TRUE(engine.Profile()->isOffTheRecord());
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_EQ(hidden->size(), QSize(1024, 700));  // no screen size recorded yet
  engine.Shutdown();
  EXPECT_EQ(engine.HiddenWindow(), nullptr);
  EXPECT_EQ(engine.Profile(), nullptr);
  // A repeated Shutdown() must tolerate the already null window and profile.
  engine.Shutdown();
}

TEST(GuardedWebPage, DialogsAreAnsweredNoAndOnlyWebAddressesLoad) {
  QWebEngineProfile profile;
  // Lets window.open run without a user gesture, so the call reaches the page's own handling.
  profile.settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  // Declared after the profile so it is destroyed first; a page must not outlive its profile.
  GuardedWebPage page(&profile);
  bool loaded = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
  page.load(QUrl("about:blank"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return loaded; }, std::chrono::seconds(30)));

  QVariant result;
  bool done = false;
  page.runJavaScript("[alert('a'), confirm('b'), prompt('c', 'd'), window.open('https://x.invalid/')]",
                     [&](const QVariant& v) { result = v; done = true; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return done; }, std::chrono::seconds(30)));
  QVariantList list = result.toList();
  ASSERT_EQ(list.size(), 4);
  EXPECT_FALSE(list[1].toBool());
  EXPECT_TRUE(list[2].isNull());
  // window.open came back instead of wedging the script.

  loaded = false;
  page.load(QUrl("file:///etc/passwd"));
  // Waits a fixed time, since a refused load may emit no signal.
  testsupport::SpinFor(std::chrono::milliseconds(500));
  EXPECT_NE(page.url().scheme(), "file");
}
