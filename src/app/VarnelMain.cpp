#include "app/VarnelMain.h"

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "UIAdapter/UIMain.h"
#include "Utils/AppContext.h"
#include "Utils/FileUtil.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/Version.h"
#include "app/AppSetup.h"
#include "app/AppStart.h"
#include "app/MainDlg.h"
#include "app/NotifyTimer.h"
#include "app/OwnControls.h"
#include "app/SingleInstance.h"
#include "ariac/DiskWrites.h"
#include "ariac/DownloadManager.h"
#include "platform/ProgramDir.h"
#include "trayicon/WkeEngine.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  char c = 6;
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &c, 1);
}

// A session ending (SIGTERM) or Ctrl+C ends the program as "退出" does, so the last database
// writes are made. Caught from the start; a signal before the window exists is acted on once
// the event loop runs.
void CatchEndSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void EndOnSignals(CMainDlg& window) {
  if (g_signalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char c = 0;
    if (read(g_signalPipe[0], &c, 1) == 1) window.OnCommand(6);
  });
}

void StopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void ErrorBox(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

constexpr int kStillExitingCode = 2;
constexpr char kStillExitingText[] = "程序正在退出，请稍后再试";

// Qt failing to start the box's application (no display): stderr has said it already.
void EndWithoutTheBox(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
  if (type != QtFatalMsg) return;
  std::fflush(stderr);
  _exit(kStillExitingCode);
}

// The instance that holds the lock is still ending after the whole wait. Nothing of the
// program is set up yet: a bare application, only for the box.
int SayStillExiting(int& argc, char** argv) {
  std::fprintf(stderr, "错误: %s\n", kStillExitingText);
  std::fflush(stderr);
  qInstallMessageHandler(EndWithoutTheBox);
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);
  InstallQtTranslations();
  ErrorBox(QString::fromUtf8(kStillExitingText));
  return kStillExitingCode;
}

}  // namespace

int VarnelMain(int argc, char** argv, const std::function<void(CMainDlg&)>& onShown,
               std::chrono::milliseconds exitWait) {
  signal(SIGPIPE, SIG_IGN);

  std::string programDir = platform::ProgramDir();
  if (chdir(programDir.c_str()) != 0) std::perror("chdir");

  SingleInstance instance;
  switch (instance.CheckSingleInstance(exitWait)) {
    case SingleInstance::Check::kOwner:
      break;
    case SingleInstance::Check::kAnotherRuns:
      return 0;
    case SingleInstance::Check::kStillExiting:
      return SayStillExiting(argc, argv);
  }
  CatchEndSignals();

  std::wstring dataDir = AppDataDir();
  SouiAppSetup setup(argc, argv, dataDir.empty() ? programDir : WideToUtf8(dataDir), programDir);
  setup.InitSysResource();
  setup.InitUiDef();
  RegisterOwnControls();

  if (!AppStart::AppStartInit(QtDeliveryScheduler()) || !WkeEngine::Instance().Init()) {
    VLOG("AppStartError=%s", programDir.c_str());
    ErrorBox(QStringLiteral("程序文件丢失，无法正常启动"));
    return 0;
  }
  VLOG("Varnel %s", kAppVersionNarrow);
  VLOG("AppDir=%s", WideToUtf8(AppContext::Instance().data_dir).c_str());

  int code = 0;
  {
    CMainDlg window;
    window.OnInitDialog();
    window.CenterOnScreen();
    window.showNormal();
    // From here a later start waits for this process to end and then starts anew: the lock
    // stays ours until the database is closed.
    QObject::connect(
        &window, &CMainDlg::destroyRequested, qApp,
        [&instance] {
          instance.BeginExit();
          QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    instance.Listen([&window](int command) { window.OnCommand(command); });
    EndOnSignals(window);
    if (onShown) onShown(window);
    code = QApplication::exec();
    instance.BeginExit();
    StopSignals();
  }
  WkeEngine::Instance().Shutdown();
  const bool allEnded = AppStart::AppStartUninit();
  VLOG("AppExit %d", code);
  // A download thread or a job stuck in the kernel (a sync on a dead disk), or a disk's sync a stop
  // left running, must not find the exit's destructors running under it.
  if (!allEnded || DeviceSyncsUnderWay() > 0) {
    LogFlush();
    _exit(code);
  }
  return code;
}
