// The engine on real exFAT, FAT32 and NTFS disks, through the FUSE drivers Linux desktops mount
// them with, unmounted and mounted again between a pause and the resume: what RemovableDisk.h
// emulates, on the drivers themselves. Needs root, /dev/fuse and the drivers (scripts/deps.sh);
// skipped where any is missing or the system refuses the mount.
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"

namespace {

using peers::MakeBlob;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t MiB = 1 << 20;
// How long a mount or a driver's end may take on a busy machine.
constexpr std::chrono::seconds kDriverWait{60};

struct RealDisk {
  const char* name;
  std::vector<std::string> mkfs;    // program and options; the image follows
  std::vector<std::string> driver;  // program and options that keep it in the foreground; device and folder follow
  bool blockDevice;                 // the driver takes block devices only: the image goes through a loop device
  std::vector<std::string> fsck;    // program and options that check without mending; the image follows
};

void PrintTo(const RealDisk& disk, std::ostream* out) { *out << disk.name; }

const RealDisk kRealDisks[] = {
    // -d (FUSE's debug output) is the one way to keep exfat-fuse in the foreground.
    {"exFAT", {"mkfs.exfat"}, {"mount.exfat-fuse", "-d"}, true, {"fsck.exfat", "-n"}},
    // Without rw+ fusefat mounts read-only.
    {"FAT32", {"mkfs.vfat", "-F", "32"}, {"fusefat", "-f", "-o", "rw+"}, false, {"fsck.vfat", "-n"}},
    {"NTFS", {"mkfs.ntfs", "-F", "-f", "-q"}, {"ntfs-3g", "-o", "no_detach"}, false, {"ntfsfix", "-n"}},
};

// The program's full path, also where a user's PATH leaves out the sbin folders; "" when missing.
std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string Tail(const std::string& log) {
  const std::string text = testsupport::ReadFile(log);
  return text.size() > 2000 ? "..." + text.substr(text.size() - 2000) : text;
}

// Starts `argv` (a full path first) with its output going to `log`; -1 when it cannot. The child
// gets SIGTERM when the thread that started it ends (the test's main thread: the test process), so
// a driver never outlives a crashed test; on SIGTERM the drivers unmount themselves.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = getpid();
  const pid_t pid = in >= 0 && out >= 0 ? fork() : -1;
  if (pid == 0) {
    // Between fork and exec of a process with threads: system calls only.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // no socket or database of the test stays open in a driver
    execv(args[0], args.data());
    _exit(127);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return pid;
}

// Waits for child `pid` to end, through its pidfd where there is one; false after `timeout`.
bool WaitExit(pid_t pid, int pidfd, milliseconds timeout, int& status) {
  const auto until = steady_clock::now() + timeout;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return ended == pid;
    const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{pidfd, POLLIN, 0};
    poll(&wake, 1, static_cast<int>(pidfd >= 0 ? left.count() : std::min<int64_t>(left.count(), 10)));
  }
}

// Runs a program to its end; its exit status, or -1.
int RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = Spawn(argv, log);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether something is mounted at `folder` (an absolute path without a trailing '/').
bool IsMountPoint(const std::string& folder) {
  const std::vector<std::string> points = testsupport::MountPoints();
  return std::find(points.begin(), points.end(), folder) != points.end();
}

// The image as a block device that goes away by itself at its last close. The descriptor, or
// -errno.
int AttachLoop(const std::string& image, std::string& device) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -errno;
  const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
  int result = backing < 0 ? -errno : -EBUSY;
  // Another process may take the free device first.
  for (int attempt = 0; backing >= 0 && result == -EBUSY && attempt < 20; ++attempt) {
    const int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      result = -errno;
      break;
    }
    device = "/dev/loop" + std::to_string(n);
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      result = -errno;
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    result = ioctl(fd, LOOP_CONFIGURE, &config) == 0 ? fd : -errno;
    if (result < 0) close(fd);
  }
  if (backing >= 0) close(backing);
  close(control);
  return result;
}

// A disk image mounted at a folder by its FUSE driver, which runs in the foreground as a child of
// this process: unmounting waits until the driver has written everything back and ended, so the
// next mount never meets a driver still writing the same image.
class FuseMount {
 public:
  FuseMount(const RealDisk& disk, const std::string& image, std::string folder, std::string log)
      : folder_(std::move(folder)), log_(std::move(log)) {
    error_ = Mount(disk, image);
  }
  ~FuseMount() { Unmount(); }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // "" once mounted, else why not.
  const std::string& error() const { return error_; }
  // The system does not let this process mount (no privileges, no loop devices).
  bool refused() const { return refused_; }
  // What the driver was given: the image, or the loop device it goes through.
  const std::string& device() const { return device_; }

  // Unmounts and waits for the driver to end; "" when both went well.
  std::string Unmount() {
    std::string error;
    if (!IsMountPoint(folder_)) {
      if (pid_ > 0) kill(pid_, SIGTERM);  // it never mounted
    } else if (umount2(folder_.c_str(), 0) != 0) {
      error = std::string("umount: ") + std::strerror(errno);
      // A file still open there would keep the driver serving it.
      umount2(folder_.c_str(), MNT_DETACH);
      if (pid_ > 0) kill(pid_, SIGTERM);
    }
    int status = 0;
    if (pid_ > 0 && !WaitExit(pid_, pidfd_, kDriverWait, status)) {
      error += " the driver did not end after the unmount";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    // A driver that died leaves its mount behind.
    if (IsMountPoint(folder_)) umount2(folder_.c_str(), MNT_DETACH);
    return error.empty() ? "" : error + "\n" + Tail(log_);
  }

 private:
  std::string Mount(const RealDisk& disk, const std::string& image) {
    std::string& device = device_;
    device = image;
    int loop = -1;
    if (disk.blockDevice) {
      loop = AttachLoop(image, device);
      if (loop < 0) {
        refused_ = loop == -EPERM || loop == -EACCES || loop == -ENOENT;
        return std::string("no loop device for the image: ") + std::strerror(-loop);
      }
    }
    std::vector<std::string> argv = disk.driver;
    argv[0] = FindProgram(argv[0]);
    argv.push_back(device);
    argv.push_back(folder_);
    // Opened before the driver starts: poll() reports every mount table change after the open.
    const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    pid_ = Spawn(argv, log_);
    pidfd_ = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
    std::string error = pid_ > 0 ? WaitMounted(table) : "cannot start " + argv[0];
    if (table >= 0) close(table);
    // The driver and the mount hold the loop device now.
    if (loop >= 0) close(loop);
    return error;
  }

  std::string WaitMounted(int table) {
    const auto until = steady_clock::now() + kDriverWait;
    for (;;) {
      if (IsMountPoint(folder_)) return "";
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string said = Tail(log_);
        refused_ = said.find(std::strerror(EPERM)) != std::string::npos ||
                   said.find(std::strerror(EACCES)) != std::string::npos;
        const std::string how = WIFEXITED(status) ? "with exit status " + std::to_string(WEXITSTATUS(status))
                                                  : "by signal " + std::to_string(WTERMSIG(status));
        return "the driver ended " + how + " without mounting:\n" + said;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
      if (left.count() <= 0) return "the disk was not mounted in time:\n" + Tail(log_);
      pollfd wake[] = {{table, POLLPRI, 0}, {pidfd_, POLLIN, 0}};
      poll(wake, 2, static_cast<int>(pidfd_ >= 0 ? left.count() : std::min<int64_t>(left.count(), 10)));
    }
  }

  std::string folder_;
  std::string log_;
  std::string error_;
  std::string device_;
  bool refused_ = false;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Where the disk images live: in memory where /dev/shm is a tmpfs, so that the drivers' syncs do
// not wait for the machine's own disk (seconds each on a busy one); else in `fallback`.
class ImageFolder {
 public:
  explicit ImageFolder(const std::string& fallback) : dir_(fallback) {
    struct statfs fs {};
    std::string made = "/dev/shm/varnel-disk-XXXXXX";
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && mkdtemp(made.data())) dir_ = made + "/";
    owned_ = dir_ != fallback;
  }
  ~ImageFolder() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }
  ImageFolder(const ImageFolder&) = delete;
  ImageFolder& operator=(const ImageFolder&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool owned_ = false;
};

// Why disk `disk` cannot be tried here, "" when it can.
std::string Unavailable(const RealDisk& disk) {
  if (geteuid() != 0) return "mounting disk images takes root";
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
  close(fuse);
  for (const std::string& program : {disk.mkfs[0], disk.driver[0]})
    if (FindProgram(program).empty()) return program + " is not installed (scripts/deps.sh)";
  if (disk.blockDevice && access("/dev/loop-control", F_OK) != 0) return "no loop devices here";
  return "";
}

// The download folder is a fresh disk of the parameter's kind; a download of 4 MiB in 1 MiB parts
// is served for "f/movie.bin" on it. The file check is on.
class RealDiskTest : public EngineTest, public ::testing::WithParamInterface<RealDisk> {
 protected:
  static constexpr int64_t kSize = 4 * MiB;
  inline static const std::wstring kId = L"disk1";

  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    if (const std::string why = Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    image_ = images_.dir() + "disk.img";
    std::ofstream(image_, std::ios::binary).close();
    std::filesystem::resize_file(image_, 64 * MiB);
    std::vector<std::string> mkfs = GetParam().mkfs;
    mkfs[0] = FindProgram(mkfs[0]);
    mkfs.push_back(image_);
    ASSERT_EQ(RunToEnd(mkfs, dir_.dir() + "mkfs.log"), 0) << Tail(dir_.dir() + "mkfs.log");
    folder_ = std::filesystem::canonical(downDir_).string();
    Mount();
    if (disk_->refused()) GTEST_SKIP() << "the system refuses the mount: " << disk_->error();
    ASSERT_EQ(disk_->error(), "");
    ServeListFor({&host_}, kSize, host_.Crc(), 1);
  }
  void TearDown() override {
    if (disk_) {
      EXPECT_EQ(disk_->Unmount(), "");
    }
    disk_.reset();
    EngineTest::TearDown();
  }

  // Unplugged and plugged in again (exFAT and FAT number every file anew then).
  void Remount() {
    ASSERT_EQ(disk_->Unmount(), "");
    Mount();
    ASSERT_EQ(disk_->error(), "");
  }

  // Unplugged, checked by the file system's own checker, plugged in again.
  void CheckDisk() {
    ASSERT_EQ(disk_->Unmount(), "");
    std::vector<std::string> fsck = GetParam().fsck;
    fsck[0] = FindProgram(fsck[0]);
    fsck.push_back(image_);
    EXPECT_EQ(RunToEnd(fsck, dir_.dir() + "fsck.log"), 0) << Tail(dir_.dir() + "fsck.log");
    Mount();
    ASSERT_EQ(disk_->error(), "");
  }

  DowningItem Movie() { return Row(L"f/movie.bin", kSize, kId); }
  // Pauses the download with `parts` recorded (indexes from 1; `bits` is the map that must be
  // saved), then unplugs the disk and plugs it in again. The temporary file, "" when that failed.
  std::string PausedAndRemounted(std::initializer_list<int> parts, const std::wstring& bits) {
    auto paused = Partial(Movie(), host_, host_.Crc(), parts);
    EXPECT_EQ(SavedBits(paused->file->progress_key), bits);
    if (!HasFailure()) Remount();
    return HasFailure() ? "" : WideToUtf8(paused->file->temp_path);
  }
  bool NoMapLeft() { return DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(kId)).empty(); }

  peers::FileHost host_{server_, "/f/movie", MakeBlob(kSize, 61)};

 private:
  void Mount() {
    disk_.reset();
    disk_.emplace(GetParam(), image_, folder_, dir_.dir() + "driver" + std::to_string(++mounts_) + ".log");
  }

  ImageFolder images_{dir_.dir()};
  std::string image_;
  std::string folder_;
  int mounts_ = 0;
  std::optional<FuseMount> disk_;  // goes before the image does
};

// Paused, the disk unplugged and plugged in again, started again: the download goes on in its
// own file with the parts it had, and leaves nothing behind.
TEST_P(RealDiskTest, APausedDownloadResumesItsOwnFileAfterARemount) {
  ASSERT_NE(PausedAndRemounted({1, 3}, L"001010"), "");
  host_.ClearHits();
  RunFlow(Movie());
  EXPECT_EQ(LastLine(), kId + L",downed,已完成,0,0,00:00:00");
  EXPECT_EQ(PartStarts(host_), (std::set<int64_t>{MiB, 3 * MiB}));
  EXPECT_TRUE(testsupport::ReadFile(Path("f/movie.bin")) == host_.Data());
  EXPECT_EQ(FilesIn(Path("f")), (std::set<std::string>{"movie.bin"}));
  EXPECT_TRUE(NoMapLeft());
}

// While the disk was away the temporary file was deleted and another download's file of the same
// length took its name, maybe with the number the old file had: it is never written, cut, renamed
// or deleted, and the download starts afresh beside it.
TEST_P(RealDiskTest, AFileThatTookTheTemporaryNameIsNeverTaken) {
  const std::string temp = PausedAndRemounted({1}, L"001000");
  ASSERT_NE(temp, "");
  ASSERT_TRUE(std::filesystem::remove(temp));
  const std::string foreign = *MakeBlob(kSize, 62) + ClaimTrailer(NewClaimToken(), kSize);
  ASSERT_TRUE(testsupport::WriteFile(temp, foreign));
  host_.ClearHits();
  RunFlow(Movie());
  EXPECT_EQ(LastLine(), kId + L",downed,已完成,0,0,00:00:00");
  EXPECT_EQ(PartStarts(host_).size(), 4u);
  EXPECT_TRUE(testsupport::ReadFile(Path("f/movie.bin")) == host_.Data());
  EXPECT_TRUE(testsupport::ReadFile(temp) == foreign);
  EXPECT_EQ(FilesIn(Path("f")), (std::set<std::string>{"movie.bin", "movie.bin.tovi"}));
  EXPECT_TRUE(NoMapLeft());
}

// The user copied the paused temporary file to the final name and the disk came back: the copy
// stays as it is, and the download goes on in its own file and ends under the next name.
TEST_P(RealDiskTest, ACopyOfAPausedTemporaryFileStaysTheUsers) {
  const std::string temp = PausedAndRemounted({1, 3}, L"001010");
  ASSERT_NE(temp, "");
  const std::string copy = Path("f/movie.bin");
  ASSERT_TRUE(testsupport::WriteFile(copy, testsupport::ReadFile(temp)));
  const std::string users = testsupport::ReadFile(copy);
  host_.ClearHits();
  RunFlow(Movie());
  EXPECT_EQ(LastLine(), kId + L",downed,已完成,0,0,00:00:00");
  EXPECT_EQ(PartStarts(host_), (std::set<int64_t>{MiB, 3 * MiB}));
  EXPECT_TRUE(NoMapLeft());
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_TRUE(testsupport::ReadFile(copy) == users);
  EXPECT_TRUE(testsupport::ReadFile(Path("f/movie_c1.bin")) == host_.Data());
  EXPECT_EQ(FilesIn(Path("f")), (std::set<std::string>{"movie.bin", "movie_c1.bin"}));
}

// A row deleted after a replug takes its temporary file, its map and the folder it made, and
// nothing else.
TEST_P(RealDiskTest, DeletingARowAfterARemountDeletesItsOwnFile) {
  ASSERT_TRUE(testsupport::WriteFile(Path("keep.txt"), "mine"));
  const std::string temp = PausedAndRemounted({2}, L"000100");
  ASSERT_NE(temp, "");
  DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), Movie().path, kId);
  WaitDb();
  EXPECT_FALSE(Exists(temp));
  EXPECT_FALSE(Exists(Path("f")));
  EXPECT_EQ(FilesIn(downDir_), (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(testsupport::ReadFile(Path("keep.txt")), "mine");
  EXPECT_TRUE(NoMapLeft());
}

// The user copied the running download's temporary file to the final name; the finish renamed the
// file to the next name and the program ended before the cut. After a replug the next start
// finishes the recorded file without fetching a part, and the copy stays as it is (with the file
// check off nothing but the record tells the two apart).
TEST_P(RealDiskTest, AFinishCutShortIsCompletedAndTheUsersCopyStays) {
  FileCheck check(false);
  const std::string temp = PausedAndRemounted({1, 3}, L"001010");
  ASSERT_NE(temp, "");
  const std::string copy = Path("f/movie.bin");
  ASSERT_TRUE(testsupport::WriteFile(copy, testsupport::ReadFile(temp)));
  const std::string users = testsupport::ReadFile(copy);
  {
    enginetest::CutFails<FileIo> disk;
    enginetest::Installed installed(disk);
    RunFlow(Movie());
  }
  ASSERT_EQ(LastLine(), kId + L",error,保存文件失败,0,0,00:00:00");
  ASSERT_NO_FATAL_FAILURE(Remount());
  host_.ClearHits();
  RunFlow(Movie());
  EXPECT_EQ(LastLine(), kId + L",downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(PartStarts(host_).empty());
  EXPECT_TRUE(NoMapLeft());
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_TRUE(testsupport::ReadFile(copy) == users);
  EXPECT_TRUE(testsupport::ReadFile(Path("f/movie_c1.bin")) == host_.Data());
  EXPECT_EQ(FilesIn(Path("f")), (std::set<std::string>{"movie.bin", "movie_c1.bin"}));
}

// Sixteen transfers of 1 MiB parts at once, and five of 20 MiB, as real downloads make them: the
// file is whole and the disk sound after each (on FAT32 through fusefat the writes go through
// descriptors of their own, opened once the file has its length).
TEST_P(RealDiskTest, ManyTransfersLeaveAWholeFileAndASoundDisk) {
  const int64_t size = 24 * MiB + 5;
  for (const int partMib : {1, 20}) {
    SCOPED_TRACE(partMib);
    const std::string name = "many" + std::to_string(partMib);
    peers::FileHost host(server_, "/f/" + name, MakeBlob(size, 63));
    ServeListFor({&host}, size, host.Crc(), partMib);
    RunFlow(Row(Utf8ToWide(name + "/m.bin"), size, Utf8ToWide(name)));
    EXPECT_EQ(LastLine(), Utf8ToWide(name) + L",downed,已完成,0,0,00:00:00");
    ASSERT_NO_FATAL_FAILURE(CheckDisk());
    EXPECT_TRUE(testsupport::ReadFile(Path(name + "/m.bin")) == host.Data());
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"m.bin"}));
  }
}

// A download from start to end: made at its scratch name, named without RENAME_NOREPLACE (by a
// second name on NTFS, by a look and a plain rename where there are no links), twice, and its
// token cut off by a shrinking ftruncate. What the next mount finds is the file alone.
TEST_P(RealDiskTest, AWholeDownloadEndsUnderItsFinalName) {
  RunFlow(Movie());
  EXPECT_EQ(LastLine(), kId + L",downed,已完成,0,0,00:00:00");
  EXPECT_EQ(PartStarts(host_).size(), 4u);
  EXPECT_TRUE(NoMapLeft());
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_TRUE(testsupport::ReadFile(Path("f/movie.bin")) == host_.Data());
  EXPECT_EQ(FilesIn(Path("f")), (std::set<std::string>{"movie.bin"}));
}

// A Chinese name, as most shared files have. fusefat takes no name that is not ASCII, and loses a
// file whose rename it refuses without freeing its room: there the download ends at once, before
// any room is reserved, and the disk stays sound. The other drivers take the name.
TEST_P(RealDiskTest, ANameTheDiskRefusesEndsTheDownloadBeforeAnythingIsReserved) {
  const bool refused = std::string(GetParam().name) == "FAT32";
  RunFlow(Row(L"f/海洋.bin", kSize, kId));
  EXPECT_EQ(LastLine(), kId + (refused ? L",error,创建临时文件失败,0,0,00:00:00" : L",downed,已完成,0,0,00:00:00"));
  EXPECT_TRUE(NoMapLeft());
  ASSERT_NO_FATAL_FAILURE(CheckDisk());
  if (refused) {
    EXPECT_TRUE(host_.Hits().empty());
    EXPECT_TRUE(FilesIn(Path("f")).empty());
  } else {
    EXPECT_TRUE(testsupport::ReadFile(Path("f/海洋.bin")) == host_.Data());
    EXPECT_EQ(FilesIn(Path("f")), (std::set<std::string>{"海洋.bin"}));
  }
}

// The block-I/O cgroup's limit on the writes to a device (cgroup v1), until destroyed. A group's
// rule holds that group's own writers only: it is set in the root group (the kernel's write-back
// threads) and in this process's (its children, a FUSE driver among them).
class WriteThrottle {
 public:
  WriteThrottle(const std::string& device, int64_t bytesPerSecond) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      error_ = device + " is no block device";
      return;
    }
    rule_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::vector<std::string> groups = {kRoot};
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
      const size_t at = line.find(":blkio:");
      if (at != std::string::npos && line.substr(at + 7) != "/") groups.push_back(kRoot + line.substr(at + 7));
    }
    for (const std::string& group : groups) {
      const std::string file = group + "/blkio.throttle.write_bps_device";
      if (access(file.c_str(), W_OK) != 0) {
        error_ = "no block-I/O cgroup controller to throttle with (" + file + ")";
        return;
      }
      std::ofstream(file) << rule_ << ' ' << bytesPerSecond << '\n';
      files_.push_back(file);
      if (testsupport::ReadFile(file).find(rule_ + " " + std::to_string(bytesPerSecond)) == std::string::npos) {
        error_ = "the throttle was not taken: " + file;
        return;
      }
    }
  }
  ~WriteThrottle() {
    for (const std::string& file : files_) std::ofstream(file) << rule_ << " 0\n";
  }
  WriteThrottle(const WriteThrottle&) = delete;
  WriteThrottle& operator=(const WriteThrottle&) = delete;
  // "" once every writer of the device is held to the rate.
  const std::string& error() const { return error_; }

 private:
  inline static const std::string kRoot = "/sys/fs/cgroup/blkio";
  std::string rule_;
  std::vector<std::string> files_;
  std::string error_;
};

// exFAT through exfat-fuse on a loop device whose writes are held to 8 MB/s, as on a USB 2 stick.
// The driver writes to the device through the device's page cache: what a download hands it waits
// there, out of sight of the file's own write-back, and only the file's sync (which flushes the
// whole device) takes it to the disk. A pause once the file's room is written (as zeros, through
// the driver) and one 48 MiB into the transfers each end within about a second (with all that the
// driver was handed waiting for the disk they took about 4 s); and the parts the map names then
// are on the disk: an image taken at once (what the loop device has written) holds them.
class ThrottledStickTest : public EngineTest {
 protected:
  static constexpr int64_t kRate = 8 << 20;

  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    if (const std::string why = Unavailable(kExfat); !why.empty()) GTEST_SKIP() << why;
    if (access("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device", W_OK) != 0)
      GTEST_SKIP() << "no block-I/O cgroup controller to throttle with";
    image_ = images_.dir() + "stick.img";
    ASSERT_EQ(MakeImage(image_), "");
    disk_.emplace(kExfat, image_, std::filesystem::canonical(downDir_).string(), dir_.dir() + "driver.log");
    if (disk_->refused()) GTEST_SKIP() << "the system refuses the mount: " << disk_->error();
    ASSERT_EQ(disk_->error(), "");
    throttle_.emplace(disk_->device(), kRate);
    if (!throttle_->error().empty()) GTEST_SKIP() << throttle_->error();
  }
  void TearDown() override {
    throttle_.reset();  // what is left then goes at once
    if (disk_) {
      EXPECT_EQ(disk_->Unmount(), "");
    }
    disk_.reset();
    EngineTest::TearDown();
  }

  std::string MakeImage(const std::string& image) {
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 256 * MiB);
    std::vector<std::string> mkfs = kExfat.mkfs;
    mkfs[0] = FindProgram(mkfs[0]);
    mkfs.push_back(image);
    return RunToEnd(mkfs, dir_.dir() + "mkfs.log") == 0 ? "" : Tail(dir_.dir() + "mkfs.log");
  }

  inline static const RealDisk& kExfat = kRealDisks[0];
  ImageFolder images_{dir_.dir()};
  std::string image_;
  std::optional<FuseMount> disk_;
  std::optional<WriteThrottle> throttle_;
};

TEST_F(ThrottledStickTest, APauseEndsWithinASecondAndLeavesAMapOfPartsOnTheDisk) {
  // The writes the download makes: its room's growth, and its parts' bytes.
  struct Counting : FileIo {
    explicit Counting(int64_t s) : size(s) {}
    ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
      const ssize_t n = FileIo::Pwrite(fd, bytes, count, offset);
      if (n > 0 && offset < size) parts += n;
      return n;
    }
    bool Truncate(int fd, int64_t length) override {
      const bool ok = FileIo::Truncate(fd, length);
      if (ok && length <= size) room = std::max<int64_t>(room, length);
      return ok;
    }
    const int64_t size;
    std::atomic<int64_t> room{0}, parts{0};
  };
  struct Case {
    const char* when;
    int64_t size;
    bool room;  // stopped once the room is all reserved, else once 48 MiB of parts are written
  };
  for (const Case& c :
       {Case{"once its room is written", 32 * MiB, true}, Case{"during the transfers", 96 * MiB, false}}) {
    SCOPED_TRACE(c.when);
    const std::string name = c.room ? "room" : "parts";
    const std::wstring id = Utf8ToWide(name);
    peers::FileHost host(server_, "/f/" + name, MakeBlob(c.size, 64));
    ServeListFor({&host}, c.size, host.Crc(), 4);
    Counting disk(c.size);
    enginetest::Installed installed(disk);
    DownloadManager manager;
    ASSERT_TRUE(manager.Start(Row(Utf8ToWide(name + "/f.bin"), c.size, id)));
    const auto due = [&] { return c.room ? disk.room >= c.size : disk.parts >= 48 * MiB; };
    ASSERT_TRUE(ui_.PumpUntil(due, kSlowWait))
        << "waited for " << (c.room ? "all the room" : "48 MiB of parts") << ", saw " << disk.room / MiB
        << " MiB of room and " << disk.parts / MiB << " MiB of parts written";
    const auto asked = steady_clock::now();
    manager.Stop(id);
    EXPECT_TRUE(ui_.PumpUntil([&] { return LastLine().find(id + L",stop,") == 0; }, kSlowWait)) << LastLine();
    const double took = std::chrono::duration<double>(steady_clock::now() - asked).count();
    // What the disk holds at the end of the pause, before anything else reaches it.
    const std::string shot = image_ + ".shot";
    std::filesystem::copy_file(image_, shot, std::filesystem::copy_options::overwrite_existing);
    std::printf("[ figure   ] a pause %s took %.2f s (%lld MiB of parts written)\n", c.when, took,
                static_cast<long long>(disk.parts / MiB));
    EXPECT_LE(took, 2.5);
    EXPECT_TRUE(manager.StopAllAndWait(kSlowWait));
    Deliver();
    EXPECT_EQ(LastLine(), id + L",stop,已暂停,0,0,00:00:00");
    if (c.room) continue;
    const std::vector<std::string> keys = DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id));
    ASSERT_EQ(keys.size(), 1u);
    const std::wstring bits = SavedBits(keys[0]);
    ASSERT_NE(bits.find(L'1', 2), std::wstring::npos) << "no part named: " << WideToUtf8(bits);
    const std::string shotFolder = dir_.dir() + "shot";
    std::filesystem::create_directories(shotFolder);
    FuseMount taken(kExfat, shot, shotFolder, dir_.dir() + "shot.log");
    ASSERT_EQ(taken.error(), "");
    const std::string onDisk = testsupport::ReadFile(shotFolder + "/" + name + "/f.bin.tovi");
    ASSERT_GE(static_cast<int64_t>(onDisk.size()), c.size);
    for (size_t k = 2; k < bits.size(); ++k) {
      if (bits[k] != L'1') continue;
      const size_t begin = (k - 2) * 4 * MiB;
      EXPECT_TRUE(onDisk.compare(begin, 4 * MiB, host.Data(), begin, 4 * MiB) == 0)
          << "part " << k - 1 << " is named but not on the disk";
    }
    EXPECT_EQ(taken.Unmount(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Fuse, RealDiskTest, ::testing::ValuesIn(kRealDisks),
                         [](const ::testing::TestParamInfo<RealDisk>& info) { return std::string(info.param.name); });

}  // namespace
