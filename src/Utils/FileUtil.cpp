/*
 * Covers the data folder, folder creation and locked file access on top of POSIX calls. FileHandle
 * owns one descriptor whose deny-write lock comes from platform::OpenDenyWrite; Open and Create
 * share OpenAs, while OpenExistingFile fills a handle from outside as a friend. Reads and writes
 * pass their own offsets, so the descriptor's file position plays no part in them. Failed opens
 * keep their errno in the handle for LastError.
 */
#include "Utils/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "platform/FileLock.h"
#include "platform/ProgramDir.h"

std::wstring AppDataDir() {
  const std::string program = platform::ProgramDir();
  std::string dir = program + "data/";
  if (mkdir(dir.c_str(), 0700) == 0) {
    // The program still starts: a database there works until a power loss.
    if (!SyncFolder(program))
      VLOG("the data folder's name may not be on the disk: %s %s", program.c_str(), std::strerror(errno));
  } else if (errno != EEXIST) {
    return {};
  }
  // An existing name also passes the mkdir step, and it may be a plain file, so the type is
  // checked here. stat follows links, so a link to a folder is accepted.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return Utf8ToWide(dir);
}

bool SyncFolder(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int err = 0;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  close(fd);
  // Restored after close, which may itself change errno, so the caller reads the error of the
  // sync.
  errno = err;
  return err == 0 || err == EINVAL || err == ENOTSUP;
}

bool CreateDir(const std::wstring& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p(WideToUtf8(path));
  if (std::filesystem::exists(p, ec)) return true;
  std::filesystem::create_directories(p, ec);
  // Another thread may have made it meanwhile.
  return !ec || std::filesystem::is_directory(p, ec);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The handle's own file is closed, and its lock released, before the other's descriptor is
    // taken over. Clearing the source afterwards keeps two handles from closing the same
    // descriptor.
    Close();
    fd_ = other.fd_;
    lastError_ = other.lastError_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileHandle::Open(int64_t& size, const std::wstring& path, Folder folder) {
  return OpenAs(size, path, platform::OpenMode::kCreateIfMissing, folder);
}

bool FileHandle::Create(const std::wstring& path, Folder folder) {
  int64_t size = 0;
  return OpenAs(size, path, platform::OpenMode::kCreateNew, folder);
}

bool FileHandle::OpenAs(int64_t& size, const std::wstring& path, platform::OpenMode mode, Folder folder) {
  if (path.empty()) return false;
  Close();
  size = 0;
  std::string p = WideToUtf8(path);
  int fd = platform::OpenDenyWrite(p, mode, lastError_);
  if (fd < 0 && lastError_ == ENOENT && folder == Folder::kMake) {
    // For "/a/b/c.bin" this makes "/a/b". A slash at index 0 means the file sits in the root,
    // where there is no folder to make. The result of CreateDir is not needed, as the second open
    // fails and records why.
    auto slash = path.rfind(L'/');
    if (slash != std::wstring::npos && slash > 0) CreateDir(path.substr(0, slash));
    fd = platform::OpenDenyWrite(p, mode, lastError_);
  }
  if (fd < 0) return false;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    lastError_ = errno;
    close(fd);
    return false;
  }
  fd_ = fd;
  size = end;
  return true;
}

void FileHandle::Close() {
  if (fd_ < 0) return;
  close(fd_);  // drops the lock with the last descriptor of the description
  fd_ = -1;
}

bool FileHandle::WriteAt(int64_t offset, const void* data, size_t size) {
  if (fd_ < 0 || offset < 0) return false;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd_, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // pwrite may store only part of the data, in which case the loop goes on from the first
    // unwritten byte. A count of zero is treated as failure, since repeating it might never end.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

ssize_t FileHandle::ReadAt(int64_t offset, void* data, size_t size) {
  if (fd_ < 0 || offset < 0) return -1;
  for (;;) {
    // Only an interrupted read is repeated. A short count is returned as it is, so a caller that
    // needs more must read again from the advanced offset.
    ssize_t n = pread(fd_, data, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool OpenExistingFile(const std::wstring& path, FileHandle& file, int64_t& size) {
  file.Close();
  size = 0;
  if (path.empty()) return false;
  int fd = platform::OpenDenyWrite(WideToUtf8(path), platform::OpenMode::kExisting, file.lastError_);
  if (fd < 0) return false;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
    file.lastError_ = errno;
    close(fd);
    return false;
  }
  file.fd_ = fd;
  size = end;
  return true;
}

int OpenToLook(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool IsFileWriteLocked(const std::wstring& path) { return !path.empty() && platform::IsWriteLocked(WideToUtf8(path)); }
