#include "DAL/DownloadsWork.h"

#include <algorithm>
#include <set>
#include <utility>

#include "DAL/DBHelper.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"
#include "Utils/Shutdown.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "Utils/WorkQueue.h"
#include "ariac/FileIo.h"

namespace {

// A record is its fields one after another, each as its length in decimal, ':' and its text, so
// that any text (a path with any character) comes back as it was.
void AppendField(std::wstring& out, const std::wstring& field) {
  out += std::to_wstring(field.size());
  out += L':';
  out += field;
}

bool NextField(const std::wstring& text, size_t& at, std::wstring& field) {
  const size_t colon = text.find(L':', at);
  if (colon == std::wstring::npos || colon == at || colon - at > 9) return false;
  size_t length = 0;
  for (size_t i = at; i < colon; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    length = length * 10 + static_cast<size_t>(text[i] - L'0');
  }
  if (length > text.size() - colon - 1) return false;
  field = text.substr(colon + 1, length);
  at = colon + 1 + length;
  return true;
}

// A key no other deletion has: the time in microseconds, made larger than the last one given.
std::string NewRecordKey() {
  static uint64_t last = 0;  // the database pool's only
  last = std::max(last + 1, TimeStampUs());
  return kRowDeletionPrefix + std::to_string(last);
}

}  // namespace

std::wstring RowDeletionText(const RowDeletion& deletion) {
  std::wstring text;
  AppendField(text, deletion.share_fsid);
  AppendField(text, deletion.down_dir);
  AppendField(text, deletion.path);
  for (const SavedMap& map : deletion.maps) {
    AppendField(text, Utf8ToWide(map.key));
    AppendField(text, Utf8ToWide(map.token));
  }
  return text;
}

bool ParseRowDeletion(const std::string& key, const std::wstring& text, RowDeletion& deletion) {
  if (key.rfind(kRowDeletionPrefix, 0) != 0) return false;
  RowDeletion parsed;
  parsed.record = key;
  size_t at = 0;
  if (!NextField(text, at, parsed.share_fsid) || parsed.share_fsid.empty() || !NextField(text, at, parsed.down_dir) ||
      !NextField(text, at, parsed.path))
    return false;
  const std::string prefix = ProgressKeyPrefix(parsed.share_fsid);
  while (at < text.size()) {
    std::wstring mapKey, token;
    if (!NextField(text, at, mapKey) || !NextField(text, at, token)) return false;
    SavedMap map;
    map.key = WideToUtf8(mapKey);
    map.token = WideToUtf8(token);
    if (!ParseProgressKey(map.key, prefix, map.fields)) return false;
    parsed.maps.push_back(std::move(map));
  }
  deletion = std::move(parsed);
  return true;
}

std::vector<RowDeletion> RecordedRowDeletions() {
  std::vector<RowDeletion> deletions;
  DBHelper& db = DBHelper::Instance();
  for (const std::string& key : db.GetConfigKeys(kRowDeletionPrefix)) {
    RowDeletion deletion;
    if (ParseRowDeletion(key, db.GetConfigData(key), deletion)) {
      deletions.push_back(std::move(deletion));
    } else {
      VLOG("unreadable row deletion record %s", key.c_str());
    }
  }
  return deletions;
}

std::set<std::pair<std::string, std::string>> MapsTakenByDeletions() {
  std::set<std::pair<std::string, std::string>> taken;
  for (const RowDeletion& deletion : RecordedRowDeletions())
    for (const SavedMap& map : deletion.maps) taken.emplace(map.key, map.token);
  return taken;
}

void DeleteDownloadFilesWork(const std::vector<RowDeletion>& deletions, std::vector<std::shared_ptr<void>>& marks) {
  for (size_t k = 0; k < deletions.size(); ++k) {
    const RowDeletion& deletion = deletions[k];
    // One download that cannot be cleaned up does not keep the others' files.
    RunGuarded("DeleteDownloadFiles", [&] {
      // Once the program is ending it deletes no more: the record completes it at the next start.
      if (DownloadFlow::DeleteRowFiles(DefaultFileIo(), deletion, &ShutdownFlag()) && !deletion.record.empty()) {
        DeleteConfigTask(deletion.record);
      }
    });
    // A download of the same item may start now.
    if (k < marks.size()) marks[k].reset();
  }
}

void QueueRowDeletions(std::vector<RowDeletion> deletions, std::vector<std::shared_ptr<void>> marks) {
  if (deletions.empty()) return;
  QueueDiskJob("DeleteDownloadsTask", [deletions = std::move(deletions), marks = std::move(marks)]() mutable {
    DeleteDownloadFilesWork(deletions, marks);
  });
}

void DeleteDownloadsTask(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths,
                         const std::vector<std::wstring>& ids, std::vector<std::shared_ptr<void>> marks) {
  const size_t count = std::min({folders.size(), paths.size(), ids.size()});
  std::vector<RowDeletion> rows;
  for (size_t k = 0; k < count; ++k) rows.push_back({"", ids[k], folders[k], paths[k], {}});
  try {
    auto queued = g_dbPool.enqueue([rows = std::move(rows), marks = std::move(marks)]() mutable {
      // Maps that an earlier deletion of the same id took (the item was added again and deleted
      // before that deletion ran) stay that deletion's, which knows their folder.
      const std::set<std::pair<std::string, std::string>> taken = MapsTakenByDeletions();
      std::vector<std::wstring> ids;
      std::vector<std::pair<std::string, std::wstring>> records;
      for (RowDeletion& row : rows) {
        row.maps = SavedMapsOf(row.share_fsid);
        std::erase_if(row.maps, [&](const SavedMap& map) { return taken.count({map.key, map.token}) > 0; });
        row.record = NewRecordKey();
        ids.push_back(row.share_fsid);
        records.emplace_back(row.record, RowDeletionText(row));
      }
      if (!DBHelper::Instance().DeleteDowningAndRecord(ids, records)) {
        // The files still go, as the user asked; only a kill during it could leave some.
        for (RowDeletion& row : rows) row.record.clear();
      }
      QueueRowDeletions(std::move(rows), std::move(marks));
    });
    (void)queued;
  } catch (const std::exception& e) {
    VLOG("DeleteDownloadsTask not queued: %s", e.what());
  }
}
