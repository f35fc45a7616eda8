// The whole program as a user meets it: the real executable on an X server with a tray, every
// peer a stand-in on 127.0.0.1, driven by mouse and key events, killed mid-download and started
// again; then the files, the database and the logs are checked.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "DAL/DBHelper.h"
#include "Utils/TextHelper.h"
#include "Utils/Version.h"
#include "peers/StandInWorld.h"
#include "support/FileManagerStandIn.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

std::string Tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  return p.readAllStandardOutput().toStdString();
}

struct XWindow {
  QString id;
  int width = 0, height = 0;
};

std::vector<XWindow> VisibleWindows(qint64 pid) {
  std::vector<XWindow> out;
  const QString ids = QString::fromStdString(Tool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}));
  for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
    XWindow w{id.trimmed()};
    const QString shell = QString::fromStdString(Tool("xdotool", {"getwindowgeometry", "--shell", w.id}));
    for (const QString& line : shell.split('\n')) {
      if (line.startsWith("WIDTH=")) w.width = line.mid(6).toInt();
      if (line.startsWith("HEIGHT=")) w.height = line.mid(7).toInt();
    }
    out.push_back(w);
  }
  return out;
}

// The windows of `pid` on screen, with their sizes, for a failure's message.
std::string WindowList(qint64 pid) {
  std::string out;
  for (const XWindow& w : VisibleWindows(pid))
    out += " " + w.id.toStdString() + " " + std::to_string(w.width) + "x" + std::to_string(w.height);
  return out.empty() ? " none" : out;
}

std::optional<XWindow> FindWindow(qint64 pid, const std::function<bool(const XWindow&)>& match) {
  std::optional<XWindow> found;
  (void)QTest::qWaitFor([&] {
    for (const XWindow& w : VisibleWindows(pid))
      if (match(w)) found = w;
    return found.has_value();
  }, 15000);
  return found;
}

void XClick(const XWindow& w, int x, int y, const char* button) {
  Tool("xdotool", {"mousemove", "--window", w.id, QString::number(x), QString::number(y), "click", button});
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    ASSERT_FALSE(bus_.address().empty()) << "no dbus-daemon";
    for (const char* exe : {VARNEL_EXE, VARNEL_E2E_APP}) {
      const std::string to = prog_.dir() + std::filesystem::path(exe).filename().string();
      if (link(exe, to.c_str()) != 0) std::filesystem::copy_file(exe, to);
    }
    world_ = std::make_unique<peers::StandInWorld>(prog_.dataDir(), kAppVersionNarrow);
    prog_.WriteSettings(world_->SettingsIni());
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    downDir_ = prog_.dir() + "下载";
    std::filesystem::create_directories(downDir_);
    std::filesystem::create_directories(prog_.dir() + "新下载");

    fmBus_ = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "e2e-fm");
    ASSERT_TRUE(fmBus_.registerObject("/org/freedesktop/FileManager1", &fm_, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fmBus_.registerService("org.freedesktop.FileManager1"));

    trayer_.start("trayer", {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                             "--heighttype", "pixel", "--height", "32", "--SetDockType", "false"});
    ASSERT_TRUE(trayer_.waitForStarted(5000)) << "trayer did not start: " << trayer_.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Tool("xdotool", {"search", "--class", "trayer"}).empty(); }, 10000))
        << "trayer's window never showed; trayer " << (trayer_.state() == QProcess::NotRunning ? "ended" : "runs");
  }

  void TearDown() override {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
    trayer_.kill();
    trayer_.waitForFinished(2000);
    fmBus_.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("e2e-fm");
  }

  // Starts `exe` of the program folder; the driver's phase and inputs go in its environment.
  void Start(const char* exe, const QString& phase) {
    out_.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_.address()));
    env.insert("VARNEL_E2E_PHASE", phase);
    env.insert("VARNEL_E2E_KEYWORD", QString::fromStdString(world_->SearchKeyword()));
    env.insert("VARNEL_E2E_OPEN_LINK", QString::fromStdString(world_->OpenShareLink()));
    env.insert("VARNEL_E2E_LINK", QString::fromStdString(world_->ShareLink()));
    env.insert("VARNEL_E2E_CODE", QString::fromStdString(world_->ShareCode()));
    env.insert("VARNEL_E2E_CAPTCHA", QString::fromStdString(world_->CaptchaAnswer()));
    env.insert("VARNEL_E2E_ACCOUNT", QString::fromStdString(world_->Tovi().account));
    env.insert("VARNEL_E2E_PASSWORD", QString::fromStdString(world_->Tovi().password));
    env.insert("VARNEL_E2E_DOWNDIR", QString::fromStdString(downDir_));
    env.insert("VARNEL_E2E_DOWNDIR2", QString::fromStdString(prog_.dir() + "新下载"));
    env.insert("VARNEL_E2E_BIG", FileName(world_->BigFile()));
    for (const auto& f : world_->Files())
      if (!f.pick) env.insert("VARNEL_E2E_SKIP", FileName(f));
    proc_.setProcessEnvironment(env);
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QString::fromStdString(prog_.dir() + exe), {});
    ASSERT_TRUE(proc_.waitForStarted(10000)) << exe << " did not start: " << proc_.errorString().toStdString();
  }
  static QString FileName(const peers::WorldFile& f) {
    return QString::fromStdString(f.path.substr(f.path.rfind('/') + 1));
  }
  // Waits for a driver line containing `text`; false when the program ends or fails first.
  bool WaitLine(const QString& text, int ms) {
    bool found = false, failed = false;
    (void)QTest::qWaitFor([&] {
      ReadLines(text, found, failed);
      return found || failed || proc_.state() == QProcess::NotRunning;
    }, ms);
    // A failing driver goes on to print what it saw, then ends.
    if (failed && Ended(10000)) ReadLines(text, found, failed);
    return found;
  }
  void ReadLines(const QString& text, bool& found, bool& failed) {
    const bool ended = proc_.state() == QProcess::NotRunning;
    while (proc_.canReadLine() || (ended && proc_.bytesAvailable() > 0)) {
      const QString line = QString::fromUtf8(proc_.canReadLine() ? proc_.readLine() : proc_.readAll()).trimmed();
      std::printf("  [%s] %s\n", qPrintable(proc_.program().section('/', -1)), qPrintable(line));
      std::fflush(stdout);
      out_ += line + "\n";
      found = found || line.contains(text);
      failed = failed || line.startsWith("FAIL");
    }
  }
  bool Ended(int ms) { return QTest::qWaitFor([&] { return proc_.state() == QProcess::NotRunning; }, ms); }
  // What the program did, for a failed wait to say: whether it runs, what its driver printed, the
  // state of the files and the end of its log.
  std::string Seen() {
    std::string out = "the program ";
    if (proc_.state() != QProcess::NotRunning) {
      out += "runs; its windows:" + WindowList(proc_.processId());
    } else {
      out += proc_.exitStatus() == QProcess::CrashExit ? "crashed" : "ended with " + std::to_string(proc_.exitCode());
    }
    out += "\nits driver printed:\n" + out_.toStdString() + "files: " + FilesSeen() + "\nqueue saved: " + QueueSeen() +
           "\n";
    const std::string logs = testsupport::ReadLogs(prog_.dataDir());
    return out + "log tail:\n" + (logs.size() > 4000 ? "..." + logs.substr(logs.size() - 4000) : logs);
  }
  // Each picked file's size on disk against its own, and its temporary file's; what the host sent.
  std::string FilesSeen() {
    std::string out;
    for (const auto& f : world_->Files()) {
      if (!f.pick) continue;
      std::error_code ec, tec;
      const auto size = std::filesystem::file_size(Saved(f), ec);
      const auto temp = std::filesystem::file_size(Saved(f) + ".tovi", tec);
      out += f.path + " " + (ec ? "missing" : std::to_string(size)) + "/" + std::to_string(f.bytes->size()) +
             (tec ? "" : " (.tovi " + std::to_string(temp) + ")") + "; ";
    }
    return out + "the big file's bytes sent: " + std::to_string(world_->BigFileBytesSent());
  }
  // The downloading page's rows as the program last saved them: state, progress, size done.
  std::string QueueSeen() {
    const std::string path = prog_.dataDir() + "datav1.db";
    DBHelper& db = DBHelper::Instance();
    if (!std::filesystem::exists(path) || !db.Open(Utf8ToWide(path))) return "no database";
    std::vector<DowningItem> rows;
    db.GetDowningList(rows);
    db.Close();
    std::string out;
    for (const DowningItem& r : rows)
      out += WideToUtf8(r.path) + " " + WideToUtf8(r.down_state) + " " + std::to_string(r.down_prog) + "% " +
             WideToUtf8(r.sizedownedstr) + "; ";
    return out.empty() ? "none" : out;
  }
  std::string Saved(const peers::WorldFile& f) { return downDir_ + f.path; }
  bool AllSaved() {
    for (const auto& f : world_->Files()) {
      if (!f.pick) continue;
      std::error_code ec;
      if (std::filesystem::file_size(Saved(f), ec) != f.bytes->size() || ec) return false;
    }
    return true;
  }

  testsupport::PrivateBus bus_;
  testsupport::TempProgramDir prog_;
  QTemporaryDir runtime_;
  std::unique_ptr<peers::StandInWorld> world_;
  std::string downDir_;
  QDBusConnection fmBus_{QString()};
  FileManagerStandIn fm_;
  QProcess trayer_;
  QProcess proc_;
  QString out_;
};

TEST_F(EndToEnd, SearchShareDownloadKillRestartFinishSettingsQuit) {
  const auto begin = std::chrono::steady_clock::now();
  const peers::WorldFile& big = world_->BigFile();

  // 1: connect, log in, search, open, the coded share with its captcha, part of the tree,
  // download, stop, resume, and a hard kill halfway through the big file.
  Start("varnel_e2e_app", "1");
  const auto phaseEnd = std::chrono::steady_clock::now() + 240s;
  auto left = [&] { return static_cast<int>((phaseEnd - std::chrono::steady_clock::now()) / 1ms); };
  ASSERT_TRUE(WaitLine("stopped at", left())) << "waited for the driver's \"stopped at\"; " << Seen();
  // From the resume on the big file goes slowly: the driver sees it going on before it is 90 %
  // done, and the kill lands seconds before its end, also on a busy machine.
  world_->SetThrottle(2 << 20);
  ASSERT_TRUE(WaitLine("mid-download", left())) << "waited for the driver's \"mid-download\"; " << Seen();
  ::kill(static_cast<pid_t>(proc_.processId()), SIGKILL);
  const int64_t sentAtKill = world_->BigFileBytesSent();
  ASSERT_TRUE(Ended(10000)) << "waited 10 s for the killed program to end; " << Seen();
  EXPECT_FALSE(std::filesystem::exists(Saved(big)))
      << "killed too late: " << sentAtKill << " of " << big.bytes->size() << " bytes sent at the kill; " << Seen();
  EXPECT_TRUE(std::filesystem::exists(Saved(big) + ".tovi")) << "no partial download left; " << Seen();
  const int64_t sentBefore = world_->BigFileBytesSent();

  // 2: the program itself, started again, picks the download up and finishes it.
  world_->SetThrottle(48 << 20);
  Start("varnel", "2");
  ASSERT_TRUE(QTest::qWaitFor([&] { return AllSaved() || proc_.state() == QProcess::NotRunning; }, 180000) &&
              AllSaved())
      << "waited 180 s for every picked file to be saved; " << Seen();
  for (const auto& f : world_->Files()) {
    if (!f.pick) {
      EXPECT_FALSE(std::filesystem::exists(Saved(f))) << f.path;
      continue;
    }
    EXPECT_TRUE(testsupport::ReadFile(Saved(f)) == *f.bytes) << f.path << " differs";
  }
  EXPECT_FALSE(std::filesystem::exists(Saved(big) + ".tovi"));
  EXPECT_LT(world_->BigFileBytesSent() - sentBefore, static_cast<int64_t>(big.bytes->size()) * 9 / 10)
      << "the restart fetched the file again instead of going on";
  // Ended the session's way at once: a finished row still on its way to the database must
  // reach it, or be found finished at the next start.
  ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
  ASSERT_TRUE(Ended(30000)) << "waited 30 s for the program to end after SIGTERM; " << Seen();
  EXPECT_EQ(proc_.exitCode(), 1) << Seen();

  // 3: the finished page, the file shown in its folder, settings, help, and "退出" in the tray.
  Start("varnel_e2e_app", "3");
  ASSERT_TRUE(WaitLine("ready for the tray", 180000)) << "waited for the driver's \"ready for the tray\"; " << Seen();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fm_.shown.isEmpty(); }, 10000))
      << "waited 10 s for the file manager to be asked to show the big file; " << Seen();
  ASSERT_EQ(fm_.shown.size(), 1);
  EXPECT_EQ(QUrl(fm_.shown[0]).toLocalFile().toStdString(), Saved(big));
  auto icon = FindWindow(proc_.processId(), [](const XWindow& w) { return w.width > 0 && w.width <= 64 && w.height <= 64; });
  ASSERT_TRUE(icon) << "waited for a tray icon (a window of at most 64x64); " << Seen();
  XClick(*icon, icon->width / 2, icon->height / 2, "3");
  auto menu = FindWindow(proc_.processId(), [](const XWindow& w) {
    const bool main = w.width >= 640 && w.height >= 680, icon = w.width <= 64 && w.height <= 64;
    return !main && !icon && w.height >= 60;
  });
  ASSERT_TRUE(menu) << "waited for the tray menu after a right click on the icon; " << Seen();
  XClick(*menu, menu->width / 2, menu->height * 3 / 4, "1");  // the second of two items: "退出"
  ASSERT_TRUE(Ended(30000)) << "waited 30 s for the program to end after 退出 in the tray menu; " << Seen();
  EXPECT_EQ(proc_.exitStatus(), QProcess::NormalExit) << Seen();
  EXPECT_EQ(proc_.exitCode(), 1) << Seen();
  const std::string logs = testsupport::ReadLogs(prog_.dataDir());
  EXPECT_NE(logs.find("AppExit 1"), std::string::npos);

  // The database, through the program's own reader.
  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(prog_.dataDir()) + L"datav1.db"));
  std::vector<DownedItem> finished;
  db.GetDownedList(finished);
  std::vector<DowningItem> pending;
  db.GetDowningList(pending);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(finished.size(), 3u);
  for (const auto& f : world_->Files()) {
    if (!f.pick) continue;
    const auto row = std::find_if(finished.begin(), finished.end(), [&](const DownedItem& d) { return d.path == Utf8ToWide(f.path); });
    ASSERT_NE(row, finished.end()) << f.path;
    EXPECT_EQ(row->size, static_cast<int64_t>(f.bytes->size()));
    EXPECT_EQ(WideToUtf8(row->down_dir), downDir_ + "/");
  }
  EXPECT_EQ(WideToUtf8(db.GetConfigData("DownPath")), prog_.dir() + "新下载/");
  EXPECT_EQ(db.GetConfigData("FileHash"), L"1");
  std::vector<ToviUserItem> accounts;
  db.GetToviUserList(accounts);
  EXPECT_EQ(accounts.size(), 1u);
  db.Close();

  // No secret in any log file.
  for (const std::string& secret : world_->Secrets())
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a log names " << secret;
  for (const char* word : {"Authorization", "Cookie:", "Bearer "})
    EXPECT_EQ(logs.find(word), std::string::npos) << "a log carries " << word;

  std::printf("end to end took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

}  // namespace

