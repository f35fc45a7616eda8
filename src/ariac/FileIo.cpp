// The real file layer: system calls and AppConfig (see FileIo.h).
#include "ariac/FileIo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DAL/DBHelper.h"
#include "Utils/FileUtil.h"

bool IsUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

ssize_t FileIo::Pwrite(int fd, const void* bytes, size_t count, int64_t offset) {
  return pwrite(fd, bytes, count, offset);
}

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

std::string MountTypeIn(const std::string& mountinfo, uint64_t mountId) {
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue": the ID
    // first, the type after the lone "-" that ends the optional fields.
    std::istringstream fields(line);
    uint64_t id = 0;
    if (!(fields >> id) || id != mountId) continue;
    for (std::string field; fields >> field;) {
      if (field != "-") continue;
      std::string type;
      fields >> type;
      return type;
    }
    return "";
  }
  return "";
}

namespace {

std::string MountTypeAt(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (statx(dirfd, path, flags, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return "";
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return MountTypeIn(text.str(), stx.stx_mnt_id);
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
