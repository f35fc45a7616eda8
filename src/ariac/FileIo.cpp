// The real file layer: system calls and AppConfig (see FileIo.h).
#include "ariac/FileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "DAL/DBHelper.h"
#include "Utils/FileUtil.h"

bool IsUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

ssize_t FileIo::Pwrite(int fd, const void* bytes, size_t count, int64_t offset) {
  return pwrite(fd, bytes, count, offset);
}

ssize_t FileIo::Pread(int fd, void* bytes, size_t count, int64_t offset) { return pread(fd, bytes, count, offset); }

bool FileIo::Datasync(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool FileIo::WaitWrittenBack(int fd, int64_t offset, int64_t length) {
  while (sync_file_range(fd, offset, length,
                         SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    if (errno == EINTR) continue;
    // Only a failed write-back counts; a file system without the call has nothing to wait for.
    return errno != EIO && errno != ENOSPC && errno != EDQUOT;
  }
  return true;
}

bool FileIo::SaveMap(const std::string& key, const std::wstring& text) {
  return DBHelper::Instance().SaveConfigData(key, text);
}

bool FileIo::DeleteMap(const std::string& key) { return DBHelper::Instance().DeleteConfigData(key); }

bool FileIo::MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey) {
  return DBHelper::Instance().MoveToDowned(item, shareFsid, mapKey);
}

bool FileIo::SyncDir(const std::string& dir) { return SyncFolder(dir); }

bool MakeFolderDurably(FileIo& io, const std::string& dir, std::string& failedAt) {
  std::vector<std::string> made;
  if (!io.MakeDir(dir, made)) {
    failedAt = dir;
    return false;
  }
  // The parent of the topmost existed; the others were made here as well.
  for (const std::string& level : made) {
    const size_t slash = level.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : level.substr(0, slash);
    if (!io.SyncDir(parent)) {
      failedAt = parent;
      return false;
    }
  }
  return true;
}

bool FileIo::MakeDir(const std::string& dir, std::vector<std::string>& made) {
  made.clear();
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The missing folders, the deepest first.
  std::vector<std::string> missing;
  for (std::string level = path; !level.empty();) {
    struct stat st {};
    if (stat(level.c_str(), &st) == 0) break;
    if (errno != ENOENT) return false;
    missing.push_back(level);
    const size_t slash = level.rfind('/');
    level = slash == std::string::npos ? "" : slash == 0 ? "/" : level.substr(0, slash);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (mkdir(level->c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || stat(level->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = err;
        return false;
      }
    }
    made.push_back(*level);
  }
  return true;
}

namespace {
FileIo g_realIo;
std::atomic<FileIo*> g_defaultIo{&g_realIo};
}  // namespace

FileIo& DefaultFileIo() { return *g_defaultIo.load(); }

void SetDefaultFileIo(FileIo* io) { g_defaultIo = io ? io : &g_realIo; }

bool FileIo::StatFd(int fd, Stat& st) {
  struct stat real {};
  if (fstat(fd, &real) != 0) return false;
  st = {S_ISREG(real.st_mode), real.st_dev, real.st_ino};
  return true;
}

bool FileIo::StatPath(const std::string& path, Stat& st) {
  struct stat real {};
  if (lstat(path.c_str(), &real) != 0) return false;
  st = {S_ISREG(real.st_mode), real.st_dev, real.st_ino};
  return true;
}

bool FileIo::Allocate(int fd, int64_t offset, int64_t length) {
  // fallocate itself, not posix_fallocate: where the file system cannot allocate, the C
  // library's stand-in writes every block, which can take hours and cannot be stopped.
  for (;;) {
    if (fallocate(fd, 0, offset, length) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileIo::ReservesWithoutWriting(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

int64_t FileIo::FreeBytes(int fd) {
  struct statvfs vfs {};
  if (fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

bool FileIo::Truncate(int fd, int64_t length) {
  for (;;) {
    if (ftruncate(fd, length) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FileIo::Rename(const std::string& from, const std::string& to, unsigned flags) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

bool FileIo::Link(const std::string& from, const std::string& to) { return link(from.c_str(), to.c_str()) == 0; }

namespace {

// The type and the source of the mount `mountId` in a mount table, as mountinfo writes them (octal
// escapes for spaces and the like: "\040").
bool MountEntryIn(const std::string& mountinfo, uint64_t mountId, std::string& type, std::string& source,
                  std::string* point = nullptr) {
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue": the ID
    // first, the type and the source after the lone "-" that ends the optional fields.
    std::istringstream fields(line);
    uint64_t id = 0;
    if (!(fields >> id) || id != mountId) continue;
    std::string parent, device, root, mounted;
    fields >> parent >> device >> root >> mounted;
    if (point) *point = mounted;
    for (std::string field; fields >> field;) {
      if (field != "-") continue;
      fields >> type >> source;
      return true;
    }
    return false;
  }
  return false;
}

std::string Unescaped(const std::string& text) {
  const auto octal = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string MountTypeIn(const std::string& mountinfo, uint64_t mountId) {
  std::string type, source;
  return MountEntryIn(mountinfo, mountId, type, source) ? type : "";
}

std::string MountSourceIn(const std::string& mountinfo, uint64_t mountId) {
  std::string type, source;
  return MountEntryIn(mountinfo, mountId, type, source) ? Unescaped(source) : "";
}

std::string MountPointIn(const std::string& mountinfo, uint64_t mountId) {
  std::string type, source, point;
  return MountEntryIn(mountinfo, mountId, type, source, &point) ? Unescaped(point) : "";
}

bool CommandLineNames(const std::string& cmdline, const std::string& cwd, const std::string& mountPoint) {
  if (mountPoint.empty() || mountPoint[0] != '/') return false;
  const auto plain = [](const std::filesystem::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string wanted = plain(mountPoint);
  size_t at = cmdline.find('\0');  // the program's own name is no argument
  while (at != std::string::npos && at + 1 < cmdline.size()) {
    const size_t end = cmdline.find('\0', at + 1);
    const std::string arg = cmdline.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    if (arg.empty() || arg[0] == '-') continue;
    if (arg[0] != '/' && cwd.empty()) continue;
    // Compared as text: a look at a path on a FUSE mount would wait for its driver.
    if (plain(arg[0] == '/' ? std::filesystem::path(arg) : std::filesystem::path(cwd) / arg) == wanted) return true;
  }
  return false;
}

namespace {

// The number an fdinfo text gives after `field` ("flags:" is in octal), -1 when none.
int64_t FdInfoNumber(const std::string& fdinfo, const std::string& field, bool octal = false) {
  std::istringstream lines(fdinfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name) || name != field) continue;
    if (octal) fields >> std::oct;
    int64_t number = -1;
    return fields >> number ? number : -1;
  }
  return -1;
}

}  // namespace

int64_t FuseConnectionIn(const std::string& fdinfo) { return FdInfoNumber(fdinfo, "fuse_connection:"); }

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mount table and the ID of the mount the file is on; false when the ID cannot be had.
bool MountOf(int dirfd, const char* path, int flags, std::string& table, uint64_t& id) {
  struct statx stx {};
  if (statx(dirfd, path, flags, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return false;
  table = ReadText("/proc/self/mountinfo");
  id = stx.stx_mnt_id;
  return true;
}

std::string MountTypeAt(int dirfd, const char* path, int flags) {
  std::string table;
  uint64_t id = 0;
  return MountOf(dirfd, path, flags, table, id) ? MountTypeIn(table, id) : "";
}

bool IsNumber(const char* name) {
  if (!*name) return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The names in a folder of /proc that are numbers (processes, descriptors); none where it cannot be
// read (another user's process).
std::vector<std::string> NumberedIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (IsNumber(e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : "";
}

// The process that serves the FUSE connection `connection` ("" where none can be seen): the one
// holding a /dev/fuse descriptor whose fdinfo names that connection, or, where the kernel names no
// connection there (Debian 12's 6.1), the one whose command line names the mount point.
std::string FuseDriverOf(int64_t connection, const std::string& mountPoint) {
  std::string named;
  for (const std::string& pid : NumberedIn("/proc")) {
    const std::string fds = "/proc/" + pid + "/fd/";
    for (const std::string& fd : NumberedIn(fds)) {
      if (LinkTarget(fds + fd) != "/dev/fuse") continue;
      const int64_t served = FuseConnectionIn(ReadText("/proc/" + pid + "/fdinfo/" + fd));
      if (served == connection) return pid;
      if (served < 0 && named.empty() &&
          CommandLineNames(ReadText("/proc/" + pid + "/cmdline"), LinkTarget("/proc/" + pid + "/cwd"), mountPoint))
        named = pid;
    }
  }
  return named;
}

// What the FUSE driver `pid` writes to, opened for reading: its one descriptor of a regular file or a
// block device open for reading and writing (a log it writes is open for writing only) that is not
// on the FUSE mount `mountDev` itself; -1 where it has none or several.
int DriverDiskOf(const std::string& pid, dev_t mountDev) {
  const std::string fds = "/proc/" + pid + "/fd/";
  std::string disk;
  for (const std::string& fd : NumberedIn(fds)) {
    struct stat st {};
    if (stat((fds + fd).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || st.st_dev == mountDev)
      continue;
    const int64_t flags = FdInfoNumber(ReadText("/proc/" + pid + "/fdinfo/" + fd), "flags:", true);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) continue;
    if (!disk.empty()) return -1;
    disk = fds + fd;
  }
  return disk.empty() ? -1 : open(disk.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

std::string MountTypeOf(const std::string& path) { return MountTypeAt(AT_FDCWD, path.c_str(), 0); }

namespace {

constexpr int64_t kFat32LargestFile = 0xFFFFFFFFLL;

bool IsFat(const std::string& type) { return type == "vfat" || type == "msdos" || type == "fuse.fusefat"; }

std::string MountTypeOfFd(int fd) { return MountTypeAt(fd, "", AT_EMPTY_PATH); }

bool IsFuse(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == FUSE_SUPER_MAGIC;
}

bool IsFuseFat(int fd) { return IsFuse(fd) && MountTypeOfFd(fd) == "fuse.fusefat"; }

}  // namespace

int64_t FileIo::LargestFile(const std::string& path) { return IsFat(MountTypeOf(path)) ? kFat32LargestFile : -1; }

bool FileIo::WalksToWrite(int fd) { return IsFuseFat(fd); }

bool FileIo::SyncReachesDisk(int fd) { return !IsFuseFat(fd); }

int FileIo::OpenDiskUnder(int fd) {
  struct stat held {};
  if (!IsFuse(fd) || fstat(fd, &held) != 0) return -1;
  std::string table;
  uint64_t id = 0;
  const bool mounted = MountOf(fd, "", AT_EMPTY_PATH, table, id);
  // A FUSE mount's device is an anonymous one, whose minor number is the number of its connection.
  if (major(held.st_dev) == 0) {
    const std::string driver = FuseDriverOf(minor(held.st_dev), mounted ? MountPointIn(table, id) : "");
    const int disk = driver.empty() ? -1 : DriverDiskOf(driver, held.st_dev);
    if (disk >= 0) return disk;
  }
  // A driver mounted with its device as the source (-o fsname=/dev/sdb1, or by mount(8)).
  if (!mounted) return -1;
  const std::string source = MountSourceIn(table, id);
  struct stat st {};
  if (source.empty() || source[0] != '/' || stat(source.c_str(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || st.st_dev == held.st_dev)
    return -1;
  return open(source.c_str(), O_RDONLY | O_CLOEXEC);
}

bool FileIo::SyncDisk(int diskFd) {
  while (fsync(diskFd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void FileIo::SyncEverything() { sync(); }

bool FileIo::ThroughFuse(int fd) { return IsFuse(fd); }

bool FileIo::TakesName(const std::string& path) {
  if (MountTypeOf(std::filesystem::path(path).parent_path().string()) != "fuse.fusefat") return true;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(path.c_str());
  return true;
}

int FolderHoldsAnEntry(const std::string& dir, bool countRemovedOpen) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int holds = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!countRemovedOpen && std::strncmp(e->d_name, ".fuse_hidden", 12) == 0) continue;
    holds = 1;
    break;
  }
  closedir(d);
  return holds;
}

bool FileIo::FolderReachable(const std::string& dir) {
  struct statx stx {};
  if (statx(AT_FDCWD, dir.c_str(), 0, STATX_TYPE, &stx) != 0) return false;
  if (!(stx.stx_mask & STATX_TYPE) || !S_ISDIR(stx.stx_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // A disk mounted there is there, empty too; the folder it is mounted on holds nothing while the
  // disk is away.
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  if (FolderHoldsAnEntry(dir) == 1) return true;
  errno = ENOENT;
  return false;
}
