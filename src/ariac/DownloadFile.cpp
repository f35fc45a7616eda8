// A download's file record: the opens that take or make its claim, the reservation, the finish
// and the map saver (see DownloadFile.h; the writes are DiskWrites').
#include "ariac/DownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "DAL/DBHelper.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadOneModel.h"

namespace {

// Why a commit did not happen when a stop ended its wait for the disk under the driver.
constexpr const char* kCommitStopped = "stopped before the disk under the driver had it";

// The least time between two syncs of the map saver.
constexpr std::chrono::milliseconds kSyncGap{200};

// The most a step of a reservation reserves, and the least. Where the disk writes zeros to
// reserve (FAT and exFAT), steps start at the least and grow while they are quick, so that none
// takes much more than a quarter of a second: a stop request is seen that often, and a
// single-threaded FUSE driver answers other requests in between.
constexpr int64_t kReserveStepBytes = 64 << 20;
constexpr int64_t kLeastReserveStepBytes = 1 << 20;
constexpr std::chrono::milliseconds kReserveStepTime{250};
// Through FUSE every request to the disk, the window's own lookups there too, waits for the
// driver, and fusefat takes one at a time: steps stay short, and each leaves the driver a moment
// for whatever waits behind it, so that a file dialog on that disk answers at once.
constexpr std::chrono::milliseconds kSharedReserveStepTime{40};
constexpr std::chrono::milliseconds kSharedReserveGap{2};

// The disk cannot take a file that long: no room (ENOSPC, EDQUOT), too big for the file system
// (EFBIG), or a FUSE driver's refusal to grow it (fusefat answers EPERM at 2 GiB and past FAT32's
// 4 GiB - 1, where the kernel says EFBIG).
bool IsNoRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EPERM; }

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
  recorded_final = -1;
  last_error = 0;
  last_cause.clear();
  commit_stopped = false;
  if (!part_map) {
    part_map.reset(new (std::nothrow) uint8_t[kPartMapSize]);
    if (!part_map) return false;
  }
  std::memset(part_map.get(), 0, kPartMapSize);
  last_file.clear();
  writes_.Reset();
  return true;
}

bool DownloadFile::ReadSavedMap(std::wstring& saved) { return ReadSavedText(progress_key, saved); }

int DownloadFile::Fail(int result, int err, const char* cause) {
  last_error = err;
  last_cause = cause ? cause : std::strerror(err);
  return result;
}

int DownloadFile::TryResume() {
  if (!Reset()) return Fail(kOpenFailed, 0, "no memory for the part map");
  last_file = temp_path;
  std::wstring saved;
  if (!ReadSavedMap(saved)) return Fail(kOpenFailed, 0, "the part map cannot be read");
  if (saved.empty()) return kNotHeld;
  std::wstring bits;
  std::string token;
  int recorded = -1;
  SplitSavedMap(saved, bits, token, &recorded);
  // A map of the build before tokens names its file by numbers; kept where they still say it.
  const std::string earlier = token.empty() ? EarlierIdentityIn(saved) : "";
  const std::string path = NarrowPath(temp_path);
  // What a creation cut short may have left.
  if (!token.empty()) unlink(NarrowPath(ScratchName(temp_path, token)).c_str());
  // Looked at through a reading descriptor first: another file is never opened for writing.
  const int look = token.empty() && earlier.empty() ? -1 : OpenToLook(path);
  if (look < 0 && (!token.empty() || !earlier.empty()) && errno != ENOENT && errno != ELOOP) {
    // Cannot look (a folder we may not read): neither the map nor the file is judged.
    return Fail(kOpenFailed, errno);
  }
  FileIo::Stat seen;
  const bool ours = look >= 0 && (token.empty() ? EarlierIdentity(look) == earlier : ReadClaim(look, *io) == token) &&
                    io->StatFd(look, seen);
  int64_t length = 0;
  if (ours) {
    const bool opened = OpenExistingFile(temp_path, temp_file, length);
    FileIo::Stat held;
    // The same file, told by the numbers of both descriptors while both are open, and still of the
    // length that holds the token, now that it is held. The token is not read again: through a
    // descriptor opened anew fusefat walks the whole file to its end, a second per GiB before the
    // first part is asked for, in which it answers no one.
    const bool same = opened && io->StatFd(temp_file.Fd(), held) && held.dev == seen.dev && held.ino == seen.ino;
    close(look);
    if (!opened) return Fail(kOpenFailed, temp_file.LastError());
    if (same && !token.empty() && length == size + kClaimBytes) {
      claim_token = token;
      recorded_final = recorded;
      LoadPartMap(bits, part_map.get());
      return kOpened;
    }
    if (same && token.empty()) return TakeOverEarlierFile(bits, length, ReadClaim(temp_file.Fd(), *io));
    Close();
  } else if (look >= 0) {
    close(look);
  }
  // The file the map was saved for has gone, or another stands in its place: its parts are not
  // in there.
  VLOG("part map %s is stale: %s", progress_key.c_str(),
       token.empty() && earlier.empty()  ? "it names no file"
       : access(path.c_str(), F_OK) != 0 ? "its file has gone"
                                         : "another file has its name");
  return DropSavedMap() ? kNotHeld : Fail(kOpenFailed, 0, "the part map cannot be deleted");
}

int DownloadFile::TakeOverEarlierFile(const std::wstring& bits, int64_t length, const std::string& carried) {
  // Given a token, then named by it: a crash in between leaves the token in the file, which the
  // next start takes from there.
  if (length == size + kClaimBytes && !carried.empty()) {
    claim_token = carried;
  } else if (length == size) {
    claim_token = NewClaimToken();
    const std::string trailer = ClaimTrailer(claim_token, size);
    if (claim_token.empty() || !WriteTrailer(trailer) || !io->Datasync(temp_file.Fd())) {
      const int err = errno;
      Close();
      return Fail(kOpenFailed, err);
    }
  } else {
    // Its own file, claimed before it had its length (that build saved the map first): made again
    // at this name.
    if (Holds(temp_path)) unlink(NarrowPath(temp_path).c_str());
    Close();
    return DropSavedMap() ? kNotHeld : Fail(kOpenFailed, 0, "the part map cannot be deleted");
  }
  LoadPartMap(bits, part_map.get());
  if (!SaveClaim()) {
    Close();
    return Fail(kOpenFailed, 0, "the part map cannot be saved");
  }
  VLOG_INFO("part map %s now names its file by a token", progress_key.c_str());
  return kOpened;
}

int DownloadFile::TryCreate() {
  if (!Reset()) return Fail(kOpenFailed, 0, "no memory for the part map");
  const std::string path = NarrowPath(temp_path);
  last_file = temp_path;
  FileIo::Stat st;
  if (io->StatPath(path, st)) return Fail(kTaken, EEXIST);
  if (errno != ENOENT) return Fail(kOpenFailed, errno);
  // The folder stands, with a durable name, before the claim names a file in it: made again if it
  // went after the first step.
  if (!MakeFolder(FolderOf(temp_path))) return kOpenFailed;
  // A file the disk cannot hold is refused before anything is made or filled.
  const int64_t largest = io->LargestFile(NarrowPath(FolderOf(temp_path)));
  if (largest >= 0 && size + kClaimBytes > largest) return Fail(kNoRoom, EFBIG);
  // A name the disk refuses would be refused only at the rename after the whole reservation (and
  // fusefat then loses the reserved file without freeing its room).
  if (!io->TakesName(path)) return Fail(errno == EEXIST ? kTaken : kOpenFailed, errno);
  claim_token = NewClaimToken();
  if (claim_token.empty()) return Fail(kOpenFailed, errno != 0 ? errno : EIO);
  // The map first, then the file under a name the token makes: a kill at any moment leaves no
  // file, or one that the next start or the row's deletion finds by its map.
  if (!SaveClaim()) {
    claim_token.clear();
    return Fail(kOpenFailed, 0, "the part map cannot be saved");
  }
  const std::string scratch = NarrowPath(ScratchName(temp_path, claim_token));
  last_file = Utf8ToWide(scratch);
  bool created = temp_file.Create(Utf8ToWide(scratch), FileHandle::Folder::kMustExist);
  // Another row's deletion removes the folders it leaves empty, this one too since it was made.
  if (!created && temp_file.LastError() == ENOENT) {
    if (!MakeFolder(FolderOf(temp_path))) {
      Abandon("");
      return kOpenFailed;
    }
    last_file = Utf8ToWide(scratch);
    created = temp_file.Create(Utf8ToWide(scratch), FileHandle::Folder::kMustExist);
  }
  if (!created) {
    const int err = temp_file.LastError();
    Abandon("");
    return Fail(kOpenFailed, err);
  }
  const int reserved = Reserve();
  if (reserved != kOpened) {
    // The cause stays that of the reservation.
    const int err = last_error;
    const std::string cause = last_cause;
    Abandon(scratch);
    last_error = err;
    last_cause = cause;
    return reserved;
  }
  const std::string trailer = ClaimTrailer(claim_token, size);
  if (!WriteTrailer(trailer) || !io->Datasync(temp_file.Fd())) {
    const int err = errno;
    Abandon(scratch);
    return Fail(IsNoRoom(err) ? kNoRoom : kOpenFailed, err);
  }
  if (!RenameNoReplace(*io, scratch, path)) {
    const int err = errno;
    Abandon(scratch);
    return Fail(err == EEXIST ? kTaken : kOpenFailed, err);
  }
  // The name must be on the disk before a map names a part of the file. The file is held anew
  // by its name (some FUSE drivers write through a descriptor by the name it was opened with).
  if (!SyncFolders(temp_path, true)) {
    const int err = errno;
    Close();  // the map names it: the next start takes it up again
    last_file = FolderOf(temp_path);
    return Fail(kOpenFailed, err);
  }
  last_file = temp_path;
  return HoldClaimed(temp_path, claim_token) ? kOpened : Fail(kOpenFailed, last_error);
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
  return SavedMapText(PartMapText(part_map.get(), part_count), claim_token, recorded_final);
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
  // A file still held says by its numbers whether `path` names it (both open at once, they tell
  // files apart on every file system), and its token is not read again: through a descriptor
  // opened anew fusefat walks the whole file to its end, a second per GiB in which it answers no
  // one. The held descriptor's lock goes with it, so a second one without a lock keeps it open.
  const int kept =
      temp_file.IsOpen() ? open(("/proc/self/fd/" + std::to_string(temp_file.Fd())).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  Close();
  int64_t length = 0;
  const bool opened = OpenExistingFile(path, temp_file, length);
  FileIo::Stat before, now;
  const bool same = kept >= 0 && opened && io->StatFd(kept, before) && io->StatFd(temp_file.Fd(), now) &&
                    before.dev == now.dev && before.ino == now.ino;
  if (kept >= 0) close(kept);
  if (!opened) {
    last_error = temp_file.LastError();
    return false;
  }
  if (length != size + kClaimBytes || (!same && ReadClaim(temp_file.Fd(), *io) != token)) {
    last_error = EEXIST;
    Close();
    return false;
  }
  return true;
}

bool DownloadFile::WriteTrailer(const std::string& trailer) {
  int64_t written = 0;
  const int err = WriteAll(*io, temp_file.Fd(), reinterpret_cast<const uint8_t*>(trailer.data()), size,
                           static_cast<int64_t>(trailer.size()), written);
  errno = err;
  return err == 0;
}

bool DownloadFile::Cut() {
  if (!io->Truncate(temp_file.Fd(), size) || !io->Datasync(temp_file.Fd())) return false;
  // Where a file's own sync reaches no disk, the name and the length are on it only after this:
  // before the row moves to the finished list with its map.
  if (writes_.SyncDeviceFor(temp_file.Fd(), NarrowPath(final_path))) return true;
  commit_stopped = !writes_.Failed();
  errno = commit_stopped ? EINTR : EIO;
  return false;
}

bool DownloadFile::SyncDiskUnder(const std::wstring& path) {
  const std::string name = NarrowPath(path);
  const int fd = OpenToLook(name);
  if (fd < 0) return Fail(false, errno);
  const bool synced = writes_.SyncDeviceFor(fd, name);
  close(fd);
  if (synced) return true;
  commit_stopped = !writes_.Failed();
  return commit_stopped ? Fail(false, 0, kCommitStopped) : Fail(false, EIO);
}

bool DownloadFile::CutClaimAt(const std::wstring& path) {
  if (!HoldClaimed(path, claim_token)) return false;
  if (!Cut()) {
    last_error = errno;
    Close();
    return false;
  }
  return true;
}

bool DownloadFile::CutFinished(const std::wstring& path) {
  const bool cut = CutClaimAt(path);
  Close();
  return cut;
}

bool DownloadFile::GiveFinalName() {
  const std::string temp = NarrowPath(temp_path);
  for (int i = 0; i <= kLastFinalName; ++i) {
    // Only the file this download wrote is given the name.
    if (!Holds(temp_path)) return Fail(false, 0, "the temporary name no longer holds the download's file");
    BuildFinalName(i);
    const std::string name = NarrowPath(final_path);
    FileIo::Stat st;
    // Something stands there, or a look that cannot tell.
    if (io->StatPath(name, st) || errno != ENOENT) continue;
    // Which file is the finished one is recorded before the rename, not inferred after it: a
    // kill from here on leaves a map that says where the file is.
    {
      std::lock_guard<std::mutex> hold(mapLock_);
      recorded_final = i;
    }
    if (!SaveClaim()) return Fail(false, 0, "the final name cannot be recorded");
    if (!RenameNoReplace(*io, temp, name)) {
      // Taken meanwhile: the next name is recorded first. Any other failure would come back at
      // every name, each after a commit.
      if (errno == EEXIST) continue;
      const int err = errno;
      VLOG("rename to %s failed %s", name.c_str(), std::strerror(err));
      return Fail(false, err);
    }
    // The new name is on the disk before the token goes: a power loss must not leave a cut file
    // under neither name.
    bool saved = SyncFolders(final_path, false);
    int err = errno;
    if (saved && !CutClaimAt(final_path)) {
      saved = false;
      err = last_error;
    }
    if (!saved && commit_stopped) return Fail(false, 0, kCommitStopped);
    if (!saved) {
      VLOG("saving the name %s failed %s", name.c_str(), std::strerror(err));
      return Fail(false, err, "its final name could not be saved");
    }
    return true;
  }
  return Fail(false, 0, "every final name is taken");
}

void DownloadFile::Adopt(const std::wstring& target, const SavedMap& map) {
  SetTargetPath(target);
  size = map.fields.size;
  crc32 = map.fields.crc32;
  part_mib = map.fields.partMib;
  part_count = map.Parts();
  temp_path = TempName(target_path, map.fields.n);
  progress_key = map.key;
  claim_token = map.token;
  recorded_final = map.finalName;
  LoadPartMap(map.bits, part_map.get());
}

bool DownloadFile::FinishFound(const std::wstring& target, const SavedMap& map, const ClaimedFile& found) {
  if (!found.finished || !Reset()) return Fail(false, 0, "no finished file");
  Adopt(target, map);
  return FinishHeld(found);
}

bool DownloadFile::FinishHeld(const ClaimedFile& found) {
  switch (found.where) {
    case ClaimedFile::kTemporary: {
      if (!Holds(temp_path) && !HoldClaimed(temp_path, claim_token)) return Fail(false, last_error);
      const bool named = GiveFinalName();
      Close();
      return named;
    }
    case ClaimedFile::kBothNames:
      // The second name first, while the two names still say they are one file (the one held, when
      // it is held).
      if ((!temp_file.IsOpen() || Holds(temp_path)) && SameFile(*io, NarrowPath(temp_path), NarrowPath(found.path)) &&
          unlink(NarrowPath(temp_path).c_str()) != 0 && errno != ENOENT)
        return Fail(false, errno);
      [[fallthrough]];
    case ClaimedFile::kFinal:
      final_path = found.path;
      return CutFinished(final_path) || Fail(false, last_error);
    case ClaimedFile::kFinalCut:
      final_path = found.path;
      Close();
      // A stop may have ended the finish's wait for the disk under the driver after the cut.
      return SyncDiskUnder(final_path);
    default:
      Close();
      return Fail(false, 0, "no finished file");
  }
}

namespace {

// What an open that failed says of the name: nothing of a download's stands there (missing, not a
// regular file, a symlink, or a file that carries no claim of this map), or nothing can be told.
bool NothingClaimedThere(int err) {
  return err == ENOENT || err == ENOTDIR || err == EEXIST || err == ELOOP || err == EISDIR || err == EINVAL;
}

// Whether `path` still names the file open at `fd`.
bool StillNames(FileIo& io, int fd, const std::string& path) {
  FileIo::Stat held, named;
  return io.StatFd(fd, held) && io.StatPath(path, named) && named.regular && held.dev == named.dev &&
         held.ino == named.ino;
}

}  // namespace

DownloadFile::Dropped DownloadFile::DropClaimed(const std::wstring& target, const SavedMap& map, bool keepFinished) {
  if (!Reset()) return Dropped::kKept;
  Adopt(target, map);
  // Held as a download holds it, so that no download takes it meanwhile; one a download holds is
  // that download's (the same item added again and started, or making its file).
  const bool held = HoldClaimed(temp_path, claim_token);
  if (!held && last_error == EWOULDBLOCK) return Dropped::kHeld;
  const auto kept = [this](const char* cause) {
    Close();
    last_cause = cause;
    return Dropped::kKept;
  };
  if (!held && !NothingClaimedThere(last_error)) return kept(std::strerror(last_error));
  // A missing name is a file gone only where the folder is there to say so: a stick that is out
  // leaves its folder missing, or a bare mount point.
  if (!held && (last_error == ENOENT || last_error == ENOTDIR) && !io->FolderReachable(NarrowPath(FolderOf(temp_path))))
    return kept("its folder cannot be reached: kept for a later start");
  // Stopped (the program is ending: the map's deletion may not be stored any more), nothing goes
  // that the map would not find again.
  const char* const stopped = "stopped: kept for a later start";
  const std::wstring scratchName = ScratchName(temp_path, claim_token);
  FileHandle scratch;
  int64_t length = 0;
  if (!OpenExistingFile(scratchName, scratch, length) && scratch.LastError() == EWOULDBLOCK) {
    Close();
    return Dropped::kHeld;
  }
  if (Stopping()) return kept(stopped);
  // What a creation cut short left: its name is the token's.
  if (scratch.IsOpen() && StillNames(*io, scratch.Fd(), NarrowPath(scratchName)))
    unlink(NarrowPath(scratchName).c_str());
  scratch.Close();
  const ClaimedFile found = keepFinished && map.Complete() ? LocateClaimedFile(*io, target_path, map) : ClaimedFile{};
  if (found.finished) {
    // The download's finished file, which the program ended before finishing: it stays,
    // finished. When that fails, the map still says where it is, and everything stays for a later
    // try. Any other file at a final name is the user's, a copy of a temporary file too.
    return FinishHeld(found) ? Dropped::kDone : Dropped::kKept;
  }
  // Its finish had begun, and its file is under neither name (moved away for now, maybe): with the
  // map gone nothing would say again which file it is.
  if (keepFinished && map.Recorded())
    return kept("its finished file is under neither of its names: kept for a later start");
  // Not finished, it goes as any temporary file of the row: with its map gone nothing would ever
  // claim it again. Only while its name still names the file held.
  if (held && Holds(temp_path)) {
    if (Stopping()) return kept(stopped);
    unlink(NarrowPath(temp_path).c_str());
  }
  Close();
  return Dropped::kDone;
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

bool DownloadFile::SyncRootName() {
  std::wstring root = sync_root;
  while (root.size() > 1 && root.back() == L'/') root.pop_back();
  const std::wstring parent = FolderOf(root);
  if (parent.empty() || io->SyncDir(NarrowPath(parent))) return true;
  // A folder this user may pass through but not read (a home folder of mode 0711) cannot be
  // opened to be synced: its names are its owner's to make durable.
  if (errno == EACCES) {
    VLOG_INFO("the name of %s cannot be synced: %s is not readable", WideToUtf8(root).c_str(),
              WideToUtf8(parent).c_str());
    return true;
  }
  last_file = parent;
  return Fail(false, errno);
}

bool DownloadFile::MakeFolder(const std::wstring& folder) {
  std::string failedAt;
  if (MakeFolderDurably(*io, NarrowPath(folder), failedAt)) return true;
  last_file = Utf8ToWide(failedAt);
  return Fail(false, errno);
}

bool DownloadFile::Stopping() const { return stop_flag && stop_flag->load(); }

int DownloadFile::Reserve() {
  const int fd = temp_file.Fd();
  // The download's bytes only: the claim's trailer then extends the file. fusefat loses a write
  // that starts in a file's last cluster unless it makes the file longer.
  const int64_t length = size;
  // fallocate where the file system has it; else the length grows by ftruncate (sparse where
  // the disk can be, zeros where not), else by a write at each step's end (fusefat).
  enum class Way { kAllocate, kTruncate, kWrite } way = Way::kAllocate;
  // Where the room is not written, steps would only cost the file a worse layout.
  const bool oneCall = io->ReservesWithoutWriting(fd);
  int64_t step = oneCall ? length : kLeastReserveStepBytes;
  const bool shared = !oneCall && io->ThroughFuse(fd);
  // Through FUSE the zeros pass the file's page cache at once and wait in the page cache of the
  // disk under the driver: where the file's sync reaches that disk, each step waits for it.
  const bool syncSteps = shared && io->SyncReachesDisk(fd);
  const auto stepTime = shared ? kSharedReserveStepTime : kReserveStepTime;
  for (int64_t at = 0; at < length;) {
    if (Stopping()) return Fail(kStopped, 0, "stopped");
    const int64_t piece = std::min(step, length - at);
    const auto began = std::chrono::steady_clock::now();
    bool done = false;
    if (way == Way::kAllocate) {
      done = io->Allocate(fd, at, piece);
      if (!done && at == 0 && IsUnsupported(errno)) {
        // No allocation: the writes will say when the disk is full, but not before the transfers
        // ran; the room a file system tells of is checked now.
        const int64_t free = io->FreeBytes(fd);
        if (free >= 0 && free < length + kClaimBytes) return Fail(kNoRoom, ENOSPC);
        way = Way::kTruncate;
        step = kLeastReserveStepBytes;
        continue;
      }
    } else if (way == Way::kTruncate) {
      done = io->Truncate(fd, at + piece);
      if (!done && (errno == EPERM || IsUnsupported(errno))) {
        way = Way::kWrite;
        continue;
      }
    } else {
      const uint8_t zero = 0;
      int64_t written = 0;
      const int err = WriteAll(*io, fd, &zero, at + piece - 1, 1, written);
      errno = err;
      done = err == 0;
    }
    // What a disk wrote as zeros goes to it now, step by step: the last sync then has little
    // left to do, and no later call waits for gigabytes of them.
    if (done && !(syncSteps ? io->Datasync(fd) : io->WaitWrittenBack(fd, at, piece))) done = false;
    if (!done) {
      const int err = errno;
      return Fail(IsNoRoom(err) ? kNoRoom : kOpenFailed, err);
    }
    at += piece;
    const auto took = std::chrono::steady_clock::now() - began;
    if (took > stepTime) {
      step = std::max(kLeastReserveStepBytes, step / 2);
    } else if (took < stepTime / 4 && step < kReserveStepBytes) {
      step = std::min(kReserveStepBytes, step * 2);
    }
    if (shared && at < length) std::this_thread::sleep_for(kSharedReserveGap);
  }
  // A file system may have made it shorter than asked without a word.
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(kOpenFailed, errno);
  if (st.st_size < length) return Fail(kNoRoom, ENOSPC);
  return kOpened;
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
  if (writes_.Failed()) return false;
  std::wstring text;
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    text = SavedText();
  }
  // Every part the text names was written before the text was taken.
  const DiskWrites::SyncMark before = writes_.Mark();
  if (!writes_.Sync()) return false;
  // Where the file's own sync reaches no disk, the disk under the driver's; a stop that does not
  // wait for it keeps the map saved last, which names only parts on the disk.
  const bool onDisk = writes_.SyncDevice();
  if (writes_.Failed()) return false;
  if (onDisk) SaveMap(std::move(text));
  // What was written before the sync has left the file's page cache.
  writes_.Synced(before);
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
  if (saver_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(saverLock_);
      saverQuit_ = true;
    }
    saverWake_.notify_one();
    saver_.join();
  }
  // No write comes after the last save: the descriptors of the places go before any rename (a
  // FUSE driver writes through a descriptor by the name it was opened with).
  writes_.ClosePlaces();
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

void DownloadFile::DeleteSavedMap() {
  try {
    g_dbPool.enqueue([io = io, key = progress_key] { io->DeleteMap(key); });
  } catch (...) {
  }
}

void DownloadFile::Close() {
  StopMapSaver();
  writes_.Close();
  temp_file.Close();
}
