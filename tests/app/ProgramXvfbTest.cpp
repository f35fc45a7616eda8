// The real program on a real X server (Xvfb), with trayer as the tray and xdotool as the user.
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

class ProgramOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  }
};

}  // namespace

TEST_F(ProgramOnX, TrayClicksToggleTheWindowAndQuitEndsTheProgram) {
  QProcess trayer;
  trayer.start("trayer", {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                          "--heighttype", "pixel", "--height", "32", "--SetDockType", "false"});
  ASSERT_TRUE(trayer.waitForStarted(5000));
  ASSERT_TRUE(FindWindow(trayer.processId(), [](const XWindow&) { return true; }, 10s) ||
              !RunTool("xdotool", {"search", "--class", "trayer"}).empty());

  ProgramRun run;
  run.Start("xcb");
  ASSERT_TRUE(run.WaitForWindow()) << run.Stderr();
  auto main = FindWindow(run.pid(), IsMain);
  auto icon = FindWindow(run.pid(), IsIcon);
  ASSERT_TRUE(main && icon) << run.Stderr();

  auto click = [](const XWindow& w, int x, int y, const char* button) {
    RunTool("xdotool", {"mousemove", "--window", w.id, QString::number(x), QString::number(y), "click", button});
  };
  click(*icon, icon->width / 2, icon->height / 2, "1");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !FindWindow(run.pid(), IsMain, 0ms); }, 5s)) << "left click hides";
  // A second press inside the double-click time is a double click, which the icon ignores.
  testsupport::SpinFor(std::chrono::milliseconds(QApplication::doubleClickInterval() + 300));
  click(*icon, icon->width / 2, icon->height / 2, "1");
  main = FindWindow(run.pid(), IsMain, 5s);
  ASSERT_TRUE(main) << "a second left click shows it again";

  // A changed size is saved on the next tick and written before the program ends.
  RunTool("xdotool", {"windowsize", main->id, "900", "700"});
  testsupport::SpinFor(2500ms);

  click(*icon, icon->width / 2, icon->height / 2, "3");
  auto menu = FindWindow(run.pid(), [](const XWindow& w) { return !IsMain(w) && !IsIcon(w) && w.height >= 60; }, 5s);
  ASSERT_TRUE(menu) << "right click shows the tray menu";
  click(*menu, menu->width / 2, menu->height * 3 / 4, "1");  // the second of two items: "退出"
  EXPECT_EQ(run.WaitForExit(), 1) << run.Stderr();
  EXPECT_NE(run.Logs().find("AppExit 1"), std::string::npos);
  EXPECT_TRUE(RunTool("xdotool", {"search", "--pid", QString::number(run.pid())}).empty()) << "no window left";

  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(run.dataDir()) + L"datav1.db"));
  EXPECT_EQ(db.GetConfigData("WinWidth"), L"900");
  EXPECT_EQ(db.GetConfigData("WinHeight"), L"700");
  db.Close();
  trayer.kill();
  trayer.waitForFinished(2000);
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
