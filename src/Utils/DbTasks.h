// Every database write after start-up, as a task on g_dbPool.
//
// Each function copies its arguments into a task, queues it on g_dbPool and drops the future:
// the caller never waits, and writes are made one at a time in the order of these calls,
// whatever thread makes them. A write that fails ends its task silently.
// Once g_dbPool has stopped, every function throws std::runtime_error
// ("enqueue on stopped ThreadPool") and the write is not made.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DAL/DownItems.h"

class DBHelper;

// "WinWidth", then "WinHeight", in decimal.
void SaveWindowSizeTask(int32_t width, int32_t height);
// "DownPath".
void SaveDownPathTask(const std::wstring& folder);
// "FileHash" in decimal (1 = check finished downloads).
void SaveFileHashTask(int32_t value);
// Progress save of a running download: the row reads "waiting" with this progress.
void QueueDowningTask(const std::wstring& shareFsid, int32_t percent, const std::wstring& sizeDownedStr);
// Any AppConfig key (part maps, the traffic-notice date).
void SaveConfigTask(const std::string& key, const std::wstring& value);
void DeleteConfigTask(const std::string& key);
void UpdateToviTokenTask(const std::wstring& oldToken, const std::wstring& newToken);
// Stores the finished row and deletes the queue row in one transaction (a download is never listed
// in both, nor vanishes from both), then posts EventUIType::DownedAdded with down_id.
void MoveToDownedTask(const std::wstring& shareFsid, const DownedItem& item);
// The same with the writes made by `move` (a finished download's: its map goes with the move),
// then the post, whatever `move` returned.
void MoveToDownedTask(const DownedItem& item, std::function<bool(DBHelper&)> move);
void QueueDowningBatchTask(const std::vector<std::wstring>& shareFsids);
void StopDowningBatchTask(const std::vector<std::wstring>& shareFsids);
void DeleteDowningBatchTask(const std::vector<std::wstring>& shareFsids);
void DeleteDowningRowTask(const std::wstring& shareFsid);
// Only the state "stop" is written; the saved progress stays.
void StopDowningTask(const std::wstring& shareFsid, const std::wstring& sizeDownedStr);
// All rows in one transaction.
void SaveDowningBatchTask(const std::vector<DowningItem>& items);
void DeleteToviUserTask(int32_t userid);
void SaveToviUserTask(const ToviUserItem& item);
void ClearDownedTask();
void DeleteDownedRowTask(const std::wstring& downId);
