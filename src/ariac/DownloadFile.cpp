#include "ariac/DownloadFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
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

constexpr wchar_t kIdentityMark = L'@';

// A tag, then the value's hex digits as the letters 'a' to 'p'.
void AppendField(std::string& out, char tag, uint64_t value) {
  out += tag;
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += static_cast<char>('a' + ((value >> shift) & 0xF));
}

bool IsIdentityText(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (!((c >= L'a' && c <= L'p') || (c >= L'A' && c <= L'Z'))) return false;
  }
  return true;
}

// The folder part of a path ("" when it has none).
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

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

bool FileIo::SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int err = 0;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  close(fd);
  // A file system that cannot sync a folder keeps no journal of names to lose.
  return err == 0 || err == EINVAL || err == ENOTSUP;
}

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

std::string FileIdentity(int fd) {
  struct statx stx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) return "";
  if (!(stx.stx_mask & STATX_TYPE) || !S_ISREG(stx.stx_mode) || !(stx.stx_mask & STATX_INO)) return "";
  std::string id;
  AppendField(id, 'I', stx.stx_ino);
  if (stx.stx_mask & STATX_BTIME) {
    AppendField(id, 'B', static_cast<uint64_t>(stx.stx_btime.tv_sec));
    AppendField(id, 'N', stx.stx_btime.tv_nsec);
    return id;
  }
  // The kernel writes an int here, whatever the request's declared size.
  int generation = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    AppendField(id, 'G', static_cast<uint32_t>(generation));
    return id;
  }
  // Nothing tells two files of one inode number apart: the device at least keeps another disk's
  // files apart.
  AppendField(id, 'D', makedev(stx.stx_dev_major, stx.stx_dev_minor));
  return id;
}

std::string PathIdentity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return "";
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string id = FileIdentity(fd);
  close(fd);
  if (id.empty()) errno = EINVAL;
  return id;
}

std::wstring SavedMapText(const std::wstring& mapText, const std::string& identity) {
  if (identity.empty()) return mapText;
  return mapText + kIdentityMark + std::wstring(identity.begin(), identity.end());
}

void SplitSavedMap(const std::wstring& saved, std::wstring& mapText, std::string& identity) {
  identity.clear();
  const size_t mark = saved.rfind(kIdentityMark);
  if (mark == std::wstring::npos) {
    mapText = saved;
    return;
  }
  mapText = saved.substr(0, mark);
  const std::wstring rest = saved.substr(mark + 1);
  if (IsIdentityText(rest)) identity.assign(rest.begin(), rest.end());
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

bool DownloadFile::Reset() {
  Close();
  file_id.clear();
  last_error = 0;
  if (!part_map) {
    part_map.reset(new (std::nothrow) uint8_t[kPartMapSize]);
    if (!part_map) return false;
  }
  std::memset(part_map.get(), 0, kPartMapSize);
  std::lock_guard<std::mutex> hold(mapLock_);
  failure_ = 0;
  return true;
}

bool DownloadFile::ReadSavedMap(std::wstring& saved) {
  // Behind every save and deletion queued before, so an earlier run's last save counts.
  try {
    saved = g_dbPool.enqueue([key = progress_key] { return DBHelper::Instance().GetConfigData(key); }).get();
    return true;
  } catch (...) {
    return false;
  }
}

int DownloadFile::TryResume() {
  if (!Reset()) return kOpenFailed;
  std::wstring saved;
  if (!ReadSavedMap(saved)) return kOpenFailed;
  if (saved.empty()) return kNotHeld;
  std::wstring bits;
  std::string claimed;
  SplitSavedMap(saved, bits, claimed);
  const std::string path = NarrowPath(temp_path);
  const std::string found = PathIdentity(path);
  if (found.empty() && errno != ENOENT && errno != EINVAL) {
    // Cannot look (a folder we may not read): neither the map nor the file is judged.
    last_error = errno;
    return kOpenFailed;
  }
  if (claimed.empty() || found != claimed) {
    // The file the map was saved for has gone, or another stands in its place: its parts are
    // not in there.
    VLOG("part map %s is stale: %s", progress_key.c_str(),
         claimed.empty() ? "it names no file"
         : found.empty() ? "its file has gone"
                         : "another file has its name");
    return DropSavedMap() ? kNotHeld : kOpenFailed;
  }
  int64_t length = 0;
  if (!OpenOwnFile(claimed, length)) return kOpenFailed;
  if (length == size) {
    LoadPartMap(bits, part_map.get());
    return kOpened;
  }
  // Wrong length: start over at full size. The lock stays held throughout. The map must be
  // known to be empty before the file has its full length again, or a later start would take
  // the zeros for the parts it names.
  if (!SaveClaim()) {
    VLOG("cannot empty the part map of %s", path.c_str());
    Close();
    return kOpenFailed;
  }
  return Allocate();
}

int DownloadFile::TryCreate() {
  if (!Reset()) return kOpenFailed;
  const std::string path = NarrowPath(temp_path);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    last_error = EEXIST;
    return kTaken;
  }
  // Made without a name, claimed, and only then named: a crash at any moment leaves no file, or
  // a file its claim names. Where the file system cannot make unnamed files, the file is made at
  // its name and claimed right after (a crash in between leaves an empty file nobody claims).
  const bool unnamed = temp_file.CreateUnnamed(FolderOf(temp_path));
  if (!unnamed && (temp_file.LastError() != EOPNOTSUPP || !temp_file.Create(temp_path))) {
    last_error = temp_file.LastError();
    return last_error == EEXIST ? kTaken : kOpenFailed;
  }
  file_id = FileIdentity(temp_file.Fd());
  if (file_id.empty() || !SaveClaim()) {
    last_error = file_id.empty() ? EINVAL : EIO;
    // Named but claimed by nothing: it goes again, while it is still ours.
    if (!unnamed && HoldsTempName()) unlink(path.c_str());
    Close();
    return kOpenFailed;
  }
  if (unnamed && !temp_file.Link(temp_path)) {
    last_error = temp_file.LastError();
    if (!DropSavedMap()) VLOG("cannot drop the claim on %s", path.c_str());
    Close();
    return last_error == EEXIST ? kTaken : kOpenFailed;
  }
  // The name must be on the disk before a map names a part of the file.
  if (!SyncFolders(temp_path, true)) {
    last_error = errno;
    Close();  // the claim names the file: a later start takes it up again
    return kOpenFailed;
  }
  return Allocate();
}

int DownloadFile::TryOpen() {
  const int resumed = TryResume();
  return resumed == kNotHeld ? TryCreate() : resumed;
}

std::wstring DownloadFile::SavedText() const { return SavedMapText(PartMapText(part_map.get(), part_count), file_id); }

bool DownloadFile::SaveClaim() {
  std::wstring text;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    text = SavedText();
  }
  try {
    return g_dbPool.enqueue([io = io, key = progress_key, text] { return io->SaveMap(key, text); }).get();
  } catch (...) {
    return false;
  }
}

bool DownloadFile::DropSavedMap() {
  try {
    return g_dbPool.enqueue([io = io, key = progress_key] { return io->DeleteMap(key); }).get();
  } catch (...) {
    return false;
  }
}

bool DownloadFile::HoldsTempName() const { return !file_id.empty() && PathIdentity(NarrowPath(temp_path)) == file_id; }

bool DownloadFile::OpenOwnFile(const std::string& identity, int64_t& length) {
  if (identity.empty() || PathIdentity(NarrowPath(temp_path)) != identity) {
    last_error = EEXIST;
    return false;
  }
  if (!OpenExistingFile(temp_path, temp_file, length)) {
    last_error = temp_file.LastError();
    return false;
  }
  if (FileIdentity(temp_file.Fd()) != identity) {
    // Replaced between the look and the open.
    last_error = EEXIST;
    Close();
    return false;
  }
  file_id = identity;
  return true;
}

bool DownloadFile::SyncFolders(const std::wstring& path, bool upToRoot) {
  std::wstring root = sync_root;
  while (!root.empty() && root.back() == L'/') root.pop_back();
  const std::wstring first = FolderOf(path);
  // Folders below the root lead up to it exactly.
  const bool below = upToRoot && !root.empty() && first.size() > root.size() &&
                     first.compare(0, root.size(), root) == 0 && first[root.size()] == L'/';
  for (std::wstring folder = first; !folder.empty(); folder = FolderOf(folder)) {
    if (!io->SyncDir(NarrowPath(folder))) return false;
    if (!below || folder.size() <= root.size()) break;
  }
  return true;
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
  if (err == ENOSPC || err == EDQUOT || err == EFBIG || (err == 0 && (fstat(fd, &st) != 0 || st.st_size < size))) {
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
  if (const int err = WriteAll(bytes, offset, length, written); err != 0) {
    VLOG("WriteToFile error write=%ld bufflen=%ld %s", static_cast<long>(written), static_cast<long>(length),
         std::strerror(err));
    // A disk that refused a write (read-only now, failing, full) refuses the rest too.
    MarkFailed(err);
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
      const int err = errno;
      VLOG("part data write-back failed %s", std::strerror(err));
      MarkFailed(err);
    }
  }
  Uncache(settled);
  return true;
}

void DownloadFile::Uncache(const std::deque<CachedRange>& ranges) {
  // Only clean pages go: a range written again meanwhile keeps its new pages until their turn.
  for (const CachedRange& range : ranges)
    posix_fadvise(temp_file.Fd(), range.offset, range.length, POSIX_FADV_DONTNEED);
}

bool DownloadFile::Failed() const {
  std::lock_guard<std::mutex> hold(mapLock_);
  return failure_ != 0;
}

bool DownloadFile::FailedForRoom() const {
  std::lock_guard<std::mutex> hold(mapLock_);
  return failure_ == ENOSPC || failure_ == EDQUOT;
}

void DownloadFile::MarkFailed(int err) {
  std::lock_guard<std::mutex> hold(mapLock_);
  if (failure_ == 0) failure_ = err != 0 ? err : EIO;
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
    if (failure_ != 0) return false;
    text = SavedText();
  }
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    before = nextSeq_;
  }
  // Every part the text names was written before the text was taken.
  // The descriptor the parts were written through: the file this record holds, whatever may
  // stand at its name meanwhile.
  if (!io->Datasync(temp_file.Fd())) {
    const int err = errno;
    VLOG("part data sync failed %s", std::strerror(err));
    MarkFailed(err);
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

int DownloadFile::WriteAll(const uint8_t* bytes, int64_t offset, int64_t length, int64_t& written) {
  const int fd = temp_file.Fd();
  while (written < length) {
    const int64_t piece = std::min(length - written, kWritePieceBytes);
    const ssize_t n = io->Pwrite(fd, bytes + written, static_cast<size_t>(piece), offset + written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return EIO;
    written += n;
  }
  return 0;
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
  temp_file.Close();
  std::lock_guard<std::mutex> hold(cacheLock_);
  cached_.clear();
  cachedBytes_ = 0;
}

namespace DownloadFlow {

void DeleteTempFiles(const std::wstring& downDir, const std::wstring& relPath, const std::wstring& share_fsid) {
  const std::wstring full = SanitizeSavePath(downDir, relPath);
  std::wstring folder, name;
  const bool named = !full.empty() && SplitPath(full, folder, name);
  DownloadFile scratch;
  if (named) scratch.SetTargetPath(full);

  // Every map of the row goes, whether or not its file is still there. A file goes with its map
  // only when it is the one the map was saved for, and no running download holds it.
  const std::string prefix = ProgressKeyPrefix(share_fsid);
  std::vector<std::string> keys;
  if (!share_fsid.empty()) keys = DBHelper::Instance().GetConfigKeys(prefix);
  for (const std::string& key : keys) {
    const int n = ProgressKeyIndex(key, prefix);
    if (n < 0 || n > 9) continue;
    std::wstring bits;
    std::string claimed;
    SplitSavedMap(DBHelper::Instance().GetConfigData(key), bits, claimed);
    if (named && !claimed.empty()) {
      scratch.BuildTempName(n);
      const std::string path = NarrowPath(scratch.temp_path);
      if (!IsFileWriteLocked(scratch.temp_path) && PathIdentity(path) == claimed) unlink(path.c_str());
    }
    try {
      DeleteConfigTask(key);
    } catch (...) {
      // The database pool has stopped: the map stays; it names a file that is gone or not its own,
      // so no later download takes anything for it.
    }
  }
  if (!named) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(NarrowPath(folder), ec)) return;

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
