/*
 * Finds the folder of the executable on first use and keeps it under a mutex for later calls.
 */
#include "platform/ProgramDir.h"

#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

std::mutex g_mutex;
// Empty means not resolved yet, so an override of "" makes the next call read the link again.
std::string g_dir;

std::string ReadExeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, n);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace

std::string ProgramDir() {
  std::lock_guard lock(g_mutex);
  if (g_dir.empty()) g_dir = ReadExeDir();
  return g_dir;
}

void SetProgramDirForTesting(const std::string& dir) {
  std::lock_guard lock(g_mutex);
  g_dir = dir;
  if (!g_dir.empty() && g_dir.back() != '/') g_dir.push_back('/');
}

}  // namespace platform
