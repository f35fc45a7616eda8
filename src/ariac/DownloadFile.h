// A download's target, its temporary file (target + ".tovi", preallocated at full size) and
// its part map (which parts are in the temporary file, saved in AppConfig so that a stopped or
// interrupted download resumes with the missing parts only).
//
// Download thread only, except DownloadFlow::DeleteTempFiles (any thread).
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Utils/FileUtil.h"

// --- Names (pure) ----------------------------------------------------------------------------
// The stem/extension split looks at the last path component only: "/d/a.b/readme" has no
// extension, so its target is "/d/a.b/readme.aext".

inline const std::wstring kNoExtPlaceholder = L".aext";

// `path` with ".aext" appended when its file name holds no '.'.
std::wstring TargetWithPlaceholder(const std::wstring& path);
// Final name i (0..14): stem + ("_c" + i when i >= 1) + extension, ".aext" dropped.
std::wstring FinalName(const std::wstring& target, int i);
// Temporary name N (0..9): stem + ("_c" + N when N >= 1) + extension + ".tovi"; ".aext" kept.
std::wstring TempName(const std::wstring& target, int n);
// share_fsid (UTF-8) _ size _ crc32 _ part_mib _ N.
std::string ProgressKey(const std::wstring& share_fsid, int64_t size, uint32_t crc32, int32_t partMib, int n);

// The saved text of a part map: one '0'/'1' per position 0 .. partCount + 1.
std::wstring PartMapText(const uint8_t* map, int32_t partCount);
// Loads a saved text: position k is set exactly when character k is '1'; text beyond the map
// is ignored, missing positions stay 0.
void LoadPartMap(const std::wstring& text, uint8_t* map);

// --- The file record ---------------------------------------------------------------------------

// The calls through which part bytes and the part map reach the disk and the database. Tests
// put a recorder in between to check the order of writes, syncs and saves, or to make one fail.
// Saves and deletions of maps run on the database pool, the rest on the download's threads.
class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset);
  virtual bool Datasync(int fd);
  virtual bool SaveMap(const std::string& key, const std::wstring& text);
  virtual bool DeleteMap(const std::string& key);
};
// The real thing (pwrite, fdatasync, AppConfig).
FileIo& DefaultFileIo();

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

  enum OpenResult : int { kOpenFailed = 0, kOpened = 1, kNoRoom = 2 };
  // Opens (or creates at full size) the current temp_path and loads its saved map.
  int TryOpen();
  // Writes bytes of a part at `offset` (any thread; the part is not recorded). False when not
  // all was written.
  bool WriteChunk(const uint8_t* bytes, int64_t offset, int64_t length);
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
  FileHandle temp_file;
  std::unique_ptr<uint8_t[]> part_map;  // kPartMapSize entries once the temp file was opened
  FileIo* io = &DefaultFileIo();          // must outlive the saves this file queued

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
  bool WriteAll(const uint8_t* bytes, int64_t offset, int64_t length, int64_t& written);
  std::shared_ptr<PendingMap> pendingMap_ = std::make_shared<PendingMap>();
  std::mutex mapLock_;
  int syncFd_ = -1;  // read-only: a sync needs no write access
  bool syncBroken_ = false;
  std::mutex saverLock_;
  std::condition_variable saverWake_;
  bool unsaved_ = false;
  bool saverQuit_ = false;
  std::thread saver_;
};
