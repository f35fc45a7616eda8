// The program's core started and ended in a process of its own, as the next start after an exit:
//   app_start_child <program dir>
// Starts the core, which queues the row deletions the last run left recorded, waits until the
// disk jobs are done, and ends the core. Exits 0 when all of that went well.
#include <chrono>
#include <string>

#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/ThreadPool.h"
#include "app/AppStart.h"
#include "platform/ProgramDir.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::SetProgramDirForTesting(argv[1]);
  LogInit(std::string(argv[1]) + "data/");
  ReloadSettings();
  if (!AppStart::AppStartInit([](int) {})) return 3;
  const bool done = g_auxPool.WaitIdle(std::chrono::seconds(60));
  const bool ended = AppStart::AppStartUninit();
  LogShutdown();
  return done && ended ? 0 : 1;
}
