// The real program, started as a process (offscreen).
#include <chrono>

#include <QFile>

#include "DAL/DBHelper.h"
#include "Utils/TextHelper.h"
#include "app/MainDlg.h"
#include "app/ProgramFixture.h"
#include "app/SingleInstance.h"
#include "peers/PeerServer.h"
#include "support/UiTestSupport.h"

namespace {

using namespace std::chrono_literals;

// A host that takes the connection and never says a word, and one that sends a byte every
// ten milliseconds: fast enough for libcurl's low-speed limit, so that alone never ends it.
peers::Response Silent(const peers::Request&) {
  peers::Response r = peers::Response::Text(200, "x");
  r.headerDelay = 10min;
  return r;
}
peers::Response Trickle(const peers::Request&) {
  peers::Response r = peers::Response::Large(1 << 20);
  r.pieceBytes = 1;
  r.pieceDelay = 10ms;
  return r;
}

}  // namespace

TEST(Program, NormalExitDrainsTheCoreAndEndsWithOne) {
  ProgramRun run;
  run.Start("offscreen");
  ASSERT_TRUE(run.WaitForWindow()) << run.Stderr();
  run.process().terminate();  // as "退出"
  EXPECT_EQ(run.WaitForExit(), 1) << run.Stderr();
  std::string logs = run.Logs();
  size_t started = logs.find("Varnel v1.2.16"), dir = logs.find("AppDir=" + run.dataDir()), ended = logs.find("AppExit 1");
  ASSERT_NE(started, std::string::npos) << logs;
  ASSERT_NE(dir, std::string::npos) << logs;
  ASSERT_NE(ended, std::string::npos) << logs;
  EXPECT_LT(started, dir);
  EXPECT_LT(dir, ended);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(run.dataDir() + "datav1.db")));
  EXPECT_FALSE(QFile::exists(run.runtimeDir() + "/Varnel.lock"));
}

TEST(Program, SecondStartAsksTheFirstToShowAndEndsWithZero) {
  ProgramRun run;
  // This test process is the first instance, with its window hidden in the tray.
  SingleInstance first(run.runtimeDir());
  ASSERT_EQ(first.CheckSingleInstance(), SingleInstance::Check::kOwner);
  CMainDlg window(true, {}, {});
  window.show();
  window.hide();
  ASSERT_TRUE(first.Listen([&](int command) { window.OnCommand(command); }));

  run.Start("offscreen");
  EXPECT_EQ(run.WaitForExit(), 0) << run.Stderr();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return window.isVisible(); }));
  EXPECT_FALSE(window.isMinimized());
  // It ended before any set-up: no log, no database.
  EXPECT_EQ(run.Logs(), "");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(run.dataDir() + "datav1.db")));
}

TEST(Program, SecondStartBeforeTheFirstHasAWindowEndsWithZero) {
  ProgramRun run;
  SingleInstance first(run.runtimeDir());
  ASSERT_EQ(first.CheckSingleInstance(), SingleInstance::Check::kOwner);
  run.Start("offscreen");
  EXPECT_EQ(run.WaitForExit(), 0) << run.Stderr();
  EXPECT_EQ(run.Logs(), "");
}

// "退出" while the captcha dialog fetches its image from a host that never answers, or trickles:
// the fetch is ended and joined before the HTTP library goes, and the exit keeps its bound.
TEST(Program, ExitWhileTheCaptchaImageHangsEndsWithinItsBound) {
  for (auto host : {&Silent, &Trickle}) {
    peers::PeerServer images(peers::Tls::Off);
    images.Route("GET", "/genimage", host);
    ProgramRun run;
    run.Start("offscreen", {"VARNEL_TEST_CAPTCHA=" + QString::fromStdString(images.Url("/genimage?vs-1"))}, true);
    ASSERT_TRUE(run.WaitForWindow()) << run.Stderr();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return images.RequestCount() == 1; }, 30s));
    testsupport::SpinFor(300ms);  // well into the reply
    const auto start = std::chrono::steady_clock::now();
    run.process().terminate();  // as "退出"
    EXPECT_EQ(run.WaitForExit(15000), 1) << run.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    const std::string logs = run.Logs();
    EXPECT_NE(logs.find("AppExit 1"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("still running at exit"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("still under way at exit"), std::string::npos) << logs;
    EXPECT_EQ(images.RequestCount(), 1u);  // and no retry
  }
}

// A second start while the first is ending (a job waits for a silent peer, so the end takes
// seconds): the second waits, and starts anew once the first has gone.
TEST(Program, SecondStartDuringAnExitStartsAnewOnceTheFirstHasGone) {
  peers::PeerServer silent(peers::Tls::Off);
  silent.Route("GET", "/never", &Silent);
  ProgramRun run;
  run.Start("offscreen", {"VARNEL_TEST_SILENT=" + QString::fromStdString(silent.Url("/never"))}, true);
  ASSERT_TRUE(run.WaitForWindow()) << run.Stderr();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.RequestCount() == 1; }, 30s));
  run.process().terminate();
  const QString socket = run.runtimeDir() + "/Varnel";
  // A socket left listening while nobody reads it would take the start's "1" and answer nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !QFile::exists(socket); }, 2s)) << "still listening";
  ASSERT_EQ(run.process().state(), QProcess::Running) << "the first has ended already";

  QProcess second;
  run.StartSecond(second);
  EXPECT_EQ(run.WaitForExit(15000), 1) << run.Stderr();
  ASSERT_EQ(second.state(), QProcess::Running) << "the second start ended while the first was ending";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return QFile::exists(socket) || second.state() != QProcess::Running; }, 30s));
  EXPECT_EQ(second.state(), QProcess::Running) << second.readAllStandardError().toStdString();
  second.terminate();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return second.state() == QProcess::NotRunning; }, 20s));
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_FALSE(QFile::exists(run.runtimeDir() + "/Varnel.exiting"));
}

// The lock's holder (this test process) is still ending after the whole wait: the start says
// so and ends with two, before any set-up. Without a display the box cannot show; stderr says it.
TEST(Program, AStartThatGivesUpWaitingForAnExitSaysSoAndEndsWithTwo) {
  ProgramRun run;
  SingleInstance first(run.runtimeDir());
  ASSERT_EQ(first.CheckSingleInstance(), SingleInstance::Check::kOwner);
  first.BeginExit();
  run.Start("xcb", {"DISPLAY=:9999", "WAYLAND_DISPLAY=", "VARNEL_TEST_EXIT_WAIT_MS=300"}, true);
  EXPECT_EQ(run.WaitForExit(), 2) << run.Stderr();
  EXPECT_NE(run.Stderr().find("程序正在退出，请稍后再试"), std::string::npos) << run.Stderr();
  EXPECT_EQ(run.Logs(), "");
}

TEST(Program, WithoutADisplayTheStartFailsOnStderrWithZero) {
  ProgramRun run;
  run.Start("xcb", {"DISPLAY=:9999", "WAYLAND_DISPLAY="});
  EXPECT_EQ(run.WaitForExit(), 0);
  EXPECT_NE(run.Stderr().find("无法正常初使化SOUI"), std::string::npos) << run.Stderr();
  EXPECT_NE(run.Logs().find("StratError=" + run.dir()), std::string::npos) << run.Logs();
}

TEST(Program, AnUnreadableDatabaseFailsTheStartWithTheBox) {
  // The box needs a click; offscreen it cannot get one, so the program is ended while it shows
  // and the log says which failure it was.
  ProgramRun run;
  testsupport::WriteFile(run.dataDir() + "datav1.db", std::string(4096, '\x5c'));
  run.Start("offscreen");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return run.Logs().find("AppStartError=") != std::string::npos; }));
  EXPECT_EQ(run.Logs().find("AppDir="), std::string::npos);
  run.process().kill();
  run.WaitForExit();
}
