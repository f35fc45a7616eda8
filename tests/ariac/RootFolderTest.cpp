// A download into `/` for real, without touching the real root: the download child runs in a
// mount namespace of its own whose root is an overlay of this one, so what it makes at `/` lands
// in the overlay's upper folder, which the test looks at from outside.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>

#include "ariac/EngineFixture.h"

namespace {

constexpr int64_t MiB = 1 << 20;

bool Within(const std::string& path, const std::string& dir) {
  return dir == "/" || path == dir || path.rfind(dir + "/", 0) == 0;
}

// A path as the kernel sees it, without a trailing '/'.
std::string Real(const std::string& path) {
  std::string real = std::filesystem::weakly_canonical(path).string();
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  return real;
}

struct Mount {
  std::string source, target, type, data;
  unsigned long flags;
};

// What the child reports when a step before its exec fails.
struct Failure {
  int step;
  int err;
};

[[noreturn]] void Fail(int report, int step) {
  const Failure failure{step, errno};
  [[maybe_unused]] const ssize_t n = write(report, &failure, sizeof failure);
  _exit(126);
}

// Between fork and exec: system calls on what the parent prepared, nothing else (the test
// process has threads, and one may hold the allocator's lock).
[[noreturn]] void EnterAndExec(int report, const Mount* mounts, size_t count, const char* root, char* const* argv) {
  if (unshare(CLONE_NEWNS) != 0) Fail(report, -1);
  for (size_t i = 0; i < count; ++i) {
    const Mount& m = mounts[i];
    if (mount(m.source.empty() ? nullptr : m.source.c_str(), m.target.c_str(),
              m.type.empty() ? nullptr : m.type.c_str(), m.flags, m.data.empty() ? nullptr : m.data.c_str()) != 0)
      Fail(report, static_cast<int>(i));
  }
  if (chroot(root) != 0 || chdir("/") != 0) Fail(report, static_cast<int>(count));
  execve(argv[0], argv, environ);
  Fail(report, static_cast<int>(count) + 1);
}

// The mounts that give the child a root of its own at `overlay`/merged: an overlay of this root
// (read-only when asked) with the mounts it needs bound in, the folders in `used` among them.
// Empty, with `skip` set, where mounts made here could reach the outer namespace.
std::vector<Mount> RootMounts(const std::string& overlay, bool readOnly, const std::vector<std::string>& used,
                              std::string& skip) {
  const std::vector<std::string> points = testsupport::MountPoints();
  const bool rootListed = std::count(points.begin(), points.end(), "/") > 0;
  // New mounts must not reach the outer namespace: the mounts they go on are made private. In a
  // chroot whose root is no mount point, only the mounts below it can be named.
  if (!rootListed && std::none_of(points.begin(), points.end(), [&](auto& p) { return Within(overlay, p); })) {
    skip = "the mount holding " + overlay + " is not one this chroot can name, so it cannot be made private";
    return {};
  }
  std::vector<Mount> mounts;
  for (const std::string& p : points) {
    if (!rootListed || p == "/") mounts.push_back({"", p, "", "", MS_REC | MS_PRIVATE});
  }
  const std::string root = overlay + "/merged";
  mounts.push_back({"overlay", root, "overlay",
                    "lowerdir=/,upperdir=" + overlay + "/upper,workdir=" + overlay + "/work",
                    readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0});
  // The overlay shows the root file system alone: each other mount the child needs comes in
  // whole, the outermost below the root for each folder it uses.
  std::set<std::string> binds;
  for (const char* d : {"/proc", "/dev", "/sys", "/tmp"}) {
    if (std::filesystem::is_directory(d)) binds.insert(Real(d));
  }
  for (const std::string& u : used) {
    std::string outer;
    for (const std::string& p : points) {
      if (p != "/" && Within(u, p) && (outer.empty() || p.size() < outer.size())) outer = p;
    }
    if (!outer.empty()) binds.insert(outer);
  }
  std::string last;
  for (const std::string& b : binds) {
    if (!last.empty() && Within(b, last)) continue;
    mounts.push_back({b, root + b, "", "", MS_BIND | MS_REC});
    last = b;
  }
  return mounts;
}

class RootFolderTest : public EngineTest {
 protected:
  struct Run {
    std::string skip;  // why the run cannot be made here
    int status = -1;   // the child's wait status
  };

  // Runs the download child with `/` as its download folder in a root of its own.
  Run RunAtRoot(const std::string& path, int64_t size, bool readOnly) {
    Run run;
    const std::string program = Real(dir_.dir());
    const std::string overlay = program + "/ov";
    for (const char* d : {"/upper", "/work", "/merged"}) std::filesystem::create_directories(overlay + d);
    std::vector<Mount> mounts = RootMounts(
        overlay, readOnly, {program, Real(peers::GetTestCerts().dir), Real(VARNEL_DOWNLOAD_CHILD)}, run.skip);
    if (!run.skip.empty()) return run;
    const std::string root = overlay + "/merged";
    // The program folder itself, so its database and log are the real ones wherever it lies.
    mounts.push_back({program, root + program, "", "", MS_BIND});
    std::vector<std::string> args = {
        VARNEL_DOWNLOAD_CHILD, dir_.dir(), WideToUtf8(server_.WUrl("/")), "root1", "/", path, std::to_string(size)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child opens the database itself.
    WaitDb();
    DBHelper::Instance().Close();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {"no pipe: " + std::string(std::strerror(errno))};
    const pid_t pid = fork();
    if (pid == 0) EnterAndExec(report[1], mounts.data(), mounts.size(), root.c_str(), argv.data());
    close(report[1]);
    Failure failure{};
    ssize_t got = 0;
    do got = read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    EXPECT_GT(pid, 0);
    if (pid > 0) {
      // Each name the engine tries costs database syncs, slow on a busy disk.
      const auto deadline = std::chrono::steady_clock::now() + 3 * kSlowWait;
      while (waitpid(pid, &run.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &run.status, 0);
          ADD_FAILURE() << "the download child did not end";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    if (got == sizeof failure) run.skip = Refused(failure, mounts, root);
    return run;
  }

  // What a failure before the exec says: the reason to skip where the system refuses mounts
  // (no CAP_SYS_ADMIN, a locked-down container, no overlay in the kernel), else a test failure.
  static std::string Refused(const Failure& failure, const std::vector<Mount>& mounts, const std::string& root) {
    const int made = static_cast<int>(mounts.size());
    const Mount* m = failure.step >= 0 && failure.step < made ? &mounts[static_cast<size_t>(failure.step)] : nullptr;
    const std::string what = failure.step < 0       ? "unshare the mount namespace"
                             : m                    ? "mount " + m->source + " on " + m->target
                             : failure.step == made ? "chroot into " + root
                                                    : "exec the child";
    const std::string why = "cannot " + what + ": " + std::strerror(failure.err);
    if ((failure.step < made && failure.err == EPERM) || (m && m->type == "overlay" && failure.err == ENODEV))
      return why;
    ADD_FAILURE() << why;
    return "";
  }

  std::string Upper(const std::string& name = "") const { return Real(dir_.dir()) + "/ov/upper/" + name; }

  std::set<std::string> UpperNames() const {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(Upper())) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(RootFolderTest, DownloadsAFileAtTheRoot) {
  peers::FileHost host(server_, "/f/root", peers::MakeBlob(3 * MiB + 5));
  ServeListFor({&host}, 3 * MiB + 5, host.Crc(), 1);
  const Run run = RunAtRoot("x.bin", 3 * MiB + 5, false);
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;

  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n"
                                                                     << testsupport::ReadLogs(dir_.dataDir());
  // The finished file and nothing else: no temporary or scratch file is left at the root.
  EXPECT_EQ(UpperNames(), std::set<std::string>{"x.bin"});
  const std::string bytes = testsupport::ReadFile(Upper("x.bin"));
  EXPECT_EQ(bytes.size(), host.Data().size());
  EXPECT_TRUE(bytes == host.Data());
  std::vector<DownedItem> downed;
  DBHelper::Instance().GetDownedList(downed);
  ASSERT_EQ(downed.size(), 1u);
  EXPECT_EQ(downed[0].down_file, L"/x.bin");
}

TEST_F(RootFolderTest, ARootThatRefusesTheFileLogsWhy) {
  peers::FileHost host(server_, "/f/root", peers::MakeBlob(MiB));
  ServeListFor({&host}, MiB, host.Crc(), 1);
  const Run run = RunAtRoot("x.bin", MiB, true);
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;

  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_EQ(UpperNames(), std::set<std::string>{});
  // The real cause, not the "Success" of an errno nobody set.
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  const std::string cause = std::strerror(EROFS);
  // Naming the file that could not be made: the scratch file, which would get the name later.
  EXPECT_TRUE(std::regex_search(logs, std::regex("opentd error =/\\.T[a-p]{32}\\.tovi " + cause))) << logs;
  EXPECT_NE(logs.find("创建临时文件失败 " + cause), std::string::npos) << logs;
}

}  // namespace
