/*
 * Wraps each database write in a closure that owns copies of its arguments and hands it to
 * g_dbPool through QueueWrite. The closure fetches the DBHelper when it runs, not when it is
 * queued, so callers never touch the database themselves. Failures stay inside the task; only a
 * finished download reports back to the UI thread, by an event posted after its write.
 */
#include "Utils/DbTasks.h"

#include <utility>

#include "DAL/DBHelper.h"
#include "Utils/EventUI.h"
#include "Utils/ThreadPool.h"

namespace {

// The body runs on the database worker with the copies it captured; nothing escapes it.
template <typename Body>
void QueueWrite(Body body) {
  // The lambda is noexcept, so an exception leaving it would end the program; the catch covers
  // DBHelper::Instance() as well as the body. The lambda is not mutable, so a body must be
  // callable as const.
  auto dropped = g_dbPool.enqueue([body = std::move(body)]() noexcept {
    try {
      body(DBHelper::Instance());
    } catch (...) {
    }
  });
  (void)dropped;
}

}  // namespace

void SaveWindowSizeTask(int32_t width, int32_t height) {
  // Both saves share one task, so no other queued write comes between them. If the width save
  // throws, the height save is skipped.
  QueueWrite([width, height](DBHelper& db) {
    db.SaveConfigData("WinWidth", std::to_wstring(width));
    db.SaveConfigData("WinHeight", std::to_wstring(height));
  });
}

void SaveDownPathTask(const std::wstring& folder) {
  QueueWrite([folder](DBHelper& db) { db.SaveConfigData("DownPath", folder); });
}

void SaveFileHashTask(int32_t value) {
  QueueWrite([value](DBHelper& db) { db.SaveConfigData("FileHash", std::to_wstring(value)); });
}

void QueueDowningTask(const std::wstring& shareFsid, int32_t percent, const std::wstring& sizeDownedStr) {
  QueueWrite([shareFsid, percent, sizeDownedStr](DBHelper& db) {
    db.UpdateDowning(shareFsid, percent, sizeDownedStr, L"waiting");
  });
}

void SaveConfigTask(const std::string& key, const std::wstring& value) {
  QueueWrite([key, value](DBHelper& db) { db.SaveConfigData(key, value); });
}

void DeleteConfigTask(const std::string& key) {
  QueueWrite([key](DBHelper& db) { db.DeleteConfigData(key); });
}

void UpdateToviTokenTask(const std::wstring& oldToken, const std::wstring& newToken) {
  QueueWrite([oldToken, newToken](DBHelper& db) { db.UpdateToviToken(oldToken, newToken); });
}

void MoveToDownedTask(const std::wstring& shareFsid, const DownedItem& item) {
  // The item is captured here for the write, and again by the overload below, which needs its
  // down_id for the event.
  MoveToDownedTask(item, [shareFsid, item](DBHelper& db) { return db.MoveToDowned(item, shareFsid); });
}

void MoveToDownedTask(const DownedItem& item, std::function<bool(DBHelper&)> move) {
  QueueWrite([item, move = std::move(move)](DBHelper& db) {
    // The result is ignored, but an exception, including the one from an empty function, leaves
    // through QueueWrite's catch and the event is not posted. Posting after the write lets a
    // receiver of the event find the row already moved when the write succeeded.
    move(db);
    PostEventUI(EventUIType::DownedAdded, 0, item.down_id);
  });
}

void QueueDowningBatchTask(const std::vector<std::wstring>& shareFsids) {
  // The whole list goes to DBHelper in one call, and the captured copy lets the caller change its
  // own list straight away.
  QueueWrite([shareFsids](DBHelper& db) { db.UpdateDowningState(shareFsids, L"waiting"); });
}

void StopDowningBatchTask(const std::vector<std::wstring>& shareFsids) {
  QueueWrite([shareFsids](DBHelper& db) { db.UpdateDowningState(shareFsids, L"stop"); });
}

void DeleteDowningBatchTask(const std::vector<std::wstring>& shareFsids) {
  QueueWrite([shareFsids](DBHelper& db) { db.DeleteDowningList(shareFsids); });
}

void DeleteDowningRowTask(const std::wstring& shareFsid) {
  QueueWrite([shareFsid](DBHelper& db) { db.DeleteDowning(shareFsid); });
}

void StopDowningTask(const std::wstring& shareFsid, const std::wstring& sizeDownedStr) {
  QueueWrite([shareFsid, sizeDownedStr](DBHelper& db) { db.UpdateDowning(shareFsid, 0, sizeDownedStr, L"stop"); });
}

void SaveDowningBatchTask(const std::vector<DowningItem>& items) {
  QueueWrite([items](DBHelper& db) { db.SaveDowningList(items); });
}

void DeleteToviUserTask(int32_t userid) {
  QueueWrite([userid](DBHelper& db) { db.DeleteToviUser(userid); });
}

void SaveToviUserTask(const ToviUserItem& item) {
  QueueWrite([item](DBHelper& db) { db.SaveToviUser(item); });
}

void ClearDownedTask() {
  QueueWrite([](DBHelper& db) { db.ClearDowned(); });
}

void DeleteDownedRowTask(const std::wstring& downId) {
  QueueWrite([downId](DBHelper& db) { db.DeleteDowned(downId); });
}
