/*
 * Stores settings, download rows and account rows by binding values to fixed SQL texts and running
 * them on one shared SQLite connection. Single-row writers go through WriteOne and batches through
 * RunBatch, both on a connection that waits for locks, while readers step through rows and copy
 * each into a record. InTransaction groups several single-row writers, which join its transaction
 * because they use the same connection. Open has to come first: it records the path and makes the
 * tables, whereas a later operation that finds the connection closed reopens that path without
 * running the schema again.
 */
#include "DAL/DBHelper.h"

#include <sqlite3.h>
#include <unistd.h>
#include <functional>
#include <memory>

#include "DAL/CipherVfs.h"
#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"

namespace {

// Four statements in one text, run by one exec. Their texts are part of the file format.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS AppConfig(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS Tovi_User(userid INTEGER PRIMARY KEY, username TEXT, info TEXT, token TEXT, "
    "token_sig TEXT, logtime INTEGER);"
    "CREATE TABLE IF NOT EXISTS DownInfo_Downing(share_fsid TEXT PRIMARY KEY, down_time BIGINT, down_timestr TEXT, "
    "down_dir TEXT, down_prog INTEGER, down_state TEXT, local_mtime INTEGER,path TEXT,server_filename TEXT,size "
    "BIGINT,sizestr TEXT,sizedownedstr TEXT);"
    "CREATE TABLE IF NOT EXISTS DownInfo_Downed(    down_id TEXT PRIMARY KEY, down_time BIGINT, down_timestr TEXT, "
    "down_dir TEXT, down_file TEXT, local_mtime INTEGER,path TEXT,server_filename TEXT,size BIGINT,sizestr TEXT);";

constexpr const char* kSaveConfig = "INSERT OR REPLACE into AppConfig (key, value) values (?, ?)";
constexpr const char* kDeleteConfig = "delete from AppConfig where key=?";
constexpr const char* kGetConfig = "select value from AppConfig where key=?";
// The numbered parameter appears twice but is bound once. For the prefix "map_" the length is 4,
// so the key "map_7" is cut to "map_" and matches, while "map7" does not.
constexpr const char* kGetConfigKeys = "select key from AppConfig where substr(key, 1, length(?1)) = ?1";
// The values have no column names, so they must be bound in the column order of kSchema, twelve
// here and ten for kSaveDowned. A column added to a table needs a change here, in the binding code
// and in the row reader.
constexpr const char* kSaveDowning = "INSERT OR REPLACE into DownInfo_Downing values(?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kUpdateDowningWaiting =
    "update DownInfo_Downing set down_prog=?,sizedownedstr=?,down_state=? where share_fsid=?";
constexpr const char* kUpdateDowningState = "update DownInfo_Downing set down_state=? where share_fsid=?";
constexpr const char* kDeleteDowning = "delete from DownInfo_Downing where share_fsid=?";
constexpr const char* kGetDowningList = "SELECT * FROM DownInfo_Downing order by down_time asc";
constexpr const char* kSaveDowned = "INSERT OR REPLACE into DownInfo_Downed values(?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kDeleteDowned = "delete from DownInfo_Downed where down_id=?";
constexpr const char* kClearDowned = "delete from DownInfo_Downed";
constexpr const char* kGetDowned = "SELECT * FROM DownInfo_Downed  where down_id=?";
constexpr const char* kGetDownedList = "SELECT * FROM DownInfo_Downed order by down_time asc";
// Selects by the token's value, not by user, so every row that holds the old token gets the new
// one.
constexpr const char* kUpdateToviToken = "update Tovi_User set token=? where token=?";
constexpr const char* kSaveToviUser = "INSERT OR REPLACE into Tovi_User values(?,?,?,?,?,?)";
constexpr const char* kDeleteToviUser = "delete from Tovi_User where userid=?";
// userid is the primary key, so at most one row comes back.
constexpr const char* kGetToviUser = "SELECT * FROM Tovi_User where userid=? order by logtime desc";
constexpr const char* kGetToviUserList = "SELECT * FROM Tovi_User order by logtime desc";

const std::wstring kWaiting = L"waiting";
const std::wstring kStop = L"stop";

// Wide text is UTF-32 here; the database speaks UTF-16.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    // Values above 0x10FFFF and lone surrogates have no valid UTF-16 form; they become the
    // replacement character U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Splits the code point into a surrogate pair. U+1F600 leaves 0xF600: the upper bits 0x3D
      // give 0xD83D and the lower ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::wstring FromUtf16(const char16_t* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // The check of i + 1 against n keeps a high surrogate at the very end from reading past the
    // text; it falls to the next branch and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Reverses the split in ToUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is
      // 0x1F600. The index then skips the low half, which is already used.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Finalizes the statement on every way out of a scope, early returns included. A statement left
// open would keep its connection alive after sqlite3_close_v2.
struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

struct Prepared {
  Stmt stmt;
  int rc;
};

// Compiles only the first statement in `sql`. On failure the pointer stays null and rc holds the
// reason.
Prepared Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  return {Stmt(s), rc};
}

}  // namespace

// Binds parameters 1, 2, ... in call order. Binding to a statement that failed to prepare does
// nothing; its step then fails as well.
class DbBinder {
 public:
  explicit DbBinder(sqlite3_stmt* s) : s_(s) {}
  DbBinder& Text(const std::wstring& v) {
    std::u16string u = ToUtf16(v);
    // The length is in bytes, so three UTF-16 units pass 6. SQLITE_TRANSIENT makes SQLite take its
    // own copy, which is needed because `u` is gone when this method returns. SQLite counts
    // parameters from 1, hence the increment before use.
    sqlite3_bind_text16(s_, ++i_, u.data(), static_cast<int>(u.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    return *this;
  }
  DbBinder& Narrow(const std::string& v) {
    sqlite3_bind_text(s_, ++i_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  DbBinder& Int(int32_t v) {
    sqlite3_bind_int(s_, ++i_, v);
    return *this;
  }
  DbBinder& Int64(int64_t v) {
    sqlite3_bind_int64(s_, ++i_, v);
    return *this;
  }

 private:
  sqlite3_stmt* s_;
  int i_ = 0;
};

namespace {

std::wstring ColText(sqlite3_stmt* s, int col) {
  // The text must be fetched before its byte count, since this call may convert the value to
  // UTF-16 and so change its length. An SQL NULL gives a null pointer and reads as empty text.
  auto* p = static_cast<const char16_t*>(sqlite3_column_text16(s, col));
  if (!p) return {};
  return FromUtf16(p, static_cast<size_t>(sqlite3_column_bytes16(s, col)) / sizeof(char16_t));
}

// Columns are read by position from a SELECT *, so the numbers must follow the column order of
// DownInfo_Downing in kSchema.
DowningItem ReadDowning(sqlite3_stmt* s) {
  DowningItem it;
  it.share_fsid = ColText(s, 0);
  it.down_time = sqlite3_column_int64(s, 1);
  it.down_timestr = ColText(s, 2);
  it.down_dir = ColText(s, 3);
  it.down_prog = sqlite3_column_int(s, 4);
  it.down_state = ColText(s, 5);
  it.local_mtime = sqlite3_column_int(s, 6);
  it.path = ColText(s, 7);
  it.server_filename = ColText(s, 8);
  it.size = sqlite3_column_int64(s, 9);
  it.sizestr = ColText(s, 10);
  it.sizedownedstr = ColText(s, 11);
  return it;
}

// This table has no progress or state column, so the positions differ from ReadDowning: size is
// column 8 here and 9 there.
DownedItem ReadDowned(sqlite3_stmt* s) {
  DownedItem it;
  it.down_id = ColText(s, 0);
  it.down_time = sqlite3_column_int64(s, 1);
  it.down_timestr = ColText(s, 2);
  it.down_dir = ColText(s, 3);
  it.down_file = ColText(s, 4);
  it.local_mtime = sqlite3_column_int(s, 5);
  it.path = ColText(s, 6);
  it.server_filename = ColText(s, 7);
  it.size = sqlite3_column_int64(s, 8);
  it.sizestr = ColText(s, 9);
  return it;
}

// Leaves display_text as it is.
void ReadToviUser(sqlite3_stmt* s, ToviUserItem& it) {
  it.userid = sqlite3_column_int(s, 0);
  it.username = ColText(s, 1);
  it.info = ColText(s, 2);
  it.token = ColText(s, 3);
  it.token_sig = ColText(s, 4);
  it.logtime = sqlite3_column_int64(s, 5);
}

// Runs a reader over every row; logs "sql=%s" and returns false when the statement cannot be
// prepared.
template <typename OnRow>
bool ReadRows(sqlite3* db, const char* sql, const char* func, OnRow onRow,
              const std::function<void(DbBinder&)>& bind = {}) {
  // True means only that the statement was prepared. No rows, an early stop or a failed step give
  // true as well, so callers that need a row keep their own flag.
  Prepared p = Prepare(db, sql);
  if (!p.stmt) {
    LogPrint(4, __FILE__, __LINE__, func, "sql=%s", sql);
    return false;
  }
  DbBinder b(p.stmt.get());
  if (bind) bind(b);
  try {
    // Any result other than a row ends the loop, and so does a reader that returns false, which is
    // how the single-row lookups stop after the first.
    while (sqlite3_step(p.stmt.get()) == SQLITE_ROW)
      if (!onRow(p.stmt.get())) break;
  } catch (const std::bad_alloc&) {
    // Keep what was read so far.
  }
  return true;
}

// The list readers: the list is emptied, room made for `reserve` records, one record per row
// appended, and the storage shrunk to fit.
template <typename Item, typename ToItem>
void ReadList(sqlite3* db, const char* sql, const char* func, size_t reserve, std::vector<Item>& items, ToItem toItem) {
  // Emptied before the connection is tested, so a database that cannot be opened yields an empty
  // list and not the caller's old records.
  items.clear();
  items.reserve(reserve);
  if (db) {
    ReadRows(db, sql, func, [&](sqlite3_stmt* s) {
      items.push_back(toItem(s));
      return true;
    });
  }
  items.shrink_to_fit();
}

}  // namespace

DBHelper& DBHelper::Instance() {
  // The object itself outlives every exit-time destructor, so a write that a task pool still
  // runs while the process exits finds a usable object (it reopens the file); the teardown
  // below closes the connection, as the destructor would.
  static DBHelper* instance = new DBHelper();
  // Constructed after `instance` is set, so its destructor at exit has an object to close.
  static struct Teardown {
    ~Teardown() { instance->Close(); }
  } teardown;
  return *instance;
}

bool DBHelper::OpenLocked() {
  // Only takes effect before the library initialises; refused (and harmless) afterwards.
  sqlite3_config(SQLITE_CONFIG_SERIALIZED);
  if (!RegisterCipherVfs()) return false;
  // Opening through the 16-bit call also makes a newly created database store its text as UTF-16.
  std::u16string path = ToUtf16(db_path_);
  sqlite3* db = nullptr;
  int rc = sqlite3_open16(path.c_str(), &db);
  if (rc == SQLITE_OK) {
    // An empty key leaves the file plain. Keying fails only when the file did not come through
    // the cipher: then the open fails rather than writing in plain.
    const std::string& key = GetSettings().DbKey;
    if (!key.empty() && !CipherVfsSetKey(db, key.data(), static_cast<int>(key.size()))) rc = SQLITE_ERROR;
  }
  // A commit is durable when it returns: the folder is synced after the journal's deletion, which
  // is what commits it. A download's claim on its file rests on that (its map is saved before the
  // file is made, maybe on another disk), and so does every row moved or queued.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when the open fails, so it has to be released
    // here too; a null one is ignored.
    sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  return true;
}

bool DBHelper::Open(const std::wstring& path) {
  std::lock_guard lock(openLock_);
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // Stored before the attempt, so after a failed open Connection still tries this path again.
  db_path_ = path;
  if (!OpenLocked()) return false;
  // IF NOT EXISTS leaves the tables of an existing file and their rows as they are.
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Wrong key or not a database: release it, so a later operation tries again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  // SQLite falls back to reading a file it may not write, and a folder that takes no journal
  // fails every write later: either way each write would be lost without a word.
  const std::string narrow = WideToUtf8(db_path_);
  const size_t slash = narrow.rfind('/');
  // Keeping the slash makes "/x.db" give "/" and not an empty name; "/data/x.db" gives "/data/",
  // and a bare file name means the current folder.
  const std::string folder = slash == std::string::npos ? "." : narrow.substr(0, slash + 1);
  // The first test is nonzero for a read-only database and also when the name "main" is not known.
  // Creating a journal needs both write and search permission on the folder.
  if (sqlite3_db_readonly(db_, "main") != 0 || access(folder.c_str(), W_OK | X_OK) != 0) {
    VLOG("database folder not writable: %s", folder.c_str());
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

// Check and open happen under one lock, so two threads that find the connection closed cannot both
// open it.
sqlite3* DBHelper::Connection() {
  std::lock_guard lock(openLock_);
  if (!db_) OpenLocked();
  return db_;
}

bool DBHelper::EnsureOpen() { return Connection() != nullptr; }

void DBHelper::Close() {
  std::lock_guard lock(openLock_);
  if (db_) {
    // While a statement is still unfinalized, SQLite puts off the real close until it is, so a
    // reader in the middle of its rows keeps a working connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int DBHelper::BusyHandler(void*, int count) {
  // `count` is the number of earlier calls for the same lock, so ten times it is roughly the time
  // waited. With a limit of 50 ms, counts 0 to 4 sleep and count 5 gives up, which makes the
  // statement fail as busy. The wider type keeps the product from overflowing.
  if (static_cast<int64_t>(count) * 10 >= GetSettings().DbBusyTimeoutMs) return 0;
  sqlite3_sleep(10);
  return 1;
}

sqlite3* DBHelper::WriterConnection() {
  sqlite3* db = Connection();
  // The handler belongs to the connection and is lost when that is reopened, so each writer
  // installs it again. Once set, it also applies to readers on the same connection.
  if (db) sqlite3_busy_handler(db, &DBHelper::BusyHandler, nullptr);
  return db;
}

template <typename Item, typename Bind>
void DBHelper::RunBatch(const char* sql, const std::vector<Item>& items, Bind bind) {
  sqlite3* db = WriterConnection();
  if (!db) return;
  // One transaction for the whole batch means one synced commit instead of one for each row.
  sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
  {
    // The inner scope finalizes the statement before the commit below.
    Prepared p = Prepare(db, sql);
    int failed = 0;
    for (const Item& item : items) {
      DbBinder b(p.stmt.get());
      // A binder that returns false skips the item before anything is run, and the item does not
      // count as failed.
      if (!bind(b, item)) continue;
      // A failed row is counted and the loop goes on, so a batch can be stored in part, unlike the
      // work of InTransaction. If the statement could not be prepared, each row that is not
      // skipped ends up here.
      if (sqlite3_step(p.stmt.get()) != SQLITE_DONE) ++failed;
      // A statement that has been stepped must be reset before it takes new values. The old ones
      // stay bound until the next item overwrites them.
      sqlite3_reset(p.stmt.get());
    }
    if (failed) VLOG("batch: %d of %zu rows not written", failed, items.size());
  }
  // A commit refused (lock still held when the wait ran out) would leave the connection inside
  // the transaction, and every later write would vanish with it: roll back instead.
  if (sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr) != SQLITE_OK && !sqlite3_get_autocommit(db)) {
    // The message is read before the rollback, which would replace it.
    VLOG("batch: commit failed: %s", sqlite3_errmsg(db));
    sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
  }
}

// SQLITE_DONE says that the statement ran, not that it changed a row: an update or delete that
// matches nothing also gives it.
int DBHelper::WriteOne(const char* sql, const std::function<void(DbBinder&)>& bind, int* prepareRc) {
  sqlite3* db = WriterConnection();
  if (!db) return -1;
  Prepared p = Prepare(db, sql);
  if (prepareRc) *prepareRc = p.rc;
  if (!p.stmt) return p.rc;
  DbBinder b(p.stmt.get());
  bind(b);
  return sqlite3_step(p.stmt.get());
}

// --- Writers ---------------------------------------------------------------------------------

bool DBHelper::SaveConfigData(const std::string& key, const std::wstring& value) {
  if (key.empty()) return true;
  int prepareRc = SQLITE_OK;
  int rc = WriteOne(
      kSaveConfig, [&](DbBinder& b) { b.Narrow(key).Text(value); }, &prepareRc);
  if (rc == SQLITE_DONE) return true;
  // -1 stands for a database that could not be opened; that case is not logged here.
  if (rc != -1)
    LogPrint(4, __FILE__, __LINE__, "DBHelper::SaveConfigData", "error: InsertConfigData for key: %s, reason: %d",
             key.c_str(), prepareRc != SQLITE_OK ? prepareRc : rc);
  return false;
}

bool DBHelper::DeleteConfigData(const std::string& key) {
  // An empty key counts as done. MoveToDowned relies on this when it is called without a part map
  // key.
  if (key.empty()) return true;
  return WriteOne(kDeleteConfig, [&](DbBinder& b) { b.Narrow(key); }) == SQLITE_DONE;
}

void DBHelper::SaveDowningList(const std::vector<DowningItem>& items) {
  // An existing row with the same share_fsid is replaced as a whole, stored progress and state
  // included.
  RunBatch(kSaveDowning, items, [](DbBinder& b, const DowningItem& it) {
    if (it.share_fsid.empty()) return false;
    b.Text(it.share_fsid)
        .Int64(it.down_time)
        .Text(it.down_timestr)
        .Text(it.down_dir)
        .Int(it.down_prog)
        .Text(it.down_state)
        .Int(it.local_mtime)
        .Text(it.path)
        .Text(it.server_filename)
        .Int64(it.size)
        .Text(it.sizestr)
        .Text(it.sizedownedstr);
    return true;
  });
}

bool DBHelper::UpdateDowning(const std::wstring& shareFsid, int32_t downProg, const std::wstring& sizeDownedStr,
                             const std::wstring& downState) {
  // Tested before the state, so an empty id gives true even with a state that would be refused.
  if (shareFsid.empty()) return true;
  bool waiting = downState == kWaiting;
  if (!waiting && downState != kStop) return false;
  // Both statements end with state and id, so "waiting" only puts two values in front: progress is
  // 1, size text 2, state 3 and id 4. For "stop" the state is 1 and the id 2, and the stored
  // progress stays.
  return WriteOne(waiting ? kUpdateDowningWaiting : kUpdateDowningState, [&](DbBinder& b) {
           if (waiting) b.Int(downProg).Text(sizeDownedStr);
           b.Text(downState).Text(shareFsid);
         }) == SQLITE_DONE;
}

void DBHelper::UpdateDowningState(const std::vector<std::wstring>& shareFsids, const std::wstring& downState) {
  if (downState != kWaiting && downState != kStop) return;
  RunBatch(kUpdateDowningState, shareFsids, [&downState](DbBinder& b, const std::wstring& id) {
    if (id.empty()) return false;
    b.Text(downState).Text(id);
    return true;
  });
}

bool DBHelper::DeleteDowning(const std::wstring& shareFsid) {
  if (shareFsid.empty()) return true;
  return WriteOne(kDeleteDowning, [&](DbBinder& b) { b.Text(shareFsid); }) == SQLITE_DONE;
}

void DBHelper::DeleteDowningList(const std::vector<std::wstring>& shareFsids) {
  RunBatch(kDeleteDowning, shareFsids, [](DbBinder& b, const std::wstring& id) {
    if (id.empty()) return false;
    b.Text(id);
    return true;
  });
}

bool DBHelper::InTransaction(const std::wstring& what, const std::function<bool()>& body) {
  sqlite3* db = WriterConnection();
  // SQLite refuses a begin inside an open transaction, so `body` must not call InTransaction or
  // RunBatch; the single-row writers are what it can use.
  if (!db || sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  // A body that returns false skips the commit and goes on to the rollback, as does a commit that
  // fails.
  if (body() && sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  VLOG("%s failed: %s", WideToUtf8(what).c_str(), sqlite3_errmsg(db));
  // After some errors, such as a full disk, SQLite may have rolled back by itself. Autocommit is
  // then on again and there is nothing left to undo.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
  return false;
}

bool DBHelper::MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey) {
  // The chain stops at the first write that fails, and the rollback undoes the ones before it.
  return InTransaction(L"moving " + shareFsid + L" to the finished list",
                       [&] { return SaveDowned(item) && DeleteDowning(shareFsid) && DeleteConfigData(mapKey); });
}

bool DBHelper::DeleteDowningAndRecord(const std::vector<std::wstring>& shareFsids,
                                      const std::vector<std::pair<std::string, std::wstring>>& records) {
  // Empty ids and empty keys count as done in the writers called here, so they do not undo the
  // rest.
  return InTransaction(L"deleting queue rows", [&] {
    for (const std::wstring& id : shareFsids)
      if (!DeleteDowning(id)) return false;
    for (const auto& [key, value] : records)
      if (!SaveConfigData(key, value)) return false;
    return true;
  });
}

bool DBHelper::SaveDowned(const DownedItem& it) {
  if (it.down_id.empty()) return true;
  return WriteOne(kSaveDowned, [&](DbBinder& b) {
           b.Text(it.down_id)
               .Int64(it.down_time)
               .Text(it.down_timestr)
               .Text(it.down_dir)
               .Text(it.down_file)
               .Int(it.local_mtime)
               .Text(it.path)
               .Text(it.server_filename)
               .Int64(it.size)
               .Text(it.sizestr);
         }) == SQLITE_DONE;
}

bool DBHelper::DeleteDowned(const std::wstring& downId) {
  if (downId.empty()) return true;
  return WriteOne(kDeleteDowned, [&](DbBinder& b) { b.Text(downId); }) == SQLITE_DONE;
}

void DBHelper::ClearDowned() {
  if (sqlite3* db = WriterConnection()) sqlite3_exec(db, kClearDowned, nullptr, nullptr, nullptr);
}

bool DBHelper::UpdateToviToken(const std::wstring& oldToken, const std::wstring& newToken) {
  // An empty old token would match every user stored with an empty token and give them all the new
  // one.
  if (oldToken.empty() || newToken.empty()) return false;
  // The new token is bound first because SET stands before WHERE in the statement.
  return WriteOne(kUpdateToviToken, [&](DbBinder& b) { b.Text(newToken).Text(oldToken); }) == SQLITE_DONE;
}

bool DBHelper::SaveToviUser(const ToviUserItem& it) {
  // Replaces the user's whole row, so fields left empty in the record overwrite stored ones.
  return WriteOne(kSaveToviUser, [&](DbBinder& b) {
           b.Int(it.userid).Text(it.username).Text(it.info).Text(it.token).Text(it.token_sig).Int64(it.logtime);
         }) == SQLITE_DONE;
}

bool DBHelper::DeleteToviUser(int32_t userid) {
  return WriteOne(kDeleteToviUser, [&](DbBinder& b) { b.Int(userid); }) == SQLITE_DONE;
}

// --- Readers ---------------------------------------------------------------------------------

std::wstring DBHelper::GetConfigData(const std::string& key) {
  if (key.empty()) return {};
  sqlite3* db = Connection();
  if (!db) return {};
  Prepared p = Prepare(db, kGetConfig);
  if (!p.stmt) return {};
  // The binder can be a temporary because the bound values are kept by the statement.
  DbBinder(p.stmt.get()).Narrow(key);
  // A key that is not stored reads the same as one stored with empty text.
  if (sqlite3_step(p.stmt.get()) != SQLITE_ROW) return {};
  return ColText(p.stmt.get(), 0);
}

std::vector<std::string> DBHelper::GetConfigKeys(const std::string& prefix) {
  std::vector<std::string> keys;
  if (prefix.empty()) return keys;
  sqlite3* db = Connection();
  if (!db) return keys;
  Prepared p = Prepare(db, kGetConfigKeys);
  if (!p.stmt) return keys;
  DbBinder(p.stmt.get()).Narrow(prefix);
  while (sqlite3_step(p.stmt.get()) == SQLITE_ROW) {
    // SQLite converts the key to UTF-8 for this call. The pointer holds only until the next step,
    // so the text is copied at once.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(p.stmt.get(), 0));
    if (text) keys.emplace_back(text);
  }
  return keys;
}

void DBHelper::GetDowningList(std::vector<DowningItem>& items) {
  ReadList(Connection(), kGetDowningList, "DBHelper::GetDowningList", 2000, items, [](sqlite3_stmt* s) {
    DowningItem it = ReadDowning(s);
    // Changes only the record handed out; the row keeps its stored text.
    if (it.down_state != kWaiting) it.down_state = kStop;
    return it;
  });
}

bool DBHelper::GetDowned(const std::wstring& downId, DownedItem& item) {
  if (downId.empty()) return false;
  sqlite3* db = Connection();
  if (!db) return false;
  bool found = false;
  bool prepared = ReadRows(
      db, kGetDowned, "DBHelper::GetDowned",
      [&](sqlite3_stmt* s) {
        item = ReadDowned(s);
        found = true;
        return false;
      },
      [&downId](DbBinder& b) { b.Text(downId); });
  // A statement that could not be prepared was already logged by ReadRows, so this adds a line
  // only for an id that has no row.
  if (prepared && !found) LogPrint(4, __FILE__, __LINE__, "DBHelper::GetDowned", "sql=%s", kGetDowned);
  return found;
}

void DBHelper::GetDownedList(std::vector<DownedItem>& items) {
  ReadList(Connection(), kGetDownedList, "DBHelper::GetDownedList", 2000, items, ReadDowned);
}

std::wstring DBHelper::GetToviUserToken(int32_t userid) {
  sqlite3* db = Connection();
  if (!db) return {};
  std::wstring token;
  ReadRows(
      db, kGetToviUser, "DBHelper::GetToviUserToken",
      [&token](sqlite3_stmt* s) {
        // Column 3 of Tovi_User is the token. An unknown user leaves the text empty, just like a
        // user stored without one.
        token = ColText(s, 3);
        return false;
      },
      [userid](DbBinder& b) { b.Int(userid); });
  return token;
}

void DBHelper::GetToviUserList(std::vector<ToviUserItem>& items) {
  ReadList(Connection(), kGetToviUserList, "DBHelper::GetToviUserList", 200, items, [](sqlite3_stmt* s) {
    ToviUserItem it;
    ReadToviUser(s, it);
    return it;
  });
}

bool DBHelper::GetToviUserInfo(int32_t userid, ToviUserItem& item) {
  sqlite3* db = Connection();
  if (!db) return false;
  bool found = false;
  ReadRows(
      db, kGetToviUser, "DBHelper::GetToviUserInfo",
      [&](sqlite3_stmt* s) {
        // Fills the caller's record in place, so its display_text survives; when no row is found
        // the record is not touched at all.
        ReadToviUser(s, item);
        found = true;
        return false;
      },
      [userid](DbBinder& b) { b.Int(userid); });
  return found;
}
