// The real program on a real X server (Xvfb), with trayer as the tray and xdotool as the user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QProcess>

#include "DAL/DBHelper.h"
#include "Utils/TextHelper.h"
#include "app/ProgramFixture.h"
#include "support/UiTestSupport.h"

using namespace std::chrono_literals;

namespace {

struct XWindow {
  QString id;
  int width = 0, height = 0;
};

std::vector<XWindow> VisibleWindows(qint64 pid) {
  std::vector<XWindow> out;
  QString ids = QString::fromStdString(RunTool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}));
  for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
    XWindow w{id.trimmed()};
    QString shell = QString::fromStdString(RunTool("xdotool", {"getwindowgeometry", "--shell", w.id}));
    for (const QString& line : shell.split('\n')) {
      if (line.startsWith("WIDTH=")) w.width = line.mid(6).toInt();
      if (line.startsWith("HEIGHT=")) w.height = line.mid(7).toInt();
    }
    out.push_back(w);
  }
  return out;
}

std::optional<XWindow> FindWindow(qint64 pid, const std::function<bool(const XWindow&)>& match,
                                  std::chrono::milliseconds timeout = 15s) {
  std::optional<XWindow> found;
  testsupport::WaitUntil([&] {
    for (const XWindow& w : VisibleWindows(pid))
      if (match(w)) found = w;
    return found.has_value();
  }, timeout);
  return found;
}

bool IsMain(const XWindow& w) { return w.width >= 640 && w.height >= 680; }
bool IsIcon(const XWindow& w) { return w.width > 0 && w.width <= 64 && w.height <= 64; }

void Click(const XWindow& w, int x, int y, const char* button) {
  RunTool("xdotool", {"mousemove", "--window", w.id, QString::number(x), QString::number(y), "click", button});
}

// A right click on the tray icon, then "退出" in its menu; false when the menu did not show.
bool QuitFromTheTray(qint64 pid, const XWindow& icon) {
  Click(icon, icon.width / 2, icon.height / 2, "3");
  auto menu = FindWindow(pid, [](const XWindow& w) { return !IsMain(w) && !IsIcon(w) && w.height >= 60; }, 5s);
  if (!menu) return false;
  Click(*menu, menu->width / 2, menu->height * 3 / 4, "1");  // the second of two items
  return true;
}

// A peer that takes one connection and never answers: it sees when the client lets go of it.
class MuteHost {
 public:
  MuteHost() : listen_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(listen_, 4) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~MuteHost() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  MuteHost(const MuteHost&) = delete;
  MuteHost& operator=(const MuteHost&) = delete;

  QString Url() const { return QStringLiteral("http://127.0.0.1:%1/never").arg(port_); }
  // The client has connected and not let go yet.
  bool Holding() {
    if (conn_ < 0) conn_ = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return conn_ >= 0 && !LetGo();
  }
  bool LetGo() {
    char bytes[4096];
    ssize_t n = 0;
    while (!gone_ && (n = recv(conn_, bytes, sizeof bytes, 0)) > 0) {
    }
    gone_ = gone_ || n == 0;
    return gone_;
  }

 private:
  int listen_ = -1, conn_ = -1, port_ = 0;
  bool gone_ = false;
};

class ProgramOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  }
  void TearDown() override {
    trayer_.kill();
    trayer_.waitForFinished(2000);
  }

  // A tray on the X server, for the program's icon.
  bool StartTray() {
    trayer_.start("trayer", {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                             "--heighttype", "pixel", "--height", "32", "--SetDockType", "false"});
    if (!trayer_.waitForStarted(5000)) return false;
    const auto any = [](const XWindow&) { return true; };
    return FindWindow(trayer_.processId(), any, 10s) || !RunTool("xdotool", {"search", "--class", "trayer"}).empty();
  }

  QProcess trayer_;
};

}  // namespace

TEST_F(ProgramOnX, TrayClicksToggleTheWindowAndQuitEndsTheProgram) {
  ASSERT_TRUE(StartTray());

  ProgramRun run;
  run.Start("xcb");
  ASSERT_TRUE(run.WaitForWindow()) << run.Stderr();
  auto main = FindWindow(run.pid(), IsMain);
  auto icon = FindWindow(run.pid(), IsIcon);
  ASSERT_TRUE(main && icon) << run.Stderr();

  Click(*icon, icon->width / 2, icon->height / 2, "1");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !FindWindow(run.pid(), IsMain, 0ms); }, 5s)) << "left click hides";
  // A second press inside the double-click time is a double click, which the icon ignores.
  testsupport::SpinFor(std::chrono::milliseconds(QApplication::doubleClickInterval() + 300));
  Click(*icon, icon->width / 2, icon->height / 2, "1");
  main = FindWindow(run.pid(), IsMain, 5s);
  ASSERT_TRUE(main) << "a second left click shows it again";

  // A changed size is saved on the next tick and written before the program ends.
  RunTool("xdotool", {"windowsize", main->id, "900", "700"});
  testsupport::SpinFor(2500ms);

  ASSERT_TRUE(QuitFromTheTray(run.pid(), *icon)) << "right click shows the tray menu";
  EXPECT_EQ(run.WaitForExit(), 1) << run.Stderr();
  EXPECT_NE(run.Logs().find("AppExit 1"), std::string::npos);
  EXPECT_TRUE(RunTool("xdotool", {"search", "--pid", QString::number(run.pid())}).empty()) << "no window left";

  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(run.dataDir()) + L"datav1.db"));
  EXPECT_EQ(db.GetConfigData("WinWidth"), L"900");
  EXPECT_EQ(db.GetConfigData("WinHeight"), L"700");
  db.Close();
}

// The exit waits for what still runs (here a job whose peer never answers): the window is gone
// before that wait, not after it.
TEST_F(ProgramOnX, QuitHidesTheWindowBeforeTheExitWaits) {
  ASSERT_TRUE(StartTray());
  MuteHost mute;
  ProgramRun run;
  run.Start("xcb", {"VARNEL_TEST_SILENT=" + mute.Url()}, true);
  ASSERT_TRUE(run.WaitForWindow()) << run.Stderr();
  auto icon = FindWindow(run.pid(), IsIcon);
  ASSERT_TRUE(FindWindow(run.pid(), IsMain) && icon) << run.Stderr();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return mute.Holding(); }, 30s)) << "the job's connection";

  ASSERT_TRUE(QuitFromTheTray(run.pid(), *icon)) << "right click shows the tray menu";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !FindWindow(run.pid(), IsMain, 0ms); }, 15s))
      << "the window stayed up";
  EXPECT_FALSE(mute.LetGo()) << "the window went only after the exit had given up waiting for the job";
  EXPECT_EQ(run.WaitForExit(15000), 1) << run.Stderr();
  EXPECT_TRUE(mute.LetGo());
}

TEST_F(ProgramOnX, AMissingWebEngineShowsTheBoxAndEndsWithZero) {
  ProgramRun run;
  run.Start("xcb", {"QTWEBENGINE_PROCESS_PATH=" + QString::fromStdString(run.dir()) + "missing/QtWebEngineProcess"});
  auto box = FindWindow(run.pid(), [](const XWindow&) { return true; });
  ASSERT_TRUE(box) << run.Stderr();
  EXPECT_EQ(RunTool("xdotool", {"getwindowname", box->id}), "错误\n");
  EXPECT_NE(run.Logs().find("AppStartError=" + run.dir()), std::string::npos);
  RunTool("xdotool", {"key", "--window", box->id, "Return"});
  // The box is gone on the press, and xdotool fails before the release: without this the key
  // stays down on the X server and repeats into whatever program comes next.
  RunTool("xdotool", {"keyup", "Return"});
  EXPECT_EQ(run.WaitForExit(10000), 0) << run.Stderr();
  EXPECT_EQ(run.Logs().find("AppDir="), std::string::npos);
}
