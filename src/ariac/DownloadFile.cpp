#include "ariac/DownloadFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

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

constexpr wchar_t kTokenMark = L'@';
constexpr size_t kTokenLetters = 32;
// Before the token in the trailer: what no download's bytes are taken for by chance, with the
// trailer's layout version.
constexpr char kClaimMark[8] = {'V', 'r', 'n', 'l', 'C', 'l', 'm', '1'};

bool IsToken(const std::string& text) {
  if (text.size() != 1 + kTokenLetters || text[0] != 'T') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// The folder part of a path: "/" for a file at the root, "" when it has none.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos || path == L"/") return std::wstring();
  return slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}

// A tag, then the value's hex digits as the letters 'a' to 'p'.
void AppendField(std::string& out, char tag, uint64_t value) {
  out += tag;
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += static_cast<char>('a' + ((value >> shift) & 0xF));
}

bool IsUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// The text saved under `key`, read behind every save and deletion queued before (so an earlier
// run's last save counts).
bool ReadSavedText(const std::string& key, std::wstring& saved) {
  try {
    saved = g_dbPool.enqueue([key] { return DBHelper::Instance().GetConfigData(key); }).get();
    return true;
  } catch (...) {
    return false;
  }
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

bool FileIo::Allocate(int fd, int64_t length) {
  // fallocate itself, not posix_fallocate: where the file system cannot allocate, the C
  // library's stand-in writes every block, which can take hours and cannot be stopped.
  for (;;) {
    if (fallocate(fd, 0, 0, length) == 0) return true;
    if (errno != EINTR) return false;
  }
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

std::string NewClaimToken() {
  uint8_t random[kTokenLetters / 2];
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  std::string token = "T";
  for (uint8_t b : random) {
    token += static_cast<char>('a' + (b >> 4));
    token += static_cast<char>('a' + (b & 0xF));
  }
  return token;
}

std::string EarlierIdentity(int fd) {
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
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return "";
  AppendField(id, 'G', static_cast<uint32_t>(generation));
  return id;
}

std::string EarlierIdentityIn(const std::wstring& saved) {
  const size_t mark = saved.rfind(kTokenMark);
  if (mark == std::wstring::npos) return "";
  std::string id;
  for (size_t i = mark + 1; i < saved.size(); ++i) {
    const wchar_t c = saved[i];
    if (!((c >= L'a' && c <= L'p') || c == L'I' || c == L'B' || c == L'N' || c == L'G')) return "";
    id += static_cast<char>(c);
  }
  // Only the inode number with the birth time or the generation told a file from the next made
  // at its name; the device did not.
  const bool strong =
      id.size() > 1 && id[0] == 'I' &&
      (id.find('G') != std::string::npos || (id.find('B') != std::string::npos && id.find('N') != std::string::npos));
  return strong ? id : "";
}

std::string ClaimTrailer(const std::string& token, int64_t size) {
  std::string trailer(kClaimMark, sizeof kClaimMark);
  trailer += token.substr(1);
  const auto length = static_cast<uint64_t>(size);
  for (int i = 0; i < 8; ++i) trailer += static_cast<char>((length >> (8 * i)) & 0xFF);
  return trailer;
}

std::string ReadClaim(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kClaimBytes) return "";
  char trailer[kClaimBytes];
  const int64_t at = st.st_size - kClaimBytes;
  ssize_t n = 0;
  do n = pread(fd, trailer, sizeof trailer, at);
  while (n < 0 && errno == EINTR);
  if (n != kClaimBytes || std::memcmp(trailer, kClaimMark, sizeof kClaimMark) != 0) return "";
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(trailer[kClaimBytes - 8 + i]);
  // The trailer says where it sits: the bytes of a download of another size are no claim.
  if (size != static_cast<uint64_t>(at)) return "";
  std::string token = "T" + std::string(trailer + sizeof kClaimMark, kTokenLetters);
  return IsToken(token) ? token : "";
}

std::string ReadClaimAt(const std::string& path) {
  const int fd = OpenToLook(path);
  if (fd < 0) return "";
  std::string token = ReadClaim(fd);
  close(fd);
  return token;
}

std::wstring ScratchName(const std::wstring& tempPath, const std::string& token) {
  const std::wstring folder = FolderOf(tempPath);
  return (folder == L"/" ? L"" : folder) + L"/." + std::wstring(token.begin(), token.end()) + L".tovi";
}

std::wstring SavedMapText(const std::wstring& mapText, const std::string& token) {
  if (token.empty()) return mapText;
  return mapText + kTokenMark + std::wstring(token.begin(), token.end());
}

void SplitSavedMap(const std::wstring& saved, std::wstring& mapText, std::string& token) {
  token.clear();
  const size_t mark = saved.rfind(kTokenMark);
  if (mark == std::wstring::npos) {
    mapText = saved;
    return;
  }
  mapText = saved.substr(0, mark);
  std::string rest;
  for (size_t i = mark + 1; i < saved.size(); ++i) {
    if (saved[i] > 0x7F) return;
    rest += static_cast<char>(saved[i]);
  }
  if (IsToken(rest)) token = std::move(rest);
}

bool RenameNoReplace(FileIo& io, const std::string& from, const std::string& to) {
  if (io.Rename(from, to, RENAME_NOREPLACE)) return true;
  if (!IsUnsupported(errno)) return false;
  // NFS, and FUSE file systems without the flag: a second name never replaces either.
  if (io.Link(from, to)) {
    unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && !IsUnsupported(errno)) return false;
  // Neither (FUSE file systems without links): look, then rename. Only this program makes these
  // names, one download at a time, so nothing of ours comes in between.
  FileIo::Stat st;
  if (io.StatPath(to, st)) {
    errno = EEXIST;
    return false;
  }
  return io.Rename(from, to, 0);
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
  claim_token.clear();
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

bool DownloadFile::ReadSavedMap(std::wstring& saved) { return ReadSavedText(progress_key, saved); }

int DownloadFile::TryResume() {
  if (!Reset()) return kOpenFailed;
  std::wstring saved;
  if (!ReadSavedMap(saved)) return kOpenFailed;
  if (saved.empty()) return kNotHeld;
  std::wstring bits;
  std::string token;
  SplitSavedMap(saved, bits, token);
  // A map of the build before tokens names its file by numbers; kept where they still say it.
  const std::string earlier = token.empty() ? EarlierIdentityIn(saved) : "";
  const std::string path = NarrowPath(temp_path);
  // What a creation cut short may have left.
  if (!token.empty()) unlink(NarrowPath(ScratchName(temp_path, token)).c_str());
  // Looked at through a reading descriptor first: another file is never opened for writing.
  const int look = token.empty() && earlier.empty() ? -1 : OpenToLook(path);
  if (look < 0 && (!token.empty() || !earlier.empty()) && errno != ENOENT && errno != ELOOP) {
    // Cannot look (a folder we may not read): neither the map nor the file is judged.
    last_error = errno;
    return kOpenFailed;
  }
  FileIo::Stat seen;
  const bool ours = look >= 0 && (token.empty() ? EarlierIdentity(look) == earlier : ReadClaim(look) == token) &&
                    io->StatFd(look, seen);
  if (look >= 0) close(look);
  int64_t length = 0;
  if (ours) {
    if (!OpenExistingFile(temp_path, temp_file, length)) {
      last_error = temp_file.LastError();
      return kOpenFailed;
    }
    FileIo::Stat held;
    // The same file, and still carrying the token, now that it is held.
    if (io->StatFd(temp_file.Fd(), held) && held.dev == seen.dev && held.ino == seen.ino) {
      const std::string carried = ReadClaim(temp_file.Fd());
      if (!token.empty() && length == size + kClaimBytes && carried == token) {
        claim_token = token;
        LoadPartMap(bits, part_map.get());
        return kOpened;
      }
      if (token.empty()) return TakeOverEarlierFile(bits, length, carried);
    }
    Close();
  }
  // The file the map was saved for has gone, or another stands in its place: its parts are not
  // in there.
  VLOG("part map %s is stale: %s", progress_key.c_str(),
       token.empty() && earlier.empty()  ? "it names no file"
       : access(path.c_str(), F_OK) != 0 ? "its file has gone"
                                         : "another file has its name");
  return DropSavedMap() ? kNotHeld : kOpenFailed;
}

int DownloadFile::TakeOverEarlierFile(const std::wstring& bits, int64_t length, const std::string& carried) {
  // Given a token, then named by it: a crash in between leaves the token in the file, which the
  // next start takes from there.
  if (length == size + kClaimBytes && !carried.empty()) {
    claim_token = carried;
  } else if (length == size) {
    claim_token = NewClaimToken();
    const std::string trailer = ClaimTrailer(claim_token, size);
    if (claim_token.empty() || !temp_file.WriteAt(size, trailer.data(), trailer.size()) ||
        !io->Datasync(temp_file.Fd())) {
      last_error = errno;
      Close();
      return kOpenFailed;
    }
  } else {
    Close();
    return DropSavedMap() ? kNotHeld : kOpenFailed;
  }
  LoadPartMap(bits, part_map.get());
  if (!SaveClaim()) {
    last_error = EIO;
    Close();
    return kOpenFailed;
  }
  VLOG_INFO("part map %s now names its file by a token", progress_key.c_str());
  return kOpened;
}

int DownloadFile::TryCreate() {
  if (!Reset()) return kOpenFailed;
  const std::string path = NarrowPath(temp_path);
  FileIo::Stat st;
  if (io->StatPath(path, st)) {
    last_error = EEXIST;
    return kTaken;
  }
  claim_token = NewClaimToken();
  if (claim_token.empty()) {
    last_error = errno != 0 ? errno : EIO;
    return kOpenFailed;
  }
  // The map first, then the file under a name the token makes: a kill at any moment leaves no
  // file, or one that the next start or the row's deletion finds by its map.
  if (!SaveClaim()) {
    last_error = EIO;
    claim_token.clear();
    return kOpenFailed;
  }
  const std::string scratch = NarrowPath(ScratchName(temp_path, claim_token));
  if (!temp_file.Create(Utf8ToWide(scratch))) {
    last_error = temp_file.LastError();
    Abandon("");
    return kOpenFailed;
  }
  const int allocated = Allocate();
  if (allocated != kOpened) {
    Abandon(scratch);
    return allocated;
  }
  const std::string trailer = ClaimTrailer(claim_token, size);
  if (!temp_file.WriteAt(size, trailer.data(), trailer.size()) || !io->Datasync(temp_file.Fd())) {
    last_error = errno;
    Abandon(scratch);
    return last_error == ENOSPC || last_error == EDQUOT || last_error == EFBIG ? kNoRoom : kOpenFailed;
  }
  if (!RenameNoReplace(*io, scratch, path)) {
    last_error = errno;
    Abandon(scratch);
    return last_error == EEXIST ? kTaken : kOpenFailed;
  }
  // The name must be on the disk before a map names a part of the file. The file is held anew
  // by its name (some FUSE drivers write through a descriptor by the name it was opened with).
  if (!SyncFolders(temp_path, true)) {
    last_error = errno;
    Close();  // the map names it: a later start takes it up again
    return kOpenFailed;
  }
  return HoldClaimed(temp_path, claim_token) ? kOpened : kOpenFailed;
}

void DownloadFile::Abandon(const std::string& scratch) {
  if (!scratch.empty() && Holds(Utf8ToWide(scratch))) unlink(scratch.c_str());
  Close();
  if (!DropSavedMap()) VLOG("cannot drop the claim on %s", NarrowPath(temp_path).c_str());
  claim_token.clear();
}

int DownloadFile::TryOpen() {
  const int resumed = TryResume();
  return resumed == kNotHeld ? TryCreate() : resumed;
}

std::wstring DownloadFile::SavedText() const {
  return SavedMapText(PartMapText(part_map.get(), part_count), claim_token);
}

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

bool DownloadFile::Holds(const std::wstring& path) const {
  FileIo::Stat held, named;
  return temp_file.IsOpen() && io->StatFd(temp_file.Fd(), held) && io->StatPath(NarrowPath(path), named) &&
         named.regular && held.dev == named.dev && held.ino == named.ino;
}

bool DownloadFile::HoldClaimed(const std::wstring& path, const std::string& token) {
  Close();
  int64_t length = 0;
  if (!OpenExistingFile(path, temp_file, length)) {
    last_error = temp_file.LastError();
    return false;
  }
  if (length != size + kClaimBytes || ReadClaim(temp_file.Fd()) != token) {
    last_error = EEXIST;
    Close();
    return false;
  }
  return true;
}

bool DownloadFile::Cut() { return io->Truncate(temp_file.Fd(), size) && io->Datasync(temp_file.Fd()); }

bool DownloadFile::CutClaimAt(const std::wstring& path) {
  // Held anew by the name it has now: some FUSE drivers write through a descriptor by the name
  // it was opened with, and bring that name back.
  if (!HoldClaimed(path, claim_token)) return false;
  if (!Cut()) {
    last_error = errno;
    Close();
    return false;
  }
  return true;
}

bool DownloadFile::TakeUncutCopy(const std::wstring& path) {
  const std::string token = ReadClaimAt(NarrowPath(path));
  if (token.empty()) return false;
  // The maps of this download, whichever temporary name each was saved for.
  std::vector<int> names;
  for (int n = 0; n <= kLastTempName; ++n) {
    std::wstring saved, bits;
    std::string held;
    if (!ReadSavedText(ProgressKey(share_fsid, size, crc32, part_mib, n), saved)) return false;
    SplitSavedMap(saved, bits, held);
    if (held == token) names.push_back(n);
  }
  if (names.empty()) return false;
  if (!HoldClaimed(path, token)) return false;
  if (!Cut()) {
    last_error = errno;
    Close();
    return false;
  }
  for (int n : names) {
    BuildTempName(n);
    // A rename by a second name leaves the first until it is removed.
    if (Holds(temp_path)) unlink(NarrowPath(temp_path).c_str());
    DropSavedMap();
  }
  Close();
  return true;
}

bool DownloadFile::SyncFolders(const std::wstring& path, bool upToRoot) {
  std::wstring root = sync_root;
  while (root.size() > 1 && root.back() == L'/') root.pop_back();
  const std::wstring first = FolderOf(path);
  // Folders below the root lead up to it exactly.
  const bool below = upToRoot && !root.empty() && first.size() > root.size() &&
                     first.compare(0, root.size(), root) == 0 && (root == L"/" || first[root.size()] == L'/');
  for (std::wstring folder = first; !folder.empty(); folder = FolderOf(folder)) {
    if (!io->SyncDir(NarrowPath(folder))) return false;
    if (!below || folder.size() <= root.size()) break;
  }
  return true;
}

int DownloadFile::Allocate() {
  const int fd = temp_file.Fd();
  const int64_t length = size + kClaimBytes;
  int err = io->Allocate(fd, length) ? 0 : errno;
  if (IsUnsupported(err)) {
    // No allocation on this file system: check the free room; the claim then extends the file
    // (sparsely where the file system can, with zeros where it cannot).
    // A file system that reports no size at all (FUSE drivers without statfs) says nothing of
    // its room: the writes will.
    struct statvfs vfs {};
    err = fstatvfs(fd, &vfs) == 0 && vfs.f_blocks != 0 &&
                  static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) < length
              ? ENOSPC
              : 0;
    if (err == 0) return kOpened;
  }
  struct stat st {};
  if (err == ENOSPC || err == EDQUOT || err == EFBIG || (err == 0 && (fstat(fd, &st) != 0 || st.st_size < length))) {
    last_error = err != 0 ? err : ENOSPC;
    return kNoRoom;
  }
  if (err != 0) {
    last_error = err;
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
  // only when it carries the map's token and no running download holds it: the temporary file,
  // the scratch file of a creation cut short, and a finished file whose token was never cut off.
  const std::string prefix = ProgressKeyPrefix(share_fsid);
  std::vector<std::string> keys;
  if (!share_fsid.empty()) keys = DBHelper::Instance().GetConfigKeys(prefix);
  auto removeClaimed = [](const std::wstring& path, const std::string& token) {
    const std::string p = NarrowPath(path);
    if (!IsFileWriteLocked(path) && ReadClaimAt(p) == token) unlink(p.c_str());
  };
  for (const std::string& key : keys) {
    const int n = ProgressKeyIndex(key, prefix);
    if (n < 0 || n > kLastTempName) continue;
    std::wstring bits;
    std::string token;
    SplitSavedMap(DBHelper::Instance().GetConfigData(key), bits, token);
    if (named && !token.empty()) {
      scratch.BuildTempName(n);
      removeClaimed(scratch.temp_path, token);
      unlink(NarrowPath(ScratchName(scratch.temp_path, token)).c_str());
      for (int i = 0; i <= kLastFinalName; ++i) {
        scratch.BuildFinalName(i);
        removeClaimed(scratch.final_path, token);
      }
    }
    try {
      DeleteConfigTask(key);
    } catch (...) {
      // The database pool has stopped: the map stays; its token is in no file any more.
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
