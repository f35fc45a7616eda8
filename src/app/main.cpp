// Until the window lands, the program brings its core up and down once and says so.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "Utils/AppContext.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/Version.h"
#include "app/AppStart.h"
#include "platform/ProgramDir.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string programDir = platform::ProgramDir();
  if (chdir(programDir.c_str()) != 0) perror("chdir");
  std::wstring dataDir = AppContext::Instance().data_dir;
  LogInit(dataDir.empty() ? programDir : WideToUtf8(dataDir));

  // No UI thread yet: nothing drains the notify center, so posts just wait there.
  if (!AppStart::AppStartInit([](int) {})) {
    VLOG("AppStartError=%s", programDir.c_str());
    std::fprintf(stderr, "错误: 程序文件丢失，无法正常启动\n");
    LogShutdown();
    return 0;
  }
  VLOG("Varnel %s", kAppVersionNarrow);
  VLOG("AppDir=%s", WideToUtf8(dataDir).c_str());
  std::printf("Varnel %s: data folder %s\nThe window is not built yet; the core started and stopped.\n",
              kAppVersionNarrow, WideToUtf8(dataDir).c_str());

  AppStart::AppStartUninit();
  VLOG("AppExit %d", 1);
  LogShutdown();
  return 1;
}
