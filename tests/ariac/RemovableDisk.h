// Download folders on USB sticks, SD cards, external disks and network shares, as their file
// systems answer (read off FAT32, exFAT and NTFS through their FUSE drivers, and from how the
// kernel numbers NFS, FAT and exFAT files): inode numbers that FAT and exFAT hand out anew
// whenever they build an inode, a new device number at every mount, no renameat2 flags, no
// second names, no allocation, no growth by ftruncate. Installed as the engine's file layer for a
// scope; Remount() is a replug or a reboot while no file is open.
#pragma once
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ariac/DownloadFile.h"

namespace enginetest {

struct DiskKind {
  const char* name;
  bool renumbers;      // inode numbers change at a remount
  bool renameFlags;    // renameat2 takes RENAME_NOREPLACE
  bool links;          // link() makes a second name
  bool allocates;      // fallocate
  bool truncateGrows;  // ftruncate may make a file longer
};

inline const DiskKind kRemovableDisks[] = {
    {"FAT32 or exFAT through FUSE", true, false, false, false, false},
    {"FAT32 USB stick (kernel)", true, true, false, true, true},
    {"NTFS through ntfs-3g", false, false, true, false, true},
    {"NFS share", false, false, true, true, true},
};

// A file layer of a test's own, the engine's for a scope.
class Installed {
 public:
  explicit Installed(FileIo& io) { SetDefaultFileIo(&io); }
  ~Installed() { SetDefaultFileIo(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

// A disk whose cut of a finished file fails, as when the program ends between the finished
// file's rename and the cut of its token.
template <typename Disk>
struct CutFails : Disk {
  using Disk::Disk;
  bool Truncate(int fd, int64_t length) override {
    struct stat st {};
    if (fstat(fd, &st) == 0 && length < st.st_size) {
      errno = EIO;
      return false;
    }
    return Disk::Truncate(fd, length);
  }
};

// A USB stick that can be pulled out: a folder of the test's own, bind-mounted at `at` (made if
// missing). Out() unmounts it, leaving `at` a bare mount point as a desktop does until the stick
// comes back; In() mounts it again; ReadOnly(true) is the kernel's read-only remount after a disk
// error. Takes root: error() says why it cannot be had. Unmounted again when it goes.
class Stick {
 public:
  Stick(std::string backing, std::string at) : backing_(std::move(backing)), at_(std::move(at)) {
    std::error_code ec;
    std::filesystem::create_directories(backing_, ec);
    std::filesystem::create_directories(at_, ec);
    if (geteuid() != 0) {
      error_ = "a stick stands in by a bind mount, which takes root";
    } else if (!In()) {
      error_ = std::string("cannot bind-mount here: ") + std::strerror(errno);
    }
  }
  ~Stick() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  Stick(const Stick&) = delete;
  Stick& operator=(const Stick&) = delete;

  const std::string& error() const { return error_; }
  bool In() {
    mounted_ = mounted_ || mount(backing_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_;
  }
  bool Out() {
    if (mounted_ && umount2(at_.c_str(), 0) == 0) mounted_ = false;
    return !mounted_;
  }
  bool ReadOnly(bool on) {
    return mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string backing_, at_, error_;
  bool mounted_ = false;
};

class RemovableDisk : public FileIo {
 public:
  explicit RemovableDisk(const DiskKind& kind = kRemovableDisks[0]) : kind_(kind) { SetDefaultFileIo(this); }
  ~RemovableDisk() override { SetDefaultFileIo(nullptr); }
  RemovableDisk(const RemovableDisk&) = delete;
  RemovableDisk& operator=(const RemovableDisk&) = delete;

  bool StatFd(int fd, Stat& st) override { return FileIo::StatFd(fd, st) && Renumber(st); }
  bool StatPath(const std::string& path, Stat& st) override { return FileIo::StatPath(path, st) && Renumber(st); }
  bool Allocate(int fd, int64_t offset, int64_t length) override {
    if (kind_.allocates) return FileIo::Allocate(fd, offset, length);
    errno = EOPNOTSUPP;
    return false;
  }
  // FAT and exFAT write zeros for the room they reserve.
  bool ReservesWithoutWriting(int) override { return false; }
  bool Truncate(int fd, int64_t length) override {
    struct stat st {};
    if (!kind_.truncateGrows && (fstat(fd, &st) != 0 || length > st.st_size)) {
      errno = EPERM;
      return false;
    }
    return FileIo::Truncate(fd, length);
  }
  bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
    if (flags != 0 && !kind_.renameFlags) {
      errno = EINVAL;
      return false;
    }
    return FileIo::Rename(from, to, flags);
  }
  bool Link(const std::string& from, const std::string& to) override {
    if (kind_.links) return FileIo::Link(from, to);
    errno = EPERM;
    return false;
  }

  // Unplugged and plugged in again: the disk comes back as another device, and on FAT and
  // exFAT every file gets a new number.
  void Remount() {
    std::lock_guard<std::mutex> hold(lock_);
    ++mounts_;
    if (kind_.renumbers) {
      numbers_.clear();
      next_ = 1000 * (mounts_ + 1);
    }
  }
  // The file at `path` is about to be deleted, and the next file the disk meets gets its number
  // (as FAT hands a freed number out again, or the disk under an NFS share a deleted file's inode).
  void ReuseNumberOf(const std::string& path) {
    struct stat real {};
    if (lstat(path.c_str(), &real) != 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    const auto key = std::make_pair(static_cast<uint64_t>(real.st_dev), static_cast<uint64_t>(real.st_ino));
    reused_ = NumberOf(key);
    numbers_.erase(key);
  }

 private:
  bool Renumber(Stat& st) {
    std::lock_guard<std::mutex> hold(lock_);
    st.ino = NumberOf({st.dev, st.ino});
    st.dev = makedev(8, 17 + 16 * mounts_);  // sdb1, sdc1, ... as the stick comes back
    return true;
  }
  uint64_t NumberOf(const std::pair<uint64_t, uint64_t>& key) {
    if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
    const uint64_t number = reused_ != 0 ? std::exchange(reused_, 0) : next_++;
    numbers_[key] = number;
    return number;
  }

  const DiskKind kind_;
  std::mutex lock_;
  int mounts_ = 0;
  uint64_t next_ = 1000;
  uint64_t reused_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> numbers_;
};

}  // namespace enginetest
