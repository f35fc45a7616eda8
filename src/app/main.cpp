// Until the window lands, the program brings its core up and down once and says so.
#include <csignal>
#include <cstdio>

#include "Utils/FileUtil.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::wstring dataDir = AppDataDir();
  LogInit(WideToUtf8(dataDir));
  VLOG("Varnel v1.2.16");
  VLOG("AppDir=%s", WideToUtf8(dataDir).c_str());
  std::printf("Varnel v1.2.16: data folder %s\nThe window is not built yet; the core started and stopped.\n",
              WideToUtf8(dataDir).c_str());
  g_dbPool.Stop();
  g_workPool.Stop();
  g_auxPool.Stop();
  VLOG("AppExit %d", 1);
  LogShutdown();
  return 1;
}
