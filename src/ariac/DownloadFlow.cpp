#include "ariac/DownloadFlow.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "DAL/DBHelper.h"
#include "DAL/DownloadsWork.h"
#include "DAL/HttpHelper.h"
#include "DAL/ServerAPI_Down.h"
#include "DAL/ServerAPI_Tovi.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/FileUtil.h"
#include "Utils/Hash.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "platform/Clock.h"
#include "platform/KeepAwake.h"

namespace DownloadFlow {
namespace {

bool IsToviId(const std::wstring& id) { return id.rfind(L"tovi-", 0) == 0; }

// The map under `taken.key` as it is now, when it still holds the token taken (or none, for a map
// of the build before tokens), read behind every save and deletion queued before; nullopt else.
// Throws when the database pool has stopped.
std::optional<SavedMap> CurrentMap(const SavedMap& taken) {
  return g_dbPool
      .enqueue([taken]() -> std::optional<SavedMap> {
        const std::wstring saved = DBHelper::Instance().GetConfigData(taken.key);
        SavedMap now = taken;
        SplitSavedMap(saved, now.bits, now.token, &now.finalName);
        if (saved.empty() || now.token != taken.token) return std::nullopt;
        return now;
      })
      .get();
}

// A download's saved maps: its own, and the keys of those a recorded deletion holds (the same
// item's row deleted before, whose deletion comes back for them where it could not act on them),
// read behind every write queued before. Throws when the database pool has stopped.
struct RowMaps {
  std::vector<SavedMap> own;
  std::set<std::string> held;
};
RowMaps MapsOfRow(const std::wstring& share_fsid) {
  return g_dbPool
      .enqueue([share_fsid] {
        RowMaps maps;
        const std::set<std::pair<std::string, std::string>> taken = MapsTakenByDeletions();
        for (SavedMap& map : SavedMapsOf(share_fsid)) {
          if (taken.count({map.key, map.token}) > 0) {
            maps.held.insert(map.key);
          } else {
            maps.own.push_back(std::move(map));
          }
        }
        return maps;
      })
      .get();
}

// Deletes the map under `map.key` only while it holds the token taken. Throws when the database
// pool has stopped.
void DeleteIfStillSaved(FileIo& io, const SavedMap& map) {
  auto queued = g_dbPool.enqueue([io = &io, key = map.key, token = map.token] {
    std::wstring bits;
    std::string now;
    SplitSavedMap(DBHelper::Instance().GetConfigData(key), bits, now);
    if (now == token) io->DeleteMap(key);
  });
  (void)queued;
}

// Gives back the pages a check read: the file is not read again.
void Uncache(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

// Deletes the temporary file of a failed check, only while it is still the download's own.
void RemoveTempFile(DownloadFile& file) {
  if (file.Holds(file.temp_path)) unlink(WideToUtf8(file.temp_path).c_str());
}

// What the download knows of its bytes, to check a file with while the file check is on.
struct Expected {
  std::wstring contentHash;  // of a cloud item
  uint32_t crc32 = 0;
};

Expected ExpectedOf(const DownloadModelPtr& model) {
  Expected expected;
  if (!AppContext::Instance().verify_tovi_hash) return expected;
  if (IsToviId(model->share_fsid)) expected.contentHash = ToviHashFromId(model->share_fsid);
  expected.crc32 = model->file->crc32;
  return expected;
}

enum class Check { kMatches, kDiffers, kStopped };

// The content hash of the first `length` bytes behind `fd`.
Check CheckContentHash(int fd, int64_t length, const std::wstring& expected, const std::atomic<bool>& stop) {
  if (lseek(fd, 0, SEEK_SET) != 0) return Check::kDiffers;
  const std::wstring hash = ToviHashStream(fd, kToviBlockSize, kToviPieceSize, &stop, length);
  Uncache(fd);
  if (stop) return Check::kStopped;
  return hash == expected ? Check::kMatches : Check::kDiffers;
}

Check CheckCrc(int fd, int64_t length, uint32_t expected, const std::atomic<bool>& stop) {
  const uint32_t crc = Crc32().CalcFile(fd, &stop, length);
  Uncache(fd);
  if (stop) return Check::kStopped;
  return crc == expected ? Check::kMatches : Check::kDiffers;
}

// A finished copy at `path`: the download's size, and what is known of its bytes agrees. Read
// only, so a copy the user made read-only counts too.
Check CheckCopy(const std::wstring& path, int64_t size, const Expected& expected, const std::atomic<bool>& stop) {
  const int fd = OpenToLook(WideToUtf8(path));
  if (fd < 0) return Check::kDiffers;
  struct stat st {};
  Check check = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size ? Check::kMatches : Check::kDiffers;
  if (check == Check::kMatches && !expected.contentHash.empty())
    check = CheckContentHash(fd, size, expected.contentHash, stop);
  if (check == Check::kMatches && expected.crc32 != 0) check = CheckCrc(fd, size, expected.crc32, stop);
  close(fd);
  return check;
}

}  // namespace

void ReportStopped(const DownloadModelPtr& model) {
  model->file->Close();
  model->prog.UpdateUI(L"stop", L"已暂停", kIdleTail);
}

std::wstring ToviHashFromId(const std::wstring& share_fsid) {
  if (!IsToviId(share_fsid)) return L"";
  const size_t userEnd = share_fsid.find(L'-', 5);
  if (userEnd == std::wstring::npos) return L"";
  const size_t identityEnd = share_fsid.find(L'-', userEnd + 1);
  if (identityEnd == std::wstring::npos) return L"";
  return share_fsid.substr(identityEnd + 1);
}

bool r1_CreatDownDir(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  const DowningItem& row = model->item;
  const std::wstring full = SanitizeSavePath(row.down_dir, row.path);
  std::wstring folder, name;
  if (full.empty() || !SplitPath(full, folder, name) || name.empty()) {
    VLOG("Error Save Path FinalFile=%s", WideToUtf8(row.down_dir + row.path).c_str());
    model->prog.ReportError(L"下载目录错误");
    return false;
  }
  // The folders made on the way are durable before any commit names a file in them, and so is the
  // download folder's own name, which may stand unsynced (a folder dialog's "new folder").
  model->file->sync_root = SanitizeSavePath(row.down_dir, L"");
  if (!model->file->MakeFolder(folder) || !model->file->SyncRootName()) {
    VLOG("Error Save Path dirpath=%s at %s %s", WideToUtf8(folder).c_str(), WideToUtf8(model->file->last_file).c_str(),
         model->file->last_cause.c_str());
    model->prog.ReportError(L"创建文件夹失败");
    return false;
  }
  model->file->SetTargetPath(full);
  return true;
}

bool CreateEmptyFile(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  // Made again, durably, if it went after the first step.
  if (!file.MakeFolder(FolderOf(file.target_path))) {
    VLOG("创建文件失败0 %s %s", WideToUtf8(file.last_file).c_str(), file.last_cause.c_str());
    model->prog.ReportError(L"创建文件失败0");
    return false;
  }
  bool madeAgain = false;
  for (int i = 0; i <= kLastFinalName; ++i) {
    file.BuildFinalName(i);
    FileHandle handle;
    int64_t length = -1;
    bool opened = handle.Open(length, file.final_path, FileHandle::Folder::kMustExist);
    // Another row's deletion removes the folders it leaves empty, this one too since it was made.
    if (!opened && handle.LastError() == ENOENT && !madeAgain) {
      madeAgain = true;
      if (!file.MakeFolder(FolderOf(file.target_path))) {
        VLOG("创建文件失败0 %s %s", WideToUtf8(file.last_file).c_str(), file.last_cause.c_str());
        break;
      }
      opened = handle.Open(length, file.final_path, FileHandle::Folder::kMustExist);
    }
    handle.Close();
    if (!opened || length != 0) continue;
    // Its name is on the disk before the row moves to the finished list.
    if (!file.SyncFolders(file.final_path, true)) {
      VLOG("创建文件失败0 %s %s", WideToUtf8(file.final_path).c_str(), std::strerror(errno));
      break;
    }
    if (file.SyncDiskUnder(file.final_path)) return true;
    // The next start finds the empty file there and commits it.
    if (file.commit_stopped) {
      ReportStopped(model);
      return false;
    }
    VLOG("创建文件失败0 %s %s", WideToUtf8(file.final_path).c_str(), file.last_cause.c_str());
    break;
  }
  model->prog.ReportError(L"创建文件失败0");
  return false;
}

bool GetDownLink(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  std::wstring result;
  {
    // A stop request ends the list request at once instead of after its timeouts.
    HttpHelper::AbortScope abort(model->parts->stop);
    if (IsToviId(model->share_fsid)) {
      result = ServerAPI_Tovi::GetDownFileList(model);
    } else {
      result = ServerAPI_Down::GetDownFileList(model);
    }
  }
  if (model->parts->stop) {
    ReportStopped(model);
    return false;
  }
  if (result == kTrafficLimitText) PostEventUI(EventUIType::TrafficLimitNotice, 0, L"");
  if (result != L"success") {
    model->prog.ReportError(result);
    return false;
  }
  return true;
}

Found TakeUncutFinished(DownloadModelPtr model) {
  if (!StampOk(model)) return Found::kNothing;
  DownloadFile& file = *model->file;
  std::vector<SavedMap> maps;
  try {
    // Behind every save queued before: an earlier run's last save counts.
    maps = MapsOfRow(file.share_fsid).own;
  } catch (...) {
    return Found::kNothing;
  }
  const bool checked = AppContext::Instance().verify_tovi_hash;
  for (const SavedMap& map : maps) {
    // Only a map that names every part has a finished file; the others' files are not read (on
    // fusefat a trailer's read walks the whole file).
    if (!map.Complete()) continue;
    const ClaimedFile found = LocateClaimedFile(*file.io, file.target_path, map);
    if (!found.finished) continue;
    if (found.where == ClaimedFile::kFinalCut) {
      // What the cut left, with nothing in it that names the download: what is known of its bytes
      // must agree, as for any copy.
      Expected expected;
      if (checked) {
        expected.contentHash = ToviHashFromId(model->share_fsid);
        expected.crc32 = map.fields.crc32;
      }
      if (!expected.contentHash.empty() || expected.crc32 != 0) model->prog.SetStatus(L"检查是否重复下载");
      const Check check = CheckCopy(found.path, map.fields.size, expected, model->parts->stop);
      if (check == Check::kStopped) {
        ReportStopped(model);
        return Found::kStopped;
      }
      if (check == Check::kDiffers) continue;
    }
    DownloadFile finisher(file.share_fsid);
    finisher.io = file.io;
    finisher.stop_flag = file.stop_flag;
    if (!finisher.FinishFound(file.target_path, map, found)) {
      if (finisher.commit_stopped) {
        ReportStopped(model);
        return Found::kStopped;
      }
      // The map still says where the file is: a later start tries again, and nothing is fetched.
      VLOG("保存文件失败 %s %s", WideToUtf8(found.path).c_str(), finisher.last_cause.c_str());
      model->prog.ReportError(L"保存文件失败");
      return Found::kFailed;
    }
    file.size = map.fields.size;
    file.final_path = finisher.final_path;
    file.finished_key = map.key;
    return Found::kFinished;
  }
  return Found::kNothing;
}

void DropLeftovers(const DownloadModelPtr& model) {
  try {
    // Maps a recorded deletion holds stay its own: it knows their folder.
    std::vector<SavedMap> maps = MapsOfRow(model->share_fsid).own;
    // The finished file's map goes with the row's move, in its transaction.
    const std::string finished = model->file->finished_key;
    std::erase_if(maps, [&](const SavedMap& map) { return !finished.empty() && map.key == finished; });
    DropSavedMaps(*model->file->io, model->file->target_path, maps, false);
  } catch (...) {
    // The database pool has stopped: what is left stays for the row's deletion.
  }
}

bool DropSavedMaps(FileIo& io, const std::wstring& target, const std::vector<SavedMap>& maps, bool keepFinished,
                   const std::atomic<bool>* stop) {
  DownloadFile scratch;
  scratch.io = &io;
  scratch.stop_flag = stop;
  bool done = true;
  try {
    for (const SavedMap& taken : maps) {
      if (stop && *stop) return false;
      // A map saved since under the same key, by a download of the same item added again, is that
      // download's. What the map says now counts (a finish may have recorded its name since).
      const std::optional<SavedMap> now = CurrentMap(taken);
      if (!now) continue;
      const SavedMap& map = *now;
      if (!target.empty() && !map.token.empty() && map.fields.n <= kLastTempName) {
        const DownloadFile::Dropped dropped = scratch.DropClaimed(target, map, keepFinished);
        // Its map and files are a running download's now.
        if (dropped == DownloadFile::Dropped::kHeld) continue;
        if (dropped == DownloadFile::Dropped::kKept) {
          VLOG("cannot finish or delete %s %s", WideToUtf8(scratch.temp_path).c_str(), scratch.last_cause.c_str());
          done = false;
          continue;
        }
      }
      DeleteIfStillSaved(io, map);
    }
  } catch (...) {
    // The database pool has stopped (program exit): the rest stays for a later try.
    return false;
  }
  return done;
}

namespace {

// Removes an empty folder. A FUSE driver is told of a file's close after close returns, and refuses
// to remove its folder until then (fusefat: EPERM for one removal in ten right after a held file
// went; on a busy machine half the time, the file still listed as ".fuse_hidden…", the name libfuse
// keeps a file removed while open under): a folder that looks empty so is tried again for a moment.
bool RemoveEmptyFolder(const std::string& dir) {
  constexpr int kTries = 50;  // 20 ms apart
  for (int tried = 1;; ++tried) {
    if (rmdir(dir.c_str()) == 0) return true;
    if (errno == ENOENT || tried >= kTries || FolderHoldsAnEntry(dir, false) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool DeleteRowFiles(FileIo& io, const RowDeletion& deletion, const std::atomic<bool>* stop) {
  const std::wstring full = SanitizeSavePath(deletion.down_dir, deletion.path);
  std::wstring folder, name;
  const bool named = !full.empty() && SplitPath(full, folder, name);
  // Every map of the row goes whose files can be told gone or deleted.
  const bool done = DropSavedMaps(io, named ? full : L"", deletion.maps, true, stop);
  // What stays keeps its folders, also a bare mount point whose stick is out.
  if (!named || !done) return done;
  std::error_code ec;
  if (!std::filesystem::is_directory(NarrowPath(folder), ec)) return done;

  // Remove the folders between the file and the download folder while they are empty.
  const std::wstring base = SanitizeSavePath(deletion.down_dir, L"");
  if (base.empty() || full.compare(0, base.size(), base) != 0) return done;
  std::wstring rest = full.substr(base.size());
  for (;;) {
    const size_t slash = rest.rfind(L'/');
    if (slash == std::wstring::npos) return done;
    rest.resize(slash);
    if (rest.empty()) return done;
    if (!RemoveEmptyFolder(NarrowPath(base + rest))) return done;
  }
}

bool DeleteTempFiles(const std::wstring& downDir, const std::wstring& relPath, const std::wstring& share_fsid) {
  RowDeletion deletion{"", share_fsid, downDir, relPath, {}};
  try {
    deletion.maps = g_dbPool.enqueue([share_fsid] { return SavedMapsOf(share_fsid); }).get();
  } catch (...) {
    return false;
  }
  return DeleteRowFiles(DefaultFileIo(), deletion);
}

bool CheckDownloaded(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  model->prog.SetStatus(L"检查是否重复下载");
  // With the check on, a copy of the right size counts only when what is known of the bytes
  // agrees; with nothing known, or with the check off, the name and the size decide.
  const Expected expected = ExpectedOf(model);
  for (int i = 0; i <= kLastFinalName; ++i) {
    file.BuildFinalName(i);
    const Check check = CheckCopy(file.final_path, file.size, expected, model->parts->stop);
    if (check == Check::kMatches) return true;
    if (check == Check::kStopped) return false;
  }
  return false;
}

bool r3_3_1_TryOpenTDFile(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  // A name whose map a recorded deletion holds is that deletion's, with its file: the same item
  // added again makes a file of its own, and the deletion later takes only what the old row had.
  std::set<std::string> held;
  try {
    held = MapsOfRow(file.share_fsid).held;
  } catch (...) {
    // The database pool has stopped: the opens fail on their own reads of the map.
  }
  // A name this download already holds first, whichever: it has the parts that are done. Only
  // then the lowest name where nothing stands.
  for (int pass = 0; pass < 2; ++pass) {
    // A file resumed has its length: only a new one's room is reserved.
    if (pass == 1) model->prog.SetStatus(L"预分配硬盘空间中");
    for (int n = 0; n <= kLastTempName; ++n) {
      file.BuildTempName(n);
      if (held.count(file.progress_key) > 0) continue;
      const int opened = pass == 0 ? file.TryResume() : file.TryCreate();
      switch (opened) {
        case DownloadFile::kOpened:
          return true;
        case DownloadFile::kNotHeld:
          continue;
        case DownloadFile::kTaken:
          // A name taken by another download's file, or by a file that is no download's, is the
          // one way to the next name.
          VLOG_INFO("temporary name taken =%s %s", WideToUtf8(file.temp_path).c_str(), file.last_cause.c_str());
          continue;
        case DownloadFile::kStopped:
          ReportStopped(model);
          return false;
        default:
          // Anything else would fail at the next name too, after making another full-size file.
          // The file the failed call was on: the scratch file a creation makes, say, not the name.
          VLOG("opentd error =%s %s", WideToUtf8(file.last_file.empty() ? file.temp_path : file.last_file).c_str(),
               file.last_cause.c_str());
          if (opened == DownloadFile::kNoRoom) {
            model->prog.ReportError(kNoRoomText);
            return false;
          }
          VLOG("创建临时文件失败 %s", file.last_cause.c_str());
          model->prog.ReportError(L"创建临时文件失败");
          return false;
      }
    }
  }
  VLOG("创建临时文件失败 every temporary name of %s is taken", WideToUtf8(file.target_path).c_str());
  model->prog.ReportError(L"创建临时文件失败");
  return false;
}

bool r4_SaveToFinalFile(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  const std::atomic<bool>& stop = model->parts->stop;
  // The saved map stays until the file has its final name: a stop or a crash before that
  // resumes with every part already there. The checks read the file this download wrote and
  // holds, up to its own bytes.
  const Expected expected = ExpectedOf(model);
  const int fd = file.temp_file.Fd();
  struct Step {
    bool contentHash;
    bool run;
    const wchar_t* status;
    const char* logText;
    const wchar_t* errorText;
  };
  const Step steps[] = {
      {true, !expected.contentHash.empty(), L"SHA校验中 耐心等几个小时", "sha error %s", L"sha校验失败"},
      {false, expected.crc32 != 0, L"CRC校验中 耐心等", "crc32 error %s", L"crc校验失败"},
  };
  for (const Step& step : steps) {
    if (!step.run) continue;
    model->prog.SetStatus(step.status);
    const Check check = !file.temp_file.IsOpen() ? Check::kDiffers
                        : step.contentHash       ? CheckContentHash(fd, file.size, expected.contentHash, stop)
                                                 : CheckCrc(fd, file.size, expected.crc32, stop);
    if (check == Check::kStopped) {
      ReportStopped(model);
      return false;
    }
    if (check == Check::kDiffers) {
      VLOG(step.logText, WideToUtf8(model->share_fsid).c_str());
      RemoveTempFile(file);
      file.Close();
      file.DeleteSavedMap();
      model->prog.ReportError(step.errorText);
      return false;
    }
  }
  if (!file.GiveFinalName()) {
    // The map records the final name: the next start completes the finish.
    if (file.commit_stopped) {
      ReportStopped(model);
      return false;
    }
    file.Close();
    VLOG("保存文件失败 %s %s", WideToUtf8(file.temp_path).c_str(), file.last_cause.c_str());
    model->prog.ReportError(L"保存文件失败");
    return false;
  }
  file.Close();
  // The map goes with the row's move, in one transaction: a kill between the two would leave the
  // file finished at its name with neither a map nor a finished row to say so.
  file.finished_key = file.progress_key;
  return true;
}

bool rf_SaveToDBAndUI(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  const DowningItem& row = model->item;
  const int64_t stamp = static_cast<int64_t>(TimeStampUs());
  DownedItem done;
  done.down_id = row.share_fsid + L"_" + std::to_wstring(stamp);
  done.local_mtime = row.local_mtime;
  done.path = row.path;
  done.server_filename = row.server_filename;
  done.down_dir = row.down_dir;
  done.size = model->file->size;
  done.sizestr = FormatSize(done.size);
  done.down_time = stamp;
  done.down_timestr = Utf8ToWide(FormatTime(static_cast<uint32_t>(time(nullptr)), false));
  done.down_file = model->file->final_path;

  model->prog.UpdateUI(L"downed", L"已完成", kIdleTail);
  AppContext& context = AppContext::Instance();
  if (!context.first_done_logged.exchange(true)) VLOG("down success %s", WideToUtf8(row.share_fsid).c_str());
  try {
    MoveToDownedTask(done, [io = model->file->io, done, id = row.share_fsid,
                            key = model->file->finished_key](DBHelper&) { return io->MoveToDowned(done, id, key); });
  } catch (const std::exception&) {
    // The database pool has stopped: the row stays queued and is found finished next time.
  }
  PostEventUI(EventUIType::DownloadFinished, 0, row.share_fsid);
  return true;
}

void Run(DownloadModelPtr model) {
  if (!StampOk(model)) return;
  if (!r1_CreatDownDir(model)) return;
  if (model->item.size <= 0) {
    // An empty file needs no list and no transfer.
    model->file->size = 0;
    if (CreateEmptyFile(model)) rf_SaveToDBAndUI(model);
    return;
  }
  // This download's finished file, if the program ended before its token was cut off: found by
  // the row's maps, so also while the download list fails.
  const Found uncut = TakeUncutFinished(model);
  if (uncut == Found::kStopped || uncut == Found::kFailed) return;
  if (uncut == Found::kFinished) {
    DropLeftovers(model);
    rf_SaveToDBAndUI(model);
    return;
  }
  if (!GetDownLink(model)) return;
  if (CheckDownloaded(model)) {
    // The row leaves the queue: what it saved and made on the way goes.
    DropLeftovers(model);
    rf_SaveToDBAndUI(model);
    return;
  }
  // A stop during the check ends here, before a full-size file is made.
  if (model->parts->stop) {
    ReportStopped(model);
    return;
  }
  if (!r3_3_1_TryOpenTDFile(model)) return;
  model->prog.SetStatus(L"离线中");
  bool verified = false;
  {
    // The machine stays awake through the transfer and the verification, released on every path.
    platform::KeepAwake awake;
    if (!DownloadParts(model)) return;
    verified = r4_SaveToFinalFile(model);
  }
  if (verified) {
    DropLeftovers(model);
    rf_SaveToDBAndUI(model);
  }
}

}  // namespace DownloadFlow
