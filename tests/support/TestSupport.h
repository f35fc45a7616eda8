// Test fixtures: a program folder of the test's own, and a UI thread the test drives.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A fresh temporary program folder with an empty data/ folder. The program folder override
// points at it for the life of the object; settings are reloaded from its settings.ini.
class TempProgramDir {
 public:
  TempProgramDir();
  ~TempProgramDir();
  const std::string& dir() const { return dir_; }        // with trailing '/'
  std::string dataDir() const { return dir_ + "data/"; }  // with trailing '/'
  // Writes data/settings.ini and reloads the settings.
  void WriteSettings(const std::string& iniText);

 private:
  std::string dir_;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);
// Creates or replaces a file with `content`; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& content);
// Concatenated text of every log file in `dir` (after LogFlush()).
std::string ReadLogs(const std::string& dir);
// The mount points of this process's view as /proc/self/mountinfo lists them (relative to its
// root, escapes undone), in its order.
std::vector<std::string> MountPoints();

// Relative paths a hostile peer may name a file by: climbing, absolute, NUL and control
// characters, doubled and mixed separators, 300-character Chinese names (900 UTF-8 bytes), deep
// trees, a dotted folder with an extension-less file. Whatever the download folder, no save path
// made from one may leave it.
std::vector<std::wstring> HostileRelativePaths();

// Stands in for the UI thread's timer: the notify center's scheduler records a due time and
// Pump() runs delivery passes on the calling thread as they come due.
class ManualUiLoop {
 public:
  ManualUiLoop();   // creates the notify center with this loop as its scheduler
  ~ManualUiLoop();  // deletes the center
  // Runs due passes until `done` returns true or `timeout` passes; returns done().
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs passes for `duration`.
  void PumpFor(std::chrono::milliseconds duration);
  int passes() const { return passes_; }

 private:
  void RunDue();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  std::chrono::steady_clock::time_point dueAt_;
  int passes_ = 0;
};

}  // namespace testsupport
