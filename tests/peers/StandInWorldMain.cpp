// standin_world <program folder>: starts the stand-in world, writes <folder>/data/settings.ini
// for it, prints what a user types in, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Utils/Version.h"
#include "peers/StandInWorld.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <program folder>\n", argv[0]);
    return 2;
  }
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);  // before the servers' threads start

  const std::filesystem::path data = std::filesystem::path(argv[1]) / "data";
  std::filesystem::create_directories(data);
  peers::StandInWorld world(data.string(), kAppVersionNarrow);
  std::ofstream(data / "settings.ini", std::ios::binary) << world.SettingsIni();

  std::printf("settings: %s\n", (data / "settings.ini").c_str());
  std::printf("search keyword: %s\n", world.SearchKeyword().c_str());
  std::printf("share link: %s\nextraction code: %s\ncaptcha answer: %s\n", world.ShareLink().c_str(),
              world.ShareCode().c_str(), world.CaptchaAnswer().c_str());
  std::printf("tovi login: %s / %s\n", world.Tovi().account.c_str(), world.Tovi().password.c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&ends, &signal);
  return 0;
}
