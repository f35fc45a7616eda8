// Files and folders.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileLock.h"

// The data folder: the program folder plus "data/", created (mode 0700) when missing, and then
// made durable in the program folder before this returns (a power loss would take it with every
// commit of the database in it). "" when it cannot be created; relative paths then resolve
// against the working folder.
std::wstring AppDataDir();

// Makes the names in the folder `dir` durable (fsync of the folder). True also where the file
// system cannot sync a folder (it keeps no journal of names to lose); false with errno set when
// the folder cannot be opened or the disk failed the sync.
bool SyncFolder(const std::string& dir);

// Creates a folder and all its parents. An existing folder or file is success; "" is not.
bool CreateDir(const std::wstring& path);

// One file opened read-write with writing denied to every other deny-write opener (an OFD write
// lock held until Close). Readers are not refused. Used by one thread at a time; movable, not
// copyable. Writes go straight to the kernel (no user-space buffer), so a part written with
// WriteAt survives the program being killed.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Whether Open and Create make the file's folder when it is missing. kMustExist is for callers
  // that make folders their own way (a download's are made durable before a commit names a file
  // there): a missing folder then fails the open with ENOENT.
  enum class Folder { kMake, kMustExist };
  // Opens `path` for update, creating it empty (and its folder) when missing. On success `size`
  // is the file's length; on failure it is 0 and the handle stays closed. Fails on "", on
  // anything but a regular file, a symlink, and on a file another deny-write open holds.
  bool Open(int64_t& size, const std::wstring& path, Folder folder = Folder::kMake);
  // Creates `path` empty (and its folder) and opens it like Open; never opens what already stands
  // at that name (false with LastError EEXIST).
  bool Create(const std::wstring& path, Folder folder = Folder::kMake);
  // Releases the lock and closes. Closing a closed handle does nothing.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Error of the last failed Open (errno; EWOULDBLOCK: held by another deny-write open).
  int LastError() const { return lastError_; }

  // Writes all `size` bytes at `offset`; false on any error or short write.
  bool WriteAt(int64_t offset, const void* data, size_t size);
  // Reads up to `size` bytes at `offset`; the count read, 0 at the end, -1 on error.
  ssize_t ReadAt(int64_t offset, void* data, size_t size);

 private:
  bool OpenAs(int64_t& size, const std::wstring& path, platform::OpenMode mode, Folder folder);
  friend bool OpenExistingFile(const std::wstring& path, FileHandle& file, int64_t& size);
  int fd_ = -1;
  int lastError_ = 0;
};

// Opens an existing regular file for update with writing denied to others, handing it over in
// `file` (closed first). False, with size 0 and `file` closed, when it is missing or cannot be
// opened (locked by another deny-write open included).
bool OpenExistingFile(const std::wstring& path, FileHandle& file, int64_t& size);

// Opens `path` for reading only, to look at it: a final symlink is not followed (ELOOP) and a FIFO
// never blocks. The descriptor, or -1 with errno set.
int OpenToLook(const std::string& path);

// True while another deny-write open (a running download's FileHandle, in this process or
// another) holds `path`. Clean-up of temporary files skips such files.
bool IsFileWriteLocked(const std::wstring& path);
