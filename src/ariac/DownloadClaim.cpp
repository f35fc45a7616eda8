// A download's claim on its temporary file and the maps it saved (see DownloadClaim.h).
#include "ariac/DownloadClaim.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DAL/DBHelper.h"
#include "Utils/FileUtil.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadOneModel.h"
#include "ariac/FileIo.h"

namespace {

constexpr wchar_t kTokenMark = L'@';
// Before the token: the final name the finish is about to give the file, as a letter ('a' + i).
constexpr wchar_t kFinalMark = L'>';
constexpr size_t kTokenLetters = 32;
// Before the token in the trailer: what no download's bytes are taken for by chance, with the
// trailer's layout version.
constexpr char kClaimMark[8] = {'V', 'r', 'n', 'l', 'C', 'l', 'm', '1'};

bool IsToken(const std::string& text) {
  if (text.size() != 1 + kTokenLetters || text[0] != 'T') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// A tag, then the value's hex digits as the letters 'a' to 'p'.
void AppendField(std::string& out, char tag, uint64_t value) {
  out += tag;
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += static_cast<char>('a' + ((value >> shift) & 0xF));
}

}  // namespace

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

std::string ReadClaim(int fd, FileIo& io) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kClaimBytes) return "";
  char trailer[kClaimBytes];
  const int64_t at = st.st_size - kClaimBytes;
  ssize_t n = 0;
  do n = io.Pread(fd, trailer, sizeof trailer, at);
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
  std::string token = ReadClaim(fd, DefaultFileIo());
  close(fd);
  return token;
}

// The path bound of the names a download makes counts on this length.
static_assert(1 + 1 + kTokenLetters + 5 == kScratchNameBytes);

std::wstring ScratchName(const std::wstring& tempPath, const std::string& token) {
  const std::wstring folder = FolderOf(tempPath);
  return (folder == L"/" ? L"" : folder) + L"/." + std::wstring(token.begin(), token.end()) + L".tovi";
}

std::wstring SavedMapText(const std::wstring& mapText, const std::string& token, int finalName) {
  if (token.empty()) return mapText;
  std::wstring text = mapText;
  if (finalName >= 0 && finalName <= kLastFinalName) {
    text += kFinalMark;
    text += static_cast<wchar_t>(L'a' + finalName);
  }
  return text + kTokenMark + std::wstring(token.begin(), token.end());
}

void SplitSavedMap(const std::wstring& saved, std::wstring& mapText, std::string& token, int* finalName) {
  token.clear();
  if (finalName) *finalName = -1;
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
  if (!IsToken(rest)) return;
  token = std::move(rest);
  // The recorded final name stands only with a token: the build before tokens saved none.
  const size_t n = mapText.size();
  if (n >= 2 && mapText[n - 2] == kFinalMark && mapText[n - 1] >= L'a' && mapText[n - 1] <= L'a' + kLastFinalName) {
    if (finalName) *finalName = static_cast<int>(mapText[n - 1] - L'a');
    mapText.resize(n - 2);
  }
}

int32_t SavedMap::Parts() const {
  if (fields.size <= 0 || fields.partMib <= 0) return 0;
  const int64_t partBytes = int64_t{fields.partMib} << 20;
  const int64_t parts = fields.size / partBytes + (fields.size % partBytes != 0 ? 1 : 0);
  return parts + 2 > kPartMapSize ? 0 : static_cast<int32_t>(parts);
}

bool SavedMap::Complete() const {
  const int32_t parts = Parts();
  if (parts <= 0 || static_cast<int64_t>(bits.size()) < int64_t{parts} + 2) return false;
  return std::all_of(bits.begin() + 2, bits.begin() + 2 + parts, [](wchar_t c) { return c == L'1'; });
}

bool SavedMap::Recorded() const { return !token.empty() && finalName >= 0 && Complete(); }

std::vector<SavedMap> SavedMapsOf(const std::wstring& share_fsid) {
  std::vector<SavedMap> maps;
  if (share_fsid.empty()) return maps;
  const std::string prefix = ProgressKeyPrefix(share_fsid);
  for (std::string& key : DBHelper::Instance().GetConfigKeys(prefix)) {
    SavedMap map;
    if (!ParseProgressKey(key, prefix, map.fields)) continue;
    SplitSavedMap(DBHelper::Instance().GetConfigData(key), map.bits, map.token, &map.finalName);
    map.key = std::move(key);
    maps.push_back(std::move(map));
  }
  return maps;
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
  // A look that failed otherwise (EIO, EACCES) says nothing of what stands there.
  if (errno != ENOENT) return false;
  return io.Rename(from, to, 0);
}

bool SameFile(FileIo& io, const std::string& a, const std::string& b) {
  FileIo::Stat first, second;
  return io.StatPath(a, first) && io.StatPath(b, second) && first.regular && second.regular &&
         first.dev == second.dev && first.ino == second.ino;
}

namespace {

// The length of the regular file at `path` and the token it carries ("" for none); false when
// nothing is there to look at. Nothing is opened for writing.
bool LookAt(const std::string& path, int64_t& length, std::string& token) {
  const int fd = OpenToLook(path);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  length = st.st_size;
  token = regular ? ReadClaim(fd) : "";
  close(fd);
  return regular;
}

}  // namespace

ClaimedFile LocateClaimedFile(FileIo& io, const std::wstring& target, const SavedMap& map) {
  ClaimedFile found;
  if (map.token.empty() || map.fields.n < 0 || map.fields.n > kLastTempName || target.empty()) return found;
  const int64_t size = map.fields.size;
  const bool recorded = map.Recorded();
  const std::wstring temp = TempName(target, map.fields.n);
  int64_t length = 0;
  std::string carried;
  if (LookAt(NarrowPath(temp), length, carried) && length == size + kClaimBytes && carried == map.token) {
    // The rename's link fallback names its file twice until it removes the first name. A map
    // without a record may come from a build that renamed to any free name.
    const int first = recorded ? map.finalName : 0;
    const int last = recorded ? map.finalName : kLastFinalName;
    for (int i = first; i <= last; ++i) {
      const std::wstring name = FinalName(target, i);
      if (SameFile(io, NarrowPath(temp), NarrowPath(name))) return {ClaimedFile::kBothNames, name, map.Complete()};
    }
    return {ClaimedFile::kTemporary, temp, recorded};
  }
  if (!recorded) return found;
  const std::wstring name = FinalName(target, map.finalName);
  if (!LookAt(NarrowPath(name), length, carried)) return found;
  if (length == size + kClaimBytes && carried == map.token) return {ClaimedFile::kFinal, name, true};
  if (length == size && carried.empty()) return {ClaimedFile::kFinalCut, name, true};
  return found;
}
