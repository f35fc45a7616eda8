// A download's file record: its temporary file (target + ".tovi", preallocated at full size, with
// the download's token past its bytes) and its part map (which parts are in the temporary file,
// saved in AppConfig with the token, so that a stopped or interrupted download resumes with the
// missing parts only). Includes the names, the claim and the file layer the record stands on.
//
// Download thread only, except DownloadFlow::DeleteTempFiles (any thread).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utils/FileUtil.h"
#include "ariac/DiskWrites.h"
#include "ariac/DownloadClaim.h"
#include "ariac/DownloadNames.h"
#include "ariac/FileIo.h"

// The most of a temporary file that its download keeps in the page cache: enough for the disk to
// have deep queues, and a fixed set of pages that are used over and over, however big the file.
// Within it, a download keeps no more than about half a second of what its syncs have been seen to
// make durable (kWriteBackSpan), and no more than about a second not yet synced: on a stick that
// writes 8 MB/s a stop's last sync then lasts half a second to a second, not the 16 s that 128 MiB
// take, and a kill loses no more than that.
inline constexpr int64_t kCacheWindowBytes = 128 << 20;

class DownloadFile {
 public:
  explicit DownloadFile(std::wstring fsid = L"") : share_fsid(std::move(fsid)) {}
  ~DownloadFile() { Close(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  void SetTargetPath(const std::wstring& path);
  void BuildFinalName(int i);
  // Sets temp_path and progress_key for temporary name N.
  void BuildTempName(int n);

  // kTaken: something that is not this download's stands at temp_path; it is left untouched.
  // kNotHeld: this download holds no file at temp_path (nothing was tried).
  // kStopped: a stop request ended the file's creation; nothing of it is left.
  enum OpenResult : int { kOpenFailed = 0, kOpened = 1, kNoRoom = 2, kTaken = 3, kNotHeld = 4, kStopped = 5 };
  // Opens the file at temp_path that carries the token of the map saved under progress_key, with
  // that map. A map whose file is missing or carries another token or none is stale: it is
  // deleted (kNotHeld), and the file there is not touched (at most opened for reading).
  int TryResume();
  // Where nothing stands at temp_path (kTaken otherwise): saves an empty map with a new token
  // under progress_key, makes the file at its scratch name at full size with the token past its
  // bytes, then gives it temp_path without replacing anything and makes the name durable. The
  // room is reserved in steps, between which a stop request (stop_flag) ends it (kStopped).
  int TryCreate();
  // TryResume, and TryCreate when this download holds no file there.
  int TryOpen();
  // Writes bytes of a part at `offset` (any thread; the part is not recorded). False when not
  // all was written. The bytes go through the page cache, and the write-back starts at once;
  // the page cache holds no more than cache_window bytes of the file: past that, the writer
  // waits for the oldest ranges to be written back and drops them from the cache, and past about
  // a second of bytes not yet synced it syncs the file.
  bool WriteChunk(const uint8_t* bytes, int64_t offset, int64_t length) { return writes_.Write(bytes, offset, length); }
  // Whether the file system walks the file to each write (FileIo::WalksToWrite of the held file):
  // the writes then go through descriptors that each stay close behind where they write, one at a
  // time.
  bool WalksToWrite() { return writes_.WalksToWrite(); }
  // Where it does: a descriptor of its own walks to `offset` now, before the parts written there
  // first have come (see DiskWrites::ReachPlace).
  void ReachPlace(int64_t offset) { writes_.ReachPlace(offset); }
  // True once a write, a sync or a write-back of the file failed: what the page cache holds may
  // never reach the disk, so nothing more is recorded and the download has failed.
  bool Failed() const { return writes_.Failed(); }
  // The failure was the disk's lack of room (ENOSPC, EDQUOT).
  bool FailedForRoom() const { return writes_.FailedForRoom(); }
  // Whether the file at `path` is the one this record holds open. Numbers tell files apart while
  // one of them is open, so this holds on every file system.
  bool Holds(const std::wstring& path) const;
  // The finish of the complete file this record holds at temp_path: the lowest final name where
  // nothing stands is recorded in the saved map, and the rename waits for that commit; the rename
  // never replaces (a name taken meanwhile: the next one is recorded and tried). Then the folder is
  // synced and the token cut off; final_path names the file, which stays held. False with
  // last_cause set when any of it fails, or a stop ended the wait for the disk under the driver
  // after the cut (commit_stopped); the map then still says where the file is.
  bool GiveFinalName();
  // Finishes the file `map` was saved for where LocateClaimedFile found it (`found.finished`), as
  // the download's finished file beside `target`: the temporary file gets its final name as
  // GiveFinalName gives it, a second name of it goes, the token is cut off. final_path names it
  // then; the file is closed. False with last_cause set when any of it fails.
  bool FinishFound(const std::wstring& target, const SavedMap& map, const ClaimedFile& found);
  // The files `map` was saved for beside `target`, as a row's deletion and a finished download's
  // leftovers drop them: the temporary and the scratch file carrying its token are held as a
  // download holds them, and deleted only while their names still name the files held. With
  // `keepFinished`, the finished file of a map whose finish had begun (LocateClaimedFile) is
  // finished and kept instead, and one whose finish had begun but whose file is under neither name
  // is kept. A missing file counts as gone only in a folder that is there (FileIo::FolderReachable).
  // kHeld: a running download holds one of them (nothing was touched); kKept: the map must stay
  // (last_cause says why): that finish failed, the temporary file could not be looked at, its folder
  // could not be reached, the finished file was not found, or stop_flag was set before a file went.
  enum class Dropped { kDone, kHeld, kKept };
  Dropped DropClaimed(const std::wstring& target, const SavedMap& map, bool keepFinished);
  // Makes the name of `path` durable: its folder, and with `upToRoot` the folders above it up to
  // sync_root (those a download made hold its names too).
  bool SyncFolders(const std::wstring& path, bool upToRoot);
  // Makes the name of sync_root durable in the folder above it: a download folder that stood
  // already may have been made without a sync (a folder dialog's "new folder" is a plain mkdir),
  // and the syncs below it reach only up to it. Once per start, in its first step. A folder above
  // that this user cannot read is passed over. False with last_cause and last_file set when the
  // sync fails.
  bool SyncRootName();
  // Where a file's own sync reaches no disk (fusefat), what is synced of the file at `path` reaches
  // it only with a sync of the disk under the driver: waited for before a commit names the file,
  // however slow the saves found it. False with last_cause set when it failed, or when a stop ended
  // the wait first (commit_stopped).
  bool SyncDiskUnder(const std::wstring& path);
  // Makes `folder` with every folder above it that is missing, and the name of each made one
  // durable in its parent, so that a commit may name a file there once it returns. False with
  // last_cause and last_file set when a folder cannot be made or synced.
  bool MakeFolder(const std::wstring& folder);
  // Records a part whose bytes are all written: sets its map position and has the map saved
  // after a sync of the file's data (on the map saver's thread while it runs, else at once).
  // False when the save could not be queued.
  bool RecordPart(int32_t index);
  // The map saver: while parts are being recorded, a thread syncs the file's data and then
  // queues a save of the map as it stood before the sync, over and over while parts come in, so
  // the disk's sync time holds up neither the transfers nor the database pool. Stopping it (also
  // by Close) saves what is still unsaved first.
  void StartMapSaver();
  void StopMapSaver();
  // Queues the deletion of the saved map under progress_key.
  void DeleteSavedMap();
  void Close();

  bool MapSet(int32_t position) const;

  std::wstring share_fsid;
  uint32_t crc32 = 0;  // of the whole file; 0 = unknown
  int64_t size = 0;
  int32_t part_mib = 0;
  int32_t part_count = 0;
  std::wstring final_path;
  std::wstring target_path;
  std::wstring temp_path;
  std::string progress_key;
  std::string finished_key;                      // the map of the file this download finished: it goes with the move
  std::wstring sync_root;                        // the download folder: a new file's folders are synced up to it
  std::string claim_token;                       // the token temp_file carries while it is open
  int recorded_final = -1;                       // the final name its finish recorded in the map, -1 before
  int last_error = 0;                            // errno of the last failed open, 0 when no system call failed
  std::string last_cause;                        // why the last open failed, for the log
  std::wstring last_file;                        // the file (or folder) the failed call was on
  const std::atomic<bool>* stop_flag = nullptr;  // the download's stop request (reservation, writes)
  FileHandle temp_file;
  std::unique_ptr<uint8_t[]> part_map;       // kPartMapSize entries once the temp file was opened
  FileIo* io = &DefaultFileIo();             // must outlive the saves and disk syncs this file began
  int64_t cache_window = kCacheWindowBytes;  // the most the window may grow to
  // A stop ended the wait for the disk under the driver before a commit (SyncDiskUnder, the finish's
  // cut): the file has its name and length, maybe not yet on that disk, and the map that records the
  // final name stays for the next start to complete the finish.
  bool commit_stopped = false;

 private:
  // Saves of the map are coalesced: while one is queued on the database pool, a newer map only
  // replaces the text it will write. The map only grows, so the newest text is always right,
  // and the database keeps up however fast parts arrive. Throws when the pool has stopped.
  struct PendingMap {
    std::mutex lock;
    std::string key;
    std::wstring text;
    bool queued = false;
  };
  void SaveMap(std::wstring text);
  // Syncs the file's data, then saves the map as it was before the sync: a saved map never
  // names a part whose bytes a power loss could take. After a failed sync nothing more is
  // saved (the kernel may have dropped the pages it could not write).
  bool SyncAndSave();
  void SaverLoop();
  // Closes, and readies an empty map. False when there is no memory for it.
  bool Reset();
  // The text saved under progress_key, read behind every save queued before.
  bool ReadSavedMap(std::wstring& saved);
  // Saves the map with claim_token under progress_key and waits for it.
  bool SaveClaim();
  // Deletes the map under progress_key and waits for it.
  bool DropSavedMap();
  // The map as it is saved (under mapLock_).
  std::wstring SavedText() const;
  // Takes the layout, names and claim of `map`, a map of a download beside `target`.
  void Adopt(const std::wstring& target, const SavedMap& map);
  // The finish where `found` says the finished file is; the temporary file may be held already.
  // The file is closed after.
  bool FinishHeld(const ClaimedFile& found);
  // Holds the file at `path` when it carries `token` past the download's bytes (closed else).
  bool HoldClaimed(const std::wstring& path, const std::string& token);
  // Cuts the token off the held file and syncs the length, and where a file's sync reaches no disk,
  // the disk under the driver (SyncDiskUnder).
  bool Cut();
  // Holds the file the record claimed by the name `path` it has now (some FUSE drivers write
  // through a descriptor by the name it was opened with, and bring that name back), then cuts it.
  bool CutClaimAt(const std::wstring& path);
  // Cuts the token off the finished file at `path`; the file is closed again.
  bool CutFinished(const std::wstring& path);
  // Writes the claim's trailer past the held file's `size` bytes; errno set when it fails.
  bool WriteTrailer(const std::string& trailer);
  bool Stopping() const;
  // Reserves the room of the download's bytes, in steps (the trailer then makes the file longer);
  // kOpened, kNoRoom, kOpenFailed or kStopped.
  int Reserve();
  // Records why an open failed (`err` 0: no system call did; `cause` then says why) and returns
  // `result`.
  int Fail(int result, int err, const char* cause = nullptr);
  // The file of a map the build before tokens saved, open and held: given a token (unless it got
  // one already), with the map saved again to hold it.
  int TakeOverEarlierFile(const std::wstring& bits, int64_t length, const std::string& carried);
  // Gives up a file TryCreate made at `scratch`: it goes with its map; the file is closed.
  void Abandon(const std::string& scratch);
  std::shared_ptr<PendingMap> pendingMap_ = std::make_shared<PendingMap>();
  mutable std::mutex mapLock_;
  DiskWrites writes_{*this};
  std::mutex saverLock_;
  std::condition_variable saverWake_;
  bool unsaved_ = false;
  bool saverQuit_ = false;
  std::thread saver_;
};
