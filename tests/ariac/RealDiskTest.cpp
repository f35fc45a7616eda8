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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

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
  // The kernel names the connection the driver's /dev/fuse descriptor serves (newer kernels do).
  bool TellsItsConnection() const {
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd/";
    for (const auto& fd :
         std::filesystem::directory_iterator(fds, std::filesystem::directory_options::skip_permission_denied)) {
      std::error_code error;
      if (std::filesystem::read_symlink(fd.path(), error) != "/dev/fuse") continue;
      const std::string info = "/proc/" + std::to_string(pid_) + "/fdinfo/" + fd.path().filename().string();
      if (FuseConnectionIn(testsupport::ReadFile(info)) >= 0) return true;
    }
    return false;
  }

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

// Deleted rows take the folders their files emptied with them, also through a FUSE driver that still
// holds a file the deletion has just closed (it is told of the close after close returns).
TEST_P(RealDiskTest, DeletedRowsLeaveNoFolderBehind) {
  peers::FileHost small(server_, "/f/small", MakeBlob(MiB + 1, 62));
  for (int i = 0; i < 6; ++i) {
    const std::wstring id = L"row" + std::to_wstring(i);
    const DowningItem row = Row(L"r" + std::to_wstring(i) + L"/s.bin", MiB + 1, id);
    Partial(row, small, small.Crc(), {1});
    ASSERT_TRUE(Exists(Path("r" + std::to_string(i))));
    DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), row.path, id);
    EXPECT_FALSE(Exists(Path("r" + std::to_string(i)))) << i;
  }
  WaitDb();
  EXPECT_EQ(FilesIn(downDir_), std::set<std::string>{});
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

// Where the block-I/O cgroup (v1) takes write throttles of the root group.
constexpr char kThrottle[] = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

// Another disk that writes back slowly: an ext4 image on a loop device whose writes the root
// block-I/O cgroup holds to `bytesPerSecond`, mounted at `folder`, with `unwritten` bytes written
// into a file there and not yet on it, as on a stick a user just copied to. The throttle, the mount
// and the loop device go with it, and also when the test process dies: a child of the test's main
// thread undoes them then.
class ThrottledDisk {
 public:
  ThrottledDisk(const std::string& image, std::string folder, int64_t bytesPerSecond, int64_t unwritten)
      : folder_(std::move(folder)) {
    error_ = Make(image, bytesPerSecond, unwritten);
  }
  ~ThrottledDisk() {
    Unthrottle();
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    if (loop_ >= 0) close(loop_);
    if (watchdog_ > 0) {
      kill(watchdog_, SIGTERM);
      int status = 0;
      waitpid(watchdog_, &status, 0);
    }
  }
  ThrottledDisk(const ThrottledDisk&) = delete;
  ThrottledDisk& operator=(const ThrottledDisk&) = delete;

  // "" once made, else why not.
  const std::string& error() const { return error_; }
  // What the device has written since the throttle was set.
  int64_t Written() const { return SectorsWritten() * 512 - writtenBefore_; }
  void Unthrottle() {
    if (throttled_) std::ofstream(kThrottle) << majmin_ << " 0\n";
    throttled_ = false;
  }

 private:
  std::string Make(const std::string& image, int64_t bytesPerSecond, int64_t unwritten) {
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 64 * MiB);
    std::string device;
    loop_ = AttachLoop(image, device);
    if (loop_ < 0) return std::string("no loop device: ") + std::strerror(-loop_);
    device_ = device.substr(device.rfind('/') + 1);
    if (RunToEnd({FindProgram("mkfs.ext4"), "-q", "-F", device}, image + ".mkfs.log") != 0)
      return "mkfs.ext4: " + Tail(image + ".mkfs.log");
    std::filesystem::create_directories(folder_);
    if (mount(device.c_str(), folder_.c_str(), "ext4", 0, nullptr) != 0)
      return std::string("mount: ") + std::strerror(errno);
    mounted_ = true;
    sync();  // the new file system's own writes go before the throttle
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) return std::string("stat: ") + std::strerror(errno);
    majmin_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // Undoes the throttle and the mount should this process end without its destructors.
    watchdog_ = Spawn({"/bin/sh", "-c",
                       "trap 'echo \"$0 0\" > \"$1\"; umount -l \"$2\"; exit 0' TERM; "
                       "while :; do sleep 1; done",
                       majmin_, kThrottle, folder_},
                      image + ".watchdog.log");
    if (watchdog_ <= 0) return "cannot start the watchdog";
    std::ofstream(kThrottle) << majmin_ << " " << bytesPerSecond << "\n";
    throttled_ = true;
    writtenBefore_ = SectorsWritten() * 512;
    const int fd = open((folder_ + "/copied.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::shared_ptr<const std::string> bytes = MakeBlob(static_cast<size_t>(unwritten), 64);
    const bool written = fd >= 0 && write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
    if (fd >= 0) close(fd);
    return written ? "" : std::string("write: ") + std::strerror(errno);
  }
  int64_t SectorsWritten() const {
    // /sys/block/<dev>/stat: reads (4 fields), then writes, merges, sectors written.
    std::istringstream stat(testsupport::ReadFile("/sys/block/" + device_ + "/stat"));
    int64_t field[7] = {};
    for (int64_t& f : field) stat >> f;
    return field[6];
  }

  std::string folder_, device_, majmin_, error_;
  int loop_ = -1;
  pid_t watchdog_ = -1;
  bool mounted_ = false, throttled_ = false;
  int64_t writtenBefore_ = 0;
};

// FAT32 through fusefat, whose own file syncs reach no disk, written at a stick's pace, beside a
// disk that writes back at 1 MB/s with 8 MiB not yet on it: a pause answers without waiting for that
// disk, whether the disk under fusefat's driver can be told (its image is synced) or not (a sync of
// every disk runs where the pause does not wait for it), and the map it leaves names only parts the
// file holds. The download then ends whole.
TEST_F(EngineTest, APauseOnFuseFatDoesNotWaitForAnotherDiskThatWritesBackSlowly) {
  const RealDisk& fat = kRealDisks[1];
  if (const std::string why = Unavailable(fat); !why.empty()) GTEST_SKIP() << why;
  if (access(kThrottle, W_OK) != 0) GTEST_SKIP() << "no block-I/O cgroup v1 throttle here";
  if (FindProgram("mkfs.ext4").empty()) GTEST_SKIP() << "mkfs.ext4 is not installed";
  if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";

  // Part bytes written at a stick's pace, through the real file layer; the disk under the driver
  // told (on kernels that say which process serves a FUSE connection) or not.
  struct Paced : FileIo {
    explicit Paced(bool t) : told(t) {}
    ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
      std::this_thread::sleep_for(milliseconds(15));
      return FileIo::Pwrite(fd, bytes, count, offset);
    }
    int OpenDiskUnder(int fd) override {
      const int disk = told ? FileIo::OpenDiskUnder(fd) : -1;
      struct stat st {};
      std::lock_guard<std::mutex> hold(lock);
      if (disk >= 0 && fstat(disk, &st) == 0) under = st;
      return disk;
    }
    bool SyncDisk(int fd) override {
      Began();
      const bool ok = FileIo::SyncDisk(fd);
      Ended();
      return ok;
    }
    void SyncEverything() override {
      Began();
      FileIo::SyncEverything();
      Ended();
    }
    void Began() {
      std::lock_guard<std::mutex> hold(lock);
      ++syncing;
      ++syncs;
    }
    void Ended() {
      std::lock_guard<std::mutex> hold(lock);
      --syncing;
    }
    int Syncs() {
      std::lock_guard<std::mutex> hold(lock);
      return syncs;
    }
    const bool told;
    std::mutex lock;
    int syncing = 0, syncs = 0;
    struct stat under {};
  };

  const int64_t size = 24 * MiB;
  const int64_t unwritten = 24 * MiB;  // 24 s of the other disk's writing
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "the disk under the driver told" : "not told");
    const std::string name = told ? "told" : "untold";
    ImageFolder images(dir_.dir());
    const std::string image = images.dir() + name + ".img";
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 128 * MiB);
    ASSERT_EQ(RunToEnd({FindProgram("mkfs.vfat"), "-F", "32", image}, dir_.dir() + "mkfs.log"), 0);
    const std::string folder = std::filesystem::canonical(downDir_).string() + "/" + name;
    std::filesystem::create_directories(folder);
    FuseMount stick(fat, image, folder, dir_.dir() + name + ".driver.log");
    if (stick.refused()) GTEST_SKIP() << "the system refuses the mount: " << stick.error();
    ASSERT_EQ(stick.error(), "");
    ThrottledDisk other(dir_.dir() + name + ".slow.img", dir_.dir() + name + ".slow", 1 << 20, unwritten);
    ASSERT_EQ(other.error(), "");

    peers::FileHost host(server_, "/f/" + name, MakeBlob(size, 65));
    ServeListFor({&host}, size, host.Crc(), 1);
    const std::wstring id = Utf8ToWide(name);
    const DowningItem row = Row(Utf8ToWide(name + "/f.bin"), size, id);
    // Left to the process's end: a sync of every disk that the pause left running waits for every
    // disk of the machine, also those of other programs.
    Paced& paced = *new Paced(told);
    {
      enginetest::Installed installed(paced);
      DownloadManager manager;
      ASSERT_TRUE(manager.Start(row));
      EXPECT_TRUE(ui_.PumpUntil([&] { return paced.Syncs() > 0; }, kSlowWait)) << "a sync before a map save";
      const int64_t before = other.Written();
      ASSERT_LT(before, unwritten / 2) << "the other disk wrote back before the pause: nothing to tell";
      StopRunning(manager, id, false);
      EXPECT_LT(other.Written() - before, (unwritten - before) / 2)
          << "the pause waited for the other disk's write-back";
      EXPECT_EQ(LastLine(), id + L",stop,已暂停,0,0,00:00:00");
      other.Unthrottle();
      if (told && stick.TellsItsConnection()) {
        struct stat img {};
        ASSERT_EQ(stat(image.c_str(), &img), 0);
        std::lock_guard<std::mutex> hold(paced.lock);
        EXPECT_TRUE(paced.under.st_dev == img.st_dev && paced.under.st_ino == img.st_ino)
            << "the disk under the driver is not its image";
      }
    }
    // What the map names is in the file.
    const std::vector<std::string> keys = DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id));
    ASSERT_EQ(keys.size(), 1u);
    const std::wstring bits = SavedBits(keys[0]);
    const std::string temp = testsupport::ReadFile(folder + "/f.bin.tovi");
    ASSERT_EQ(temp.size(), static_cast<size_t>(size + kClaimBytes));
    for (size_t k = 2; k < bits.size(); ++k) {
      if (bits[k] != L'1') continue;
      EXPECT_EQ(temp.compare((k - 2) * MiB, MiB, host.Data(), (k - 2) * MiB, MiB), 0) << "part " << k - 1;
    }
    RunFlow(row);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(testsupport::ReadFile(folder + "/f.bin") == host.Data());
    EXPECT_EQ(stick.Unmount(), "");
  }
}

}  // namespace
