#include "ariac/DownloadFlow.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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
#include "platform/Clock.h"
#include "platform/KeepAwake.h"

namespace DownloadFlow {
namespace {

bool IsToviId(const std::wstring& id) { return id.rfind(L"tovi-", 0) == 0; }

bool Exists(const std::wstring& path) {
  struct stat st {};
  return lstat(WideToUtf8(path).c_str(), &st) == 0;
}

// Gives back the pages a check read: the file is not read again.
void Uncache(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

// Deletes the temporary file of a failed check, only while it is still the download's own.
void RemoveTempFile(DownloadFile& file) {
  if (file.HoldsTempName()) unlink(WideToUtf8(file.temp_path).c_str());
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

bool RenameNoReplace(const std::wstring& from, const std::wstring& to) {
  const std::string a = WideToUtf8(from), b = WideToUtf8(to);
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // File systems without the flag: a hard link never replaces either.
  if (link(a.c_str(), b.c_str()) != 0) return false;
  unlink(a.c_str());
  return true;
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
  if (!CreateDir(folder)) {
    VLOG("Error Save Path dirpath=%s", WideToUtf8(folder).c_str());
    model->prog.ReportError(L"创建文件夹失败");
    return false;
  }
  model->file->SetTargetPath(full);
  model->file->sync_root = SanitizeSavePath(row.down_dir, L"");
  return true;
}

bool CreateEmptyFile(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  for (int i = 0; i <= 9; ++i) {
    file.BuildFinalName(i);
    FileHandle handle;
    int64_t length = -1;
    const bool opened = handle.Open(length, file.final_path);
    handle.Close();
    if (opened && length == 0) return true;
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

bool CheckDownloaded(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  model->prog.SetStatus(L"检查是否重复下载");
  // With the check on, a copy of the right size counts only when its checksum agrees.
  const bool byChecksum = AppContext::Instance().verify_tovi_hash && file.crc32 != 0;
  for (int i = 0; i <= 9; ++i) {
    file.BuildFinalName(i);
    FileHandle existing;
    int64_t length = 0;
    if (!OpenExistingFile(file.final_path, existing, length)) continue;
    if (length != file.size) continue;
    if (!byChecksum) return true;
    const uint32_t crc = Crc32().CalcFile(existing.Fd(), &model->parts->stop);
    Uncache(existing.Fd());
    if (model->parts->stop) return false;
    if (crc == file.crc32) return true;
  }
  return false;
}

bool r3_3_1_TryOpenTDFile(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  // A name this download already holds first, whichever: it has the parts that are done. Only
  // then the lowest name where nothing stands.
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 0; n <= 9; ++n) {
      file.BuildTempName(n);
      const int opened = pass == 0 ? file.TryResume() : file.TryCreate();
      if (opened == DownloadFile::kOpened) return true;
      if (opened == DownloadFile::kNoRoom) {
        model->prog.ReportError(kNoRoomText);
        return false;
      }
      // A name held by another download, or by a file that is no download's, goes to the next.
      if (opened != DownloadFile::kNotHeld) {
        VLOG("opentd error =%s %s", WideToUtf8(file.temp_path).c_str(), std::strerror(file.last_error));
      }
    }
  }
  VLOG("创建临时文件失败 %s", std::strerror(file.last_error));
  model->prog.ReportError(L"创建临时文件失败");
  return false;
}

bool r4_SaveToFinalFile(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  const std::atomic<bool>& stop = model->parts->stop;
  // The saved map stays until the file has its final name: a stop or a crash before that
  // resumes with every part already there.
  if (AppContext::Instance().verify_tovi_hash) {
    const std::wstring expected = ToviHashFromId(model->share_fsid);
    // An id without a content hash cannot be checked with it.
    if (IsToviId(model->share_fsid) && !expected.empty()) {
      file.Close();
      model->prog.SetStatus(L"SHA校验中 耐心等几个小时");
      const std::wstring hash = ToviFileHash(file.temp_path, kToviBlockSize, kToviPieceSize, &stop);
      // The check read the file through the page cache: give those pages back.
      if (const int fd = open(WideToUtf8(file.temp_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
          fd >= 0) {
        Uncache(fd);
        close(fd);
      }
      if (stop) {
        ReportStopped(model);
        return false;
      }
      if (hash != expected) {
        VLOG("sha error %s", WideToUtf8(model->share_fsid).c_str());
        RemoveTempFile(file);
        file.DeleteSavedMap();
        model->prog.ReportError(L"sha校验失败");
        return false;
      }
    }
    if (file.crc32 != 0) {
      // The file this download wrote and still holds (after a content-hash check, opened again
      // only while it is still its own).
      int64_t length = 0;
      const bool held = file.temp_file.IsOpen() || file.OpenOwnFile(file.file_id, length);
      model->prog.SetStatus(L"CRC校验中 耐心等");
      const uint32_t crc = held ? Crc32().CalcFile(file.temp_file.Fd(), &stop) : 0;
      if (held) Uncache(file.temp_file.Fd());
      if (stop) {
        ReportStopped(model);
        return false;
      }
      if (crc != file.crc32) {
        VLOG("crc32 error %s", WideToUtf8(model->share_fsid).c_str());
        file.Close();
        RemoveTempFile(file);
        file.DeleteSavedMap();
        model->prog.ReportError(L"crc校验失败");
        return false;
      }
    }
  }
  file.Close();
  // Only the file this download wrote is given the final name.
  const bool own = file.HoldsTempName();
  for (int i = 0; own && i <= 14; ++i) {
    file.BuildFinalName(i);
    if (Exists(file.final_path) || !RenameNoReplace(file.temp_path, file.final_path)) continue;
    // The new name must be on the disk before the map goes and the row moves to the finished
    // list; otherwise a power loss could leave a finished row whose file has neither name.
    if (!file.SyncFolders(file.final_path, false)) {
      VLOG("saving the name %s failed %s", WideToUtf8(file.final_path).c_str(), std::strerror(errno));
      break;
    }
    file.DeleteSavedMap();
    return true;
  }
  model->prog.ReportError(L"保存文件失败");
  return false;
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
    MoveToDownedTask(row.share_fsid, done);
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
  if (!GetDownLink(model)) return;
  if (CheckDownloaded(model)) {
    rf_SaveToDBAndUI(model);
    return;
  }
  model->prog.SetStatus(L"预分配硬盘空间中");
  if (!r3_3_1_TryOpenTDFile(model)) return;
  model->prog.SetStatus(L"离线中");
  bool verified = false;
  {
    // The machine stays awake through the transfer and the verification, released on every path.
    platform::KeepAwake awake;
    if (!DownloadParts(model)) return;
    verified = r4_SaveToFinalFile(model);
  }
  if (verified) rf_SaveToDBAndUI(model);
}

}  // namespace DownloadFlow
