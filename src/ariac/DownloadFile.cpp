#include "ariac/DownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>

#include "DAL/DBHelper.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadFlow.h"
#include "ariac/DownloadOneModel.h"

namespace {

// The least time between two syncs of the map saver.
constexpr std::chrono::milliseconds kSyncGap{200};

// The most one write hands the page cache. Larger writes let recent kernels give the file large
// folios, whose allocation was measured at several times the cost of the copy itself.
constexpr int64_t kWritePieceBytes = 256 << 10;

// Where the extension of the file name starts, or npos when the name has no '.'.
size_t ExtensionPos(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring::npos;
  return dot;
}

std::wstring NameWithIndex(const std::wstring& target, int i, bool keepPlaceholder) {
  const size_t dot = ExtensionPos(target);
  std::wstring stem = dot == std::wstring::npos ? target : target.substr(0, dot);
  std::wstring ext = dot == std::wstring::npos ? L"" : target.substr(dot);
  if (!keepPlaceholder && ext == kNoExtPlaceholder) ext.clear();
  if (i >= 1) stem += L"_c" + std::to_wstring(i);
  return stem + ext;
}

std::string NarrowPath(const std::wstring& path) { return WideToUtf8(path); }

}  // namespace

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

FileIo& DefaultFileIo() {
  static FileIo io;
  return io;
}


std::wstring TargetWithPlaceholder(const std::wstring& path) {
  return ExtensionPos(path) == std::wstring::npos ? path + kNoExtPlaceholder : path;
}

std::wstring FinalName(const std::wstring& target, int i) { return NameWithIndex(target, i, false); }

std::wstring TempName(const std::wstring& target, int n) { return NameWithIndex(target, n, true) + L".tovi"; }

std::string ProgressKeyPrefix(const std::wstring& share_fsid) { return WideToMultiByte(share_fsid, CP_UTF8) + "_"; }

std::string ProgressKey(const std::wstring& share_fsid, int64_t size, uint32_t crc32, int32_t partMib, int n) {
  return ProgressKeyPrefix(share_fsid) + std::to_string(size) + "_" + std::to_string(crc32) + "_" +
         std::to_string(static_cast<uint32_t>(partMib)) + "_" + std::to_string(n);
}

int ProgressKeyIndex(const std::string& key, const std::string& prefix) {
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return -1;
  // The rest is size "_" crc32 "_" part_mib "_" N, each decimal; N is 0 to 9.
  int fields = 1;
  bool empty = true;
  for (size_t i = prefix.size(); i < key.size(); ++i) {
    if (key[i] == '_') {
      if (empty) return -1;
      ++fields;
      empty = true;
    } else if (key[i] >= '0' && key[i] <= '9') {
      empty = false;
    } else {
      return -1;
    }
  }
  const size_t tail = key.rfind('_') + 1;
  if (fields != 4 || empty || key.size() - tail != 1) return -1;
  return key[tail] - '0';
}

std::wstring PartMapText(const uint8_t* map, int32_t partCount) {
  int64_t length = int64_t{partCount} + 2;
  if (length > kPartMapSize) length = kPartMapSize;
  if (length < 0) length = 0;
  std::wstring text(static_cast<size_t>(length), L'0');
  for (int64_t k = 0; k < length; ++k) {
    if (map[k] == 1) text[static_cast<size_t>(k)] = L'1';
  }
  return text;
}

void LoadPartMap(const std::wstring& text, uint8_t* map) {
  const size_t n = text.size() < static_cast<size_t>(kPartMapSize) ? text.size() : kPartMapSize;
  for (size_t k = 0; k < n; ++k) map[k] = text[k] == L'1' ? 1 : 0;
}

void DownloadFile::SetTargetPath(const std::wstring& path) { target_path = TargetWithPlaceholder(path); }

void DownloadFile::BuildFinalName(int i) { final_path = FinalName(target_path, i); }

void DownloadFile::BuildTempName(int n) {
  temp_path = TempName(target_path, n);
  progress_key = ProgressKey(share_fsid, size, crc32, part_mib, n);
}

bool DownloadFile::MapSet(int32_t position) const {
  return part_map && position >= 0 && position < kPartMapSize && part_map[position] == 1;
}

int DownloadFile::TryOpen() {
  Close();
  if (!part_map) {
    part_map.reset(new (std::nothrow) uint8_t[kPartMapSize]);
    if (!part_map) return kOpenFailed;
  }
  std::memset(part_map.get(), 0, kPartMapSize);
  syncBroken_ = false;

  // Read behind every save and deletion queued before, so an earlier run's last save counts.
  std::wstring saved;
  try {
    saved = g_dbPool.enqueue([key = progress_key] { return DBHelper::Instance().GetConfigData(key); }).get();
  } catch (...) {
    return kOpenFailed;
  }

  int64_t length = 0;
  bool fresh = false;  // made here, so empty
  if (saved.empty()) {
    // Not this download's name yet: claim it first, so that the file is ours from the moment it
    // exists, then take it only if nothing stands there.
    if (!ClaimName()) return kOpenFailed;
    if (!temp_file.Create(temp_path)) {
      const bool taken = temp_file.LastError() == EEXIST;
      if (!DropClaim()) VLOG("cannot drop the claim on %s", NarrowPath(temp_path).c_str());
      return taken ? kTaken : kOpenFailed;
    }
    fresh = true;
  } else if (!temp_file.Open(length, temp_path)) {
    return kOpenFailed;
  }
  syncFd_ = open(NarrowPath(temp_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (syncFd_ < 0) {
    Close();
    return kOpenFailed;
  }

  if (!fresh && length == size) {
    LoadPartMap(saved, part_map.get());
    return kOpened;
  }
  // Wrong length: start over at full size. The lock stays held throughout. The map must be
  // known to be empty before the file has its full length again, or a later start would take
  // the zeros for the parts it names.
  if (!fresh && !ClaimName()) {
    VLOG("cannot empty the part map of %s", NarrowPath(temp_path).c_str());
    Close();
    return kOpenFailed;
  }
  return Allocate();
}

bool DownloadFile::ClaimName() {
  try {
    return g_dbPool
        .enqueue([io = io, key = progress_key, text = PartMapText(part_map.get(), part_count)] {
          return io->SaveMap(key, text);
        })
        .get();
  } catch (...) {
    return false;
  }
}

bool DownloadFile::DropClaim() {
  try {
    return g_dbPool.enqueue([io = io, key = progress_key] { return io->DeleteMap(key); }).get();
  } catch (...) {
    return false;
  }
}

int DownloadFile::Allocate() {
  const int fd = temp_file.Fd();
  if (ftruncate(fd, 0) != 0) {
    Close();
    return kOpenFailed;
  }
  // fallocate itself, not posix_fallocate: where the file system cannot allocate, the C
  // library's stand-in writes every block, which can take hours and cannot be stopped.
  int err = fallocate(fd, 0, 0, size) == 0 ? 0 : errno;
  if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
    // No allocation on this file system: check the free room, then extend sparsely.
    struct statvfs vfs {};
    if (fstatvfs(fd, &vfs) == 0 && static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) < size) {
      err = ENOSPC;
    } else {
      err = ftruncate(fd, size) == 0 ? 0 : errno;
    }
  }
  struct stat st {};
  if (err == ENOSPC || err == EDQUOT || err == EFBIG ||
      (err == 0 && (fstat(fd, &st) != 0 || st.st_size < size))) {
    // Give back what a partial allocation took.
    if (ftruncate(fd, 0) != 0) VLOG("truncate after a full disk failed errno=%d", errno);
    Close();
    return kNoRoom;
  }
  if (err != 0) {
    Close();
    return kOpenFailed;
  }
  return kOpened;
}

bool DownloadFile::WriteChunk(const uint8_t* bytes, int64_t offset, int64_t length) {
  if (!temp_file.IsOpen() || length < 0) return false;
  const int fd = temp_file.Fd();
  int64_t written = 0;
  if (!WriteAll(bytes, offset, length, written)) {
    VLOG("WriteToFile error write=%ld bufflen=%ld", static_cast<long>(written), static_cast<long>(length));
    return false;
  }
  // Start the write-back now: the disk then works alongside the transfers, and the sync before
  // the next map save finds little left to do.
  sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);

  // Past the window, the oldest ranges leave the page cache once they are on the disk. Their
  // pages serve the next writes: a download goes over the same few pages of memory instead of a
  // new one for every byte, and leaves the rest of the cache to the user's programs.
  std::deque<CachedRange> settled;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    cached_.push_back({offset, length, nextSeq_++});
    cachedBytes_ += length;
    while (cachedBytes_ > cache_window && !cached_.empty()) {
      settled.push_back(cached_.front());
      cachedBytes_ -= cached_.front().length;
      cached_.pop_front();
    }
  }
  for (const CachedRange& range : settled) {
    if (!io->WaitWrittenBack(fd, range.offset, range.length)) {
      VLOG("part data write-back failed errno=%d", errno);
      MarkSyncFailed();
    }
  }
  Uncache(settled);
  return true;
}

void DownloadFile::Uncache(const std::deque<CachedRange>& ranges) {
  // Only clean pages go: a range written again meanwhile keeps its new pages until their turn.
  for (const CachedRange& range : ranges) posix_fadvise(temp_file.Fd(), range.offset, range.length, POSIX_FADV_DONTNEED);
}

bool DownloadFile::SyncFailed() const {
  std::lock_guard<std::mutex> hold(mapLock_);
  return syncBroken_;
}

void DownloadFile::MarkSyncFailed() {
  std::lock_guard<std::mutex> hold(mapLock_);
  syncBroken_ = true;
}

bool DownloadFile::RecordPart(int32_t index) {
  const int32_t position = index + 1;
  if (!part_map || position < 0 || position >= kPartMapSize) return false;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    part_map[position] = 1;
  }
  if (saver_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(saverLock_);
      unsaved_ = true;
    }
    saverWake_.notify_one();
    return true;
  }
  try {
    return SyncAndSave();
  } catch (...) {
    // The database pool refused the save (program exit): the part is on disk but not recorded,
    // so it is fetched again next time.
    return false;
  }
}

bool DownloadFile::SyncAndSave() {
  std::wstring text;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    if (syncBroken_) return false;
    text = PartMapText(part_map.get(), part_count);
  }
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    before = nextSeq_;
  }
  // Every part the text names was written before the text was taken.
  if (!io->Datasync(syncFd_)) {
    VLOG("part data sync failed errno=%d", errno);
    MarkSyncFailed();
    return false;
  }
  SaveMap(std::move(text));
  // What was written before the sync is on the disk now.
  std::deque<CachedRange> synced;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    while (!cached_.empty() && cached_.front().seq < before) {
      cachedBytes_ -= cached_.front().length;
      synced.push_back(cached_.front());
      cached_.pop_front();
    }
  }
  Uncache(synced);
  return true;
}

void DownloadFile::StartMapSaver() {
  if (saver_.joinable()) return;
  saverQuit_ = false;
  unsaved_ = false;
  try {
    saver_ = std::thread([this] { SaverLoop(); });
  } catch (const std::exception&) {
    // No thread: RecordPart saves at once.
  }
}

void DownloadFile::StopMapSaver() {
  if (!saver_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(saverLock_);
    saverQuit_ = true;
  }
  saverWake_.notify_one();
  saver_.join();
}

void DownloadFile::SaverLoop() {
  std::unique_lock<std::mutex> hold(saverLock_);
  for (;;) {
    saverWake_.wait(hold, [&] { return unsaved_ || saverQuit_; });
    if (!unsaved_) return;
    unsaved_ = false;
    hold.unlock();
    try {
      SyncAndSave();
    } catch (...) {
      VLOG("part map save refused");
    }
    hold.lock();
    // Every sync commits the file system's journal, which holds up the writes: a few a second
    // keep the map close behind the disk. Stopping saves at once.
    saverWake_.wait_for(hold, kSyncGap, [&] { return saverQuit_; });
  }
}

void DownloadFile::SaveMap(std::wstring text) {
  std::lock_guard<std::mutex> hold(pendingMap_->lock);
  pendingMap_->key = progress_key;
  pendingMap_->text = std::move(text);
  if (pendingMap_->queued) return;  // the queued save will write this newer text
  g_dbPool.enqueue([pending = pendingMap_, io = io] {
    std::string key;
    std::wstring text;
    {
      std::lock_guard<std::mutex> hold(pending->lock);
      key = pending->key;
      text = std::move(pending->text);
      pending->queued = false;
    }
    io->SaveMap(key, text);
  });
  pendingMap_->queued = true;
}

bool DownloadFile::WriteAll(const uint8_t* bytes, int64_t offset, int64_t length, int64_t& written) {
  const int fd = temp_file.Fd();
  while (written < length) {
    const int64_t piece = std::min(length - written, kWritePieceBytes);
    const ssize_t n = io->Pwrite(fd, bytes + written, static_cast<size_t>(piece), offset + written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += n;
  }
  return true;
}

void DownloadFile::DeleteSavedMap() {
  try {
    g_dbPool.enqueue([io = io, key = progress_key] { io->DeleteMap(key); });
  } catch (...) {
  }
}

void DownloadFile::Close() {
  StopMapSaver();
  // Whatever the ranges left behind that is clean by now (pages shared by two ranges, say).
  if (temp_file.IsOpen()) posix_fadvise(temp_file.Fd(), 0, 0, POSIX_FADV_DONTNEED);
  if (syncFd_ >= 0) close(syncFd_);
  syncFd_ = -1;
  temp_file.Close();
  std::lock_guard<std::mutex> hold(cacheLock_);
  cached_.clear();
  cachedBytes_ = 0;
}

namespace DownloadFlow {

void DeleteTempFiles(const std::wstring& downDir, const std::wstring& relPath, const std::wstring& share_fsid) {
  const std::wstring full = SanitizeSavePath(downDir, relPath);
  std::wstring folder, name;
  if (full.empty() || !SplitPath(full, folder, name)) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(NarrowPath(folder), ec)) return;

  // Only names this download has claimed are its own; its maps go with them, so that no stale
  // claim can later take over another download's file at that name.
  std::vector<std::string> claims[10];
  const std::string prefix = ProgressKeyPrefix(share_fsid);
  if (!share_fsid.empty()) {
    for (std::string& key : DBHelper::Instance().GetConfigKeys(prefix)) {
      const int n = ProgressKeyIndex(key, prefix);
      if (n >= 0 && n <= 9) claims[n].push_back(std::move(key));
    }
  }
  DownloadFile scratch;
  scratch.SetTargetPath(full);
  for (int n = 0; n <= 9; ++n) {
    if (claims[n].empty()) continue;
    scratch.BuildTempName(n);
    // A file that a running download holds is not ours to delete.
    if (IsFileWriteLocked(scratch.temp_path)) continue;
    unlink(NarrowPath(scratch.temp_path).c_str());
    for (const std::string& key : claims[n]) {
      try {
        DeleteConfigTask(key);
      } catch (...) {
        // The database pool has stopped: the map stays, naming a file that is gone.
      }
    }
  }

  // Remove the folders between the file and the download folder while they are empty.
  const std::wstring base = SanitizeSavePath(downDir, L"");
  if (base.empty() || full.compare(0, base.size(), base) != 0) return;
  std::wstring rest = full.substr(base.size());
  for (;;) {
    const size_t slash = rest.rfind(L'/');
    if (slash == std::wstring::npos) return;
    rest.resize(slash);
    if (rest.empty()) return;
    if (rmdir(NarrowPath(base + rest).c_str()) != 0) return;
  }
}

}  // namespace DownloadFlow
