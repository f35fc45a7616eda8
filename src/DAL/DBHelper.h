// The program's only access to its encrypted local database "datav1.db".
//
// One connection for the whole process, in SQLite's serialized mode: reads run on whichever
// thread needs the data; writes run only as tasks on g_dbPool (Utils/DbTasks.h), so they are
// made one at a time in queue order. Every operation opens the connection first when it is
// closed; when that fails, it returns its failure result (false, "" or an empty list).
// Writers wait for a lock held by another process in 10 ms steps, up to DbBusyTimeoutMs.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DAL/DownItems.h"

struct sqlite3;
class DbBinder;

class DBHelper {
 public:
  static DBHelper& Instance();

  // Opens (or creates, mode 0600, UTF-16le) the file at `path`, keys it with the DbKey setting
  // and makes the four tables. False when the file cannot be opened, the key does not fit or
  // it is not a database, and when SQLite could open it only for reading (or its folder takes no
  // journal). A connection already open is closed first.
  bool Open(const std::wstring& path);
  // The open sequence every operation runs first.
  bool EnsureOpen();
  // Closes the connection (an open transaction is rolled back). A later call reopens it.
  void Close();
  // Busy callback of the writers: sleep 10 ms and retry, until DbBusyTimeoutMs have passed.
  static int BusyHandler(void* unused, int count);

  // --- Writers (g_dbPool only). Text keys of AppConfig are narrow (UTF-8). ---
  bool SaveConfigData(const std::string& key, const std::wstring& value);
  bool DeleteConfigData(const std::string& key);
  void SaveDowningList(const std::vector<DowningItem>& items);
  // "waiting" writes progress, size text and state; "stop" only the state; other states: false.
  bool UpdateDowning(const std::wstring& shareFsid, int32_t downProg, const std::wstring& sizeDownedStr,
                     const std::wstring& downState);
  // Only "waiting" and "stop" are written.
  void UpdateDowningState(const std::vector<std::wstring>& shareFsids, const std::wstring& downState);
  bool DeleteDowning(const std::wstring& shareFsid);
  void DeleteDowningList(const std::vector<std::wstring>& shareFsids);
  bool SaveDowned(const DownedItem& item);
  // Stores the finished row and deletes the queue row, and the finished download's part map
  // `mapKey` when one is given, in one transaction: a kill never leaves a download listed both
  // finished and queued, nor its file without its map and its row. False (and none made) when
  // any fails.
  bool MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey = "");
  // Deletes the queue rows and saves the AppConfig `records` (key, value) in one transaction.
  // False (and none made) when any fails.
  bool DeleteDowningAndRecord(const std::vector<std::wstring>& shareFsids,
                              const std::vector<std::pair<std::string, std::wstring>>& records);
  bool DeleteDowned(const std::wstring& downId);
  void ClearDowned();
  bool UpdateToviToken(const std::wstring& oldToken, const std::wstring& newToken);
  bool SaveToviUser(const ToviUserItem& item);
  bool DeleteToviUser(int32_t userid);

  // --- Readers (any thread) ---
  std::wstring GetConfigData(const std::string& key);
  // The AppConfig keys that start with `prefix` (compared as text, no pattern); none for "".
  std::vector<std::string> GetConfigKeys(const std::string& prefix);
  // Oldest first; a stored state other than "waiting" reads "stop".
  void GetDowningList(std::vector<DowningItem>& items);
  bool GetDowned(const std::wstring& downId, DownedItem& item);
  // Oldest first.
  void GetDownedList(std::vector<DownedItem>& items);
  std::wstring GetToviUserToken(int32_t userid);
  // Newest first.
  void GetToviUserList(std::vector<ToviUserItem>& items);
  bool GetToviUserInfo(int32_t userid, ToviUserItem& item);

 private:
  DBHelper() = default;
  ~DBHelper() = default;  // never runs: see Instance()
  DBHelper(const DBHelper&) = delete;
  DBHelper& operator=(const DBHelper&) = delete;

  // The open connection (opened when needed) or null.
  sqlite3* Connection();
  // Opens and keys db_path_ into db_; releases a failed connection. Caller holds openLock_.
  bool OpenLocked();
  // A connection for a writer: opened, with the busy handler installed.
  sqlite3* WriterConnection();
  // A single-row writer: runs `sql` once with the bound parameters. Returns the step's result
  // code (SQLITE_DONE on success), or -1 when the database cannot be opened; `prepareRc` gets
  // the result of preparing the statement.
  int WriteOne(const char* sql, const std::function<void(DbBinder&)>& bind, int* prepareRc = nullptr);
  // The three batch writers: one statement, one transaction, rows with an empty id skipped.
  // Runs `body` in one transaction: committed when it returns true, else rolled back (logged with
  // `what`).
  bool InTransaction(const std::wstring& what, const std::function<bool()>& body);
  template <typename Item, typename Bind>
  void RunBatch(const char* sql, const std::vector<Item>& items, Bind bind);

  std::wstring db_path_;
  sqlite3* db_ = nullptr;
  std::mutex openLock_;  // guards the check-and-open of db_ (and db_path_)
};
