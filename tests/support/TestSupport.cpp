/*
 * Backs the tests with a throwaway program folder, whole-file helpers, awkward sample paths and a
 * hand-driven delivery loop. A global gtest environment stops the three pools once the tests are
 * over. In ManualUiLoop the scheduler callback only notes a due time under the mutex, and the
 * thread that pumps does the delivery itself, so callbacks run where the test can wait for them.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Utils/EventUI.h"
#include "Utils/Settings.h"
#include "Utils/ThreadPool.h"
#include "platform/ProgramDir.h"

namespace testsupport {
namespace {

// As in the program's shut-down, the pools stop before exit: their last tasks then run while the
// libraries they use are still set up (OpenSSL cleans up at exit, before the pools' destructors
// would stop them, and a worker's thread state would be left behind).
class StopPoolsBeforeExit : public ::testing::Environment {
 public:
  void TearDown() override {
    g_dbPool.Stop();
    g_workPool.Stop();
    g_auxPool.Stop();
  }
};
// The pointer exists only so that registration runs during static initialization, before the tests
// start. gtest owns the environment and deletes it.
[[maybe_unused]] const ::testing::Environment* const kStopPools =
    ::testing::AddGlobalTestEnvironment(new StopPoolsBeforeExit);

}  // namespace

TempProgramDir::TempProgramDir() {
  // mkdtemp replaces the X's in place, so it needs this writable buffer, and `made` points into
  // it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  dir_ = std::string(made) + "/";
  std::filesystem::create_directories(dir_ + "data");
  // The override must come before the reload, which would otherwise read the settings of another
  // folder.
  platform::SetProgramDirForTesting(dir_);
  ReloadSettings();
}

TempProgramDir::~TempProgramDir() {
  // With an error_code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TempProgramDir::WriteSettings(const std::string& iniText) {
  // The temporary stream is closed at the end of this statement, so the reload sees the complete
  // text.
  std::ofstream(dataDir() + "settings.ini", std::ios::binary) << iniText;
  ReloadSettings();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here brings a late write error, such as a full disk, into the result; a failed open
  // gives false too.
  return static_cast<bool>(out.flush());
}

std::vector<std::wstring> HostileRelativePaths() {
  std::wstring longChinese(300, L'汉');
  std::wstring deep;
  // 40 folders of 200 characters and a slash make 8040 characters, past Linux's PATH_MAX of 4096,
  // though each name alone is short enough.
  for (int i = 0; i < 40; ++i) deep += std::wstring(200, L'd') + L"/";
  // The length 12 in the seventh entry keeps what follows the embedded NUL; without it the string
  // would end after "a".
  return {
      L"..",
      L"../../etc/x",
      L"/etc/passwd",
      L"a/../../b",
      L"..\\..\\b",
      L"./././f",
      std::wstring(L"a\0b/c\x01\x1f\x7f.txt", 12),
      L"\n/\t",
      L"..../f",
      L"//a\\\\b//",
      L"dir.v1/readme",
      L"x:\"*?<>|.txt",
      longChinese + L".mp4",
      longChinese,
      longChinese + L"/" + longChinese + L"/x",
      std::wstring(400, L'a') + L".extension/" + std::wstring(400, L'b'),
      deep + L"file.txt",
  };
}

std::string ReadLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".log") all += ReadFile(e.path().string());
  return all;
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field, at;
    // The mount point is the fifth field: "25 1 8:2 / /home rw" leaves /home in `at`.
    for (int i = 0; i < 5 && fields >> field; ++i) at = field;
    // Spaces and the like are written as \ooo.
    std::string point;
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i] == '\\' && i + 3 < at.size()) {
        // Three octal digits make one byte: \040 is 32, a space. The loop's own step then passes
        // the last digit.
        point += static_cast<char>(std::stoi(at.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += at[i];
      }
    }
    points.push_back(point);
  }
  return points;
}

ManualUiLoop::ManualUiLoop() {
  CreateNotifyCenter([this](int delayMs) {
    std::lock_guard lock(mutex_);
    // While a pass is pending, further requests join it and leave its due time alone.
    if (!due_) {
      due_ = true;
      dueAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    }
    wake_.notify_all();
  });
}

ManualUiLoop::~ManualUiLoop() { DeleteNotifyCenter(); }

// Takes one step: a short wait, a wait for the due time, or one delivery. A wait returns without
// delivering, so the caller can check its condition again and an early wake-up does no harm.
void ManualUiLoop::RunDue() {
  {
    std::unique_lock lock(mutex_);
    if (!due_) {
      wake_.wait_for(lock, std::chrono::milliseconds(5));
      return;
    }
    if (std::chrono::steady_clock::now() < dueAt_) {
      wake_.wait_until(lock, dueAt_);
      return;
    }
    // Cleared before delivery, which runs without the lock, so a request made meanwhile can take
    // the mutex and arm the next pass.
    due_ = false;
  }
  ++passes_;
  NotifyCenterDeliver();
}

bool ManualUiLoop::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition gets a last look, as it may have come true since the loop tested it.
    if (std::chrono::steady_clock::now() >= end) return done();
    RunDue();
  }
  return true;
}

void ManualUiLoop::PumpFor(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) RunDue();
}

}  // namespace testsupport
