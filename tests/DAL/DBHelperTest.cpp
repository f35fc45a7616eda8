/*
 * Runs the database helper against real encrypted files and checks both what its calls return and
 * what reaches the disk. The fixture supplies an open database at path_, and many tests write
 * through db(), close it, then look at the raw bytes or query the file through a separate OpenRaw
 * connection. Closing first matters wherever bytes are compared or a setting or VFS must take
 * effect, because an open connection keeps what it was opened with. The last tests place a
 * recorder above the cipher VFS and use journal deletions as a count of commits.
 */
#include "DAL/DBHelper.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DAL/DbTestUtil.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"

using dbtest::DbFixture;
using dbtest::Exec;
using dbtest::OpenRaw;
using dbtest::QueryText;
using testsupport::ReadFile;

namespace {

// Builds a queue row whose values are hard to store: non-ASCII paths, an emoji and a size beyond
// 32 bits. Tests vary only the id, the time and the state.
DowningItem Downing(const std::wstring& id, int64_t downTime, const std::wstring& state = L"waiting") {
  DowningItem it;
  it.share_fsid = id;
  it.down_time = downTime;
  it.down_timestr = L"2024-05-01 10:00";
  it.down_dir = L"/home/u/下载";
  it.down_prog = 42;
  it.down_state = state;
  it.local_mtime = 1700000000;
  it.path = L"/资料/" + id + L".zip";
  // The emoji lies outside the basic plane and takes two UTF-16 units in the file, so the round
  // trip also covers surrogate pairs.
  it.server_filename = id + L"😀.zip";
  it.size = 5'000'000'000LL;
  it.sizestr = L"4.66GB";
  it.sizedownedstr = L"1.2GB";
  return it;
}

DownedItem Downed(const std::wstring& id, int64_t downTime) {
  DownedItem it;
  it.down_id = id;
  it.down_time = downTime;
  it.down_timestr = L"2024-05-02 11:00";
  it.down_dir = L"/home/u/下载";
  it.down_file = L"/home/u/下载/" + id + L".zip";
  it.local_mtime = 1700000001;
  it.path = L"/资料/" + id;
  it.server_filename = id + L".zip";
  // 2 to the 33rd, or 8589934592, would become 0 if cut to 32 bits.
  it.size = 1LL << 33;
  it.sizestr = L"8GB";
  return it;
}

ToviUserItem Account(int32_t id, int64_t logtime, const std::wstring& token) {
  ToviUserItem u;
  u.userid = id;
  u.username = L"user" + std::to_wstring(id);
  u.info = L"{\"phone\":\"138\"}";
  u.token = token;
  u.logtime = logtime;
  return u;
}

// Keeps the order of the rows, so comparing the result checks sorting as well as content.
std::vector<std::wstring> Ids(const std::vector<DowningItem>& items) {
  std::vector<std::wstring> out;
  for (auto& it : items) out.push_back(it.share_fsid);
  return out;
}

}  // namespace

TEST_F(DbFixture, FirstOpenCreatesTheFourTablesAndASecondOpenChangesNothing) {
  EXPECT_EQ(dbtest::FileMode(path_), 0600u);
  db().Close();
  {
    // Reads the file past the helper. The inner scope closes this connection before the helper
    // opens the file again.
    auto raw = OpenRaw(path_);
    EXPECT_EQ(QueryText(raw.get(), "PRAGMA encoding"), "UTF-16le");
    EXPECT_EQ(QueryText(raw.get(), "PRAGMA journal_mode"), "delete");
    // SQLite keeps each CREATE statement as it was written, so even a changed space fails here.
    // Ordering by rowid gives the order of creation.
    EXPECT_EQ(QueryText(raw.get(),
                        "select group_concat(sql, '|') from (select sql from sqlite_master where "
                        "type='table' order by rowid)"),
              "CREATE TABLE AppConfig(key TEXT PRIMARY KEY, value TEXT)|"
              "CREATE TABLE Tovi_User(userid INTEGER PRIMARY KEY, username TEXT, info TEXT, token TEXT, token_sig "
              "TEXT, logtime INTEGER)|"
              "CREATE TABLE DownInfo_Downing(share_fsid TEXT PRIMARY KEY, down_time BIGINT, down_timestr TEXT, "
              "down_dir TEXT, down_prog INTEGER, down_state TEXT, local_mtime INTEGER,path TEXT,server_filename "
              "TEXT,size BIGINT,sizestr TEXT,sizedownedstr TEXT)|"
              "CREATE TABLE DownInfo_Downed(    down_id TEXT PRIMARY KEY, down_time BIGINT, down_timestr TEXT, "
              "down_dir TEXT, down_file TEXT, local_mtime INTEGER,path TEXT,server_filename TEXT,size "
              "BIGINT,sizestr TEXT)");
  }
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  ASSERT_TRUE(db().SaveConfigData("DownPath", L"/data/下载"));
  db().Close();
  // The snapshot is taken after a close, when the write is fully in the file. Opening and reading
  // again must not alter one byte, so an open of an existing file may not repeat its set-up
  // writes.
  std::string before = ReadFile(path_);
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  EXPECT_EQ(db().GetConfigData("DownPath"), L"/data/下载");
  db().Close();
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(DbFixture, TheFileShowsOnlyThePlainHeaderFieldsOfPageOne) {
  const std::wstring marker = L"MarkerValue-0123456789";
  ASSERT_TRUE(db().SaveConfigData("marker", marker));
  db().Close();
  std::string file = ReadFile(path_);
  // Page 1 plus at least one page for each of the four tables.
  ASSERT_GE(file.size(), 4096u * 5);
  EXPECT_EQ(file.size() % 4096, 0u);
  // The usual SQLite signature must not appear, so the file does not announce its format.
  EXPECT_NE(file.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
  // Page size 4096, format versions 1 and 1, no reserved bytes, fractions 64/32/32.
  EXPECT_EQ(file.substr(16, 8), std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8));
  std::u16string utf16 = u"MarkerValue-0123456789";
  // The database stores text as UTF-16LE, so the value is searched for in that form.
  EXPECT_EQ(file.find(std::string(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2)), std::string::npos);
  EXPECT_EQ(file.find("marker"), std::string::npos);
  EXPECT_EQ(file.find("CREATE TABLE"), std::string::npos);
}

TEST_F(DbFixture, OpenRefusesFilesItCannotRead) {
  ASSERT_TRUE(db().SaveConfigData("k", L"v"));
  db().Close();
  // Taken after the close, these bytes serve as the source for the truncated cases and for the
  // borrowed header fields.
  const std::string good = ReadFile(path_);

  std::string otherKey = dir_.dataDir() + "other.db";
  {
    auto raw = OpenRaw(otherKey, "AnotherKeyEntirely");
    ASSERT_EQ(Exec(raw.get(), "create table t(a); insert into t values('x');"), SQLITE_OK);
  }
  std::string plain = dir_.dataDir() + "plain.db";
  {
    auto raw = OpenRaw(plain, "");
    ASSERT_EQ(Exec(raw.get(), "create table AppConfig(key TEXT PRIMARY KEY, value TEXT);"), SQLITE_OK);
  }
  // The fixed seed gives the same noise on each run.
  std::mt19937 rng(7);
  std::string noise(4 * 4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string noiseWithHeader = noise;
  // Bytes 16 to 23 hold the page size and the other plain fields. With valid ones in place, the
  // refusal has to come from the page's content and not from a senseless header.
  noiseWithHeader.replace(16, 8, good.substr(16, 8));

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cuts fall around SQLite's 100-byte header and the 4096-byte pages: 60 ends within the
  // header, 100 right behind it, 3000 within page 1. The last two end on a page boundary, so the
  // length alone looks valid and the missing pages must be noticed.
  std::vector<Case> cases = {
      {"another key", ReadFile(otherKey)},
      {"plain SQLite", ReadFile(plain)},
      {"random bytes", noise},
      {"random bytes with a readable header", noiseWithHeader},
      {"cut inside the header", good.substr(0, 60)},
      {"cut after the header", good.substr(0, 100)},
      {"cut inside page 1", good.substr(0, 3000)},
      {"cut after page 1", good.substr(0, 4096)},
      {"cut after page 3", good.substr(0, 3 * 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.dataDir() + "case.db";
    dbtest::WriteFile(path, c.bytes);
    EXPECT_FALSE(db().Open(Utf8ToWide(path)));
    // The good file holds "v" under this key, so an empty result shows that the helper is not
    // still reading the file it had open before.
    EXPECT_EQ(db().GetConfigData("k"), L"");
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(db().Open(Utf8ToWide(dir_.dataDir() + "no/such/folder/datav1.db")));
  // A failed open leaves nothing behind: the good file opens again.
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  EXPECT_EQ(db().GetConfigData("k"), L"v");
}

TEST_F(DbFixture, KeysAgreeingInTheirFirst32BytesOpenTheSameFile) {
  db().Close();
  // The fixture made this file under the earlier settings, so it has to go before a file with the
  // new key can be created.
  std::filesystem::remove(path_);
  dir_.WriteSettings("DbKey=0123456789abcdef0123456789abcdefTAIL-ONE\n");
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  ASSERT_TRUE(db().SaveConfigData("k", L"v"));
  db().Close();
  // The key differs from the first one only after character 32, so it opens the same file.
  dir_.WriteSettings("DbKey=0123456789abcdef0123456789abcdefOTHER\n");
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  EXPECT_EQ(db().GetConfigData("k"), L"v");
  db().Close();
  // Shares 31 characters with the first key and differs in the 32nd, the last one that counts.
  dir_.WriteSettings("DbKey=0123456789abcdef0123456789abcdeX\n");
  EXPECT_FALSE(db().Open(Utf8ToWide(path_)));
}

TEST_F(DbFixture, ConfigValues) {
  // An empty key is reported as success but stores nothing, which the row count further down
  // confirms.
  EXPECT_TRUE(db().SaveConfigData("", L"x"));
  EXPECT_TRUE(db().DeleteConfigData(""));
  EXPECT_EQ(db().GetConfigData(""), L"");
  EXPECT_EQ(db().GetConfigData("missing"), L"");

  ASSERT_TRUE(db().SaveConfigData("WinWidth", L"800"));
  ASSERT_TRUE(db().SaveConfigData("WinWidth", L"1024"));
  ASSERT_TRUE(db().SaveConfigData("share_123_77_abcd_4_0", L"1101"));
  EXPECT_EQ(db().GetConfigData("WinWidth"), L"1024");
  EXPECT_EQ(db().GetConfigData("share_123_77_abcd_4_0"), L"1101");
  db().Close();
  auto raw = OpenRaw(path_);
  // Two rows: WinWidth, whose second save replaced the first, and the share entry. The empty key
  // added none.
  EXPECT_EQ(QueryText(raw.get(), "select count(*) from AppConfig"), "2");
  raw.reset();

  ASSERT_TRUE(db().DeleteConfigData("WinWidth"));
  EXPECT_EQ(db().GetConfigData("WinWidth"), L"");
  // Deleting a key that is already gone still succeeds, so callers need not check first.
  EXPECT_TRUE(db().DeleteConfigData("WinWidth"));
}

TEST_F(DbFixture, QueueRowsRoundTripInQueueOrderWithTheStateRule) {
  // Out of order on purpose. The row with the empty id must be dropped, and the others must come
  // back sorted by down_time.
  std::vector<DowningItem> batch = {Downing(L"c", 300, L"stop"), Downing(L"", 50), Downing(L"a", 100),
                                    Downing(L"b", 200, L"downing"), Downing(L"d", 400, L"Waiting")};
  db().SaveDowningList(batch);
  // The leftover row shows that the getter replaces the vector's content and does not append to
  // it.
  std::vector<DowningItem> rows = {Downing(L"stale", 1)};
  db().GetDowningList(rows);
  ASSERT_EQ(Ids(rows), (std::vector<std::wstring>{L"a", L"b", L"c", L"d"}));
  std::vector<std::wstring> states;
  for (auto& r : rows) states.push_back(r.down_state);
  // Only the exact text "waiting" survives reading. "downing" for b and "Waiting" with a capital
  // for d both come back as "stop".
  EXPECT_EQ(states, (std::vector<std::wstring>{L"waiting", L"stop", L"stop", L"stop"}));

  const DowningItem want = Downing(L"a", 100);
  const DowningItem& got = rows[0];
  EXPECT_EQ(got.down_timestr, want.down_timestr);
  EXPECT_EQ(got.down_dir, want.down_dir);
  EXPECT_EQ(got.down_prog, want.down_prog);
  EXPECT_EQ(got.local_mtime, want.local_mtime);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.server_filename, want.server_filename);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.sizestr, want.sizestr);
  EXPECT_EQ(got.sizedownedstr, want.sizedownedstr);

  // A stored id is replaced, not doubled.
  DowningItem moved = Downing(L"a", 500);
  moved.sizestr = L"1B";
  db().SaveDowningList({moved});
  db().GetDowningList(rows);
  // With its time raised from 100 to 500, row a moves from the front to the end.
  ASSERT_EQ(Ids(rows), (std::vector<std::wstring>{L"b", L"c", L"d", L"a"}));
  EXPECT_EQ(rows[3].sizestr, L"1B");
}

TEST_F(DbFixture, UpdateDowningWritesPerState) {
  db().SaveDowningList({Downing(L"x", 1)});
  // Reloads from the database on each call. An empty result fails the size check and returns a
  // default item, so rows[0] is not touched.
  auto row = [&] {
    std::vector<DowningItem> rows;
    db().GetDowningList(rows);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? DowningItem{} : rows[0];
  };

  // An empty id counts as done and changes nothing.
  EXPECT_TRUE(db().UpdateDowning(L"", 10, L"1B", L"waiting"));
  // States other than "waiting" and "stop" are refused before they alter the row: the progress
  // below is still the 42 from Downing.
  EXPECT_FALSE(db().UpdateDowning(L"x", 10, L"1B", L"downing"));
  EXPECT_FALSE(db().UpdateDowning(L"x", 10, L"1B", L"error"));
  EXPECT_EQ(row().down_prog, 42);

  ASSERT_TRUE(db().UpdateDowning(L"x", 77, L"3.5GB", L"waiting"));
  EXPECT_EQ(row().down_prog, 77);
  EXPECT_EQ(row().sizedownedstr, L"3.5GB");

  // Stopping writes the state alone. The 0 and "0B" passed here are ignored, so the 77 and "3.5GB"
  // saved before remain for a later resume.
  ASSERT_TRUE(db().UpdateDowning(L"x", 0, L"0B", L"stop"));
  DowningItem stopped = row();
  EXPECT_EQ(stopped.down_state, L"stop");
  EXPECT_EQ(stopped.down_prog, 77);
  EXPECT_EQ(stopped.sizedownedstr, L"3.5GB");

  // A row that is gone: nothing to change, still a completed statement.
  EXPECT_TRUE(db().UpdateDowning(L"gone", 5, L"1B", L"waiting"));
}

TEST_F(DbFixture, BatchStateChangesAndDeletes) {
  db().SaveDowningList({Downing(L"a", 1), Downing(L"b", 2), Downing(L"c", 3)});
  // Joins the rows in queue order, so one comparison covers ids, states and order.
  auto states = [&] {
    std::vector<DowningItem> rows;
    db().GetDowningList(rows);
    std::wstring s;
    for (auto& r : rows) s += r.share_fsid + L"=" + r.down_state + L" ";
    return s;
  };
  // The empty id is skipped without stopping the batch; c after it is still changed.
  db().UpdateDowningState({L"a", L"", L"c"}, L"stop");
  EXPECT_EQ(states(), L"a=stop b=waiting c=stop ");
  // Row b is the one that proves this was ignored. A stored "downing" reads back as "stop", which
  // a and c show already.
  db().UpdateDowningState({L"a", L"b", L"c"}, L"downing");
  EXPECT_EQ(states(), L"a=stop b=waiting c=stop ");
  db().UpdateDowningState({L"a"}, L"waiting");
  EXPECT_EQ(states(), L"a=waiting b=waiting c=stop ");

  // Neither the empty nor the unknown id ends the batch, since c behind them is deleted too.
  db().DeleteDowningList({L"a", L"", L"missing", L"c"});
  EXPECT_EQ(states(), L"b=waiting ");
  EXPECT_TRUE(db().DeleteDowning(L""));
  EXPECT_TRUE(db().DeleteDowning(L"b"));
  EXPECT_EQ(states(), L"");
}

TEST_F(DbFixture, FinishedRows) {
  LogInit(dir_.dataDir());
  EXPECT_TRUE(db().SaveDowned(Downed(L"", 1)));
  ASSERT_TRUE(db().SaveDowned(Downed(L"f2_200", 200)));
  // Saved second but with the earlier time, so that the list below can prove its order comes from
  // down_time.
  ASSERT_TRUE(db().SaveDowned(Downed(L"f1_100", 100)));

  DownedItem got;
  ASSERT_TRUE(db().GetDowned(L"f1_100", got));
  DownedItem want = Downed(L"f1_100", 100);
  EXPECT_EQ(got.down_id, want.down_id);
  EXPECT_EQ(got.down_time, want.down_time);
  EXPECT_EQ(got.down_timestr, want.down_timestr);
  EXPECT_EQ(got.down_dir, want.down_dir);
  EXPECT_EQ(got.down_file, want.down_file);
  EXPECT_EQ(got.local_mtime, want.local_mtime);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.server_filename, want.server_filename);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.sizestr, want.sizestr);

  // An empty id and an unknown one both return false, unlike the writes, where an empty id counts
  // as success.
  EXPECT_FALSE(db().GetDowned(L"", got));
  EXPECT_FALSE(db().GetDowned(L"nope", got));
  // Logged lines must be flushed before the log files are read. The expected text has the
  // placeholder and not the id, and its double space is part of the statement.
  LogFlush();
  EXPECT_NE(testsupport::ReadLogs(dir_.dataDir()).find("sql=SELECT * FROM DownInfo_Downed  where down_id=?"),
            std::string::npos);
  LogShutdown();

  std::vector<DownedItem> rows;
  db().GetDownedList(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].down_id, L"f1_100");
  EXPECT_EQ(rows[1].down_id, L"f2_200");

  EXPECT_TRUE(db().DeleteDowned(L""));
  ASSERT_TRUE(db().DeleteDowned(L"f1_100"));
  db().GetDownedList(rows);
  ASSERT_EQ(rows.size(), 1u);
  db().ClearDowned();
  // The same vector is reused throughout, so the shrinking sizes also show that the getter clears
  // it.
  db().GetDownedList(rows);
  EXPECT_TRUE(rows.empty());
}

TEST_F(DbFixture, AccountsAndTokens) {
  // Accounts 1 and 2 share a token on purpose, for the update by token further down.
  ASSERT_TRUE(db().SaveToviUser(Account(1, 100, L"tok-a")));
  ASSERT_TRUE(db().SaveToviUser(Account(2, 300, L"tok-a")));
  ASSERT_TRUE(db().SaveToviUser(Account(3, 200, L"tok-c")));

  std::vector<ToviUserItem> users;
  db().GetToviUserList(users);
  ASSERT_EQ(users.size(), 3u);
  // The latest login comes first: 300, 200, 100 gives accounts 2, 3, 1.
  EXPECT_EQ(users[0].userid, 2);
  EXPECT_EQ(users[1].userid, 3);
  EXPECT_EQ(users[2].userid, 1);
  EXPECT_EQ(users[0].username, L"user2");
  EXPECT_EQ(users[0].info, L"{\"phone\":\"138\"}");
  EXPECT_EQ(users[0].logtime, 300);
  // The table has no column for display_text, so the list leaves it empty.
  EXPECT_TRUE(users[0].display_text.empty());

  EXPECT_EQ(db().GetToviUserToken(3), L"tok-c");
  EXPECT_EQ(db().GetToviUserToken(99), L"");

  // An empty old or new token is refused, so a stored token cannot be blanked this way.
  EXPECT_FALSE(db().UpdateToviToken(L"", L"new"));
  EXPECT_FALSE(db().UpdateToviToken(L"tok-a", L""));
  EXPECT_EQ(db().GetToviUserToken(1), L"tok-a");
  // The update matches by token and not by account, so both holders of "tok-a" change and account
  // 3 does not.
  ASSERT_TRUE(db().UpdateToviToken(L"tok-a", L"tok-new"));
  EXPECT_EQ(db().GetToviUserToken(1), L"tok-new");
  EXPECT_EQ(db().GetToviUserToken(2), L"tok-new");
  EXPECT_EQ(db().GetToviUserToken(3), L"tok-c");

  ToviUserItem info;
  // Shows that GetToviUserInfo fills in only the stored fields and leaves this one as the caller
  // set it.
  info.display_text = L"kept";
  ASSERT_TRUE(db().GetToviUserInfo(3, info));
  EXPECT_EQ(info.userid, 3);
  EXPECT_EQ(info.token, L"tok-c");
  EXPECT_EQ(info.display_text, L"kept");
  EXPECT_FALSE(db().GetToviUserInfo(99, info));

  // Saving an account again replaces it.
  ToviUserItem renamed = Account(3, 400, L"tok-c2");
  renamed.username = L"新名字";
  ASSERT_TRUE(db().SaveToviUser(renamed));
  db().GetToviUserList(users);
  ASSERT_EQ(users.size(), 3u);
  // The new logtime of 400 puts account 3 first, and the count of 3 shows that its old row was
  // replaced.
  EXPECT_EQ(users[0].username, L"新名字");

  ASSERT_TRUE(db().DeleteToviUser(3));
  EXPECT_TRUE(db().DeleteToviUser(3));
  db().GetToviUserList(users);
  EXPECT_EQ(users.size(), 2u);
}

TEST_F(DbFixture, OperationsAfterCloseReopenTheFile) {
  ASSERT_TRUE(db().SaveConfigData("a", L"1"));
  db().Close();
  // The helper remembers its path after Close and opens the file again on the next call. The read
  // here and the write below each have to do so.
  EXPECT_EQ(db().GetConfigData("a"), L"1");
  db().Close();
  ASSERT_TRUE(db().SaveConfigData("b", L"2"));
  EXPECT_EQ(db().GetConfigData("b"), L"2");
}

TEST_F(DbFixture, AWriterGivesUpOnALockHeldLongerThanTheBusyTimeout) {
  dir_.WriteSettings("DbBusyTimeoutMs=200\n");
  auto other = OpenRaw(path_);
  // In rollback journal mode an exclusive transaction keeps out readers as well as writers until
  // it ends.
  ASSERT_EQ(Exec(other.get(), "BEGIN EXCLUSIVE"), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(db().SaveConfigData("k", L"v"));
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves some slack under the 200 ms setting but proves that the writer did
  // wait. The upper one proves that it gave up, with room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // A batch gives up too, and leaves no transaction open behind it.
  db().SaveDowningList({Downing(L"x", 1)});
  ASSERT_EQ(Exec(other.get(), "COMMIT"), SQLITE_OK);
  other.reset();
  EXPECT_TRUE(db().SaveConfigData("k", L"v"));
  db().SaveDowningList({Downing(L"y", 2)});
  db().Close();
  // Reopening shows what was really committed. Had the failed batch left its transaction open, y
  // would have been lost with the close, or x would have turned up beside it.
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  std::vector<DowningItem> rows;
  db().GetDowningList(rows);
  EXPECT_EQ(Ids(rows), std::vector<std::wstring>{L"y"});
  EXPECT_EQ(db().GetConfigData("k"), L"v");
}

// The loop asserts nothing about results, since any answer is acceptable for a damaged file. The
// test passes if each call returns.
TEST_F(DbFixture, DamagedFilesNeverCrashTheReaders) {
  std::vector<DowningItem> batch;
  for (int i = 0; i < 200; ++i) batch.push_back(Downing(L"id" + std::to_wstring(i), i));
  db().SaveDowningList(batch);
  ASSERT_TRUE(db().SaveToviUser(Account(1, 1, L"t")));
  db().Close();
  const std::string good = ReadFile(path_);
  std::mt19937 rng(99);
  std::string path = dir_.dataDir() + "damaged.db";
  for (int round = 0; round < 40; ++round) {
    std::string bytes = good;
    // The plain header fields, then a few bytes anywhere.
    if (round % 2 == 0) bytes[16 + rng() % 8] = static_cast<char>(rng());
    // Changes one to four bytes, depending on the round. The fixed seed makes a crash repeatable.
    for (int i = 0; i < 1 + round % 4; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    // Every fifth round also cuts the file to a random length, which may be 0.
    if (round % 5 == 0) bytes.resize(rng() % bytes.size());
    dbtest::WriteFile(path, bytes);
    // A journal left by the previous round would be rolled back into the new bytes and change the
    // damage under test.
    std::filesystem::remove(path + "-journal");
    // The result is ignored: damage in a row's data may go unnoticed here and surface only in the
    // reads. The calls below must cope with a failed open as well.
    db().Open(Utf8ToWide(path));
    std::vector<DowningItem> rows;
    db().GetDowningList(rows);
    std::vector<ToviUserItem> users;
    db().GetToviUserList(users);
    db().GetConfigData("x");
    db().SaveConfigData("x", L"y");
    db().Close();
  }
}

namespace {

// The default VFS for a scope: the cipher's, recording how each file was deleted.
class DeleteRecorder {
 public:
  DeleteRecorder() {
    RegisterCipherVfs();
    below_ = sqlite3_vfs_find(kCipherVfsName);
    // A copy of the cipher's table, so all calls but xDelete go straight to its functions. They
    // receive this copy, whose pAppData is the recorder, and so must not expect their own data
    // there.
    vfs_ = *below_;
    vfs_.zName = "delete-recorder";
    vfs_.pAppData = this;
    // SQLite takes a plain function pointer, so the lambda captures nothing and finds the recorder
    // through pAppData.
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int syncDir) {
      auto* self = static_cast<DeleteRecorder*>(vfs->pAppData);
      {
        std::lock_guard<std::mutex> hold(self->lock_);
        self->deletes_.emplace_back(name, syncDir);
      }
      // Passes on the original table, not the copy, and returns its result unchanged, so SQLite
      // sees the deletion as usual.
      return self->below_->xDelete(self->below_, name, syncDir);
    };
    // Becoming the default affects only connections opened from now on. SQLite keeps the pointer,
    // so those connections must be closed before the recorder goes away.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~DeleteRecorder() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(below_, 1);  // the default again, whichever SQLite would pick
  }
  // Each deletion of a rollback journal: whether it asked for its folder to be synced after it.
  std::vector<int> JournalDeletes() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<int> out;
    for (auto& [name, syncDir] : deletes_)
      if (name.ends_with("-journal")) out.push_back(syncDir);
    return out;
  }

 private:
  sqlite3_vfs* below_ = nullptr;
  sqlite3_vfs vfs_{};
  // Database tasks delete journals on a pool thread while the test reads the list on its own.
  std::mutex lock_;
  std::vector<std::pair<std::string, int>> deletes_;
};

}  // namespace

// A commit is durable when it returns: the journal's deletion, which commits it, is synced to
// the folder too; otherwise a power loss can bring the journal back and roll the commit back.
// Also on a connection opened again after a close.
TEST_F(DbFixture, EveryCommitIsDurableWhenItReturns) {
  // The fixture's connection was opened without the recorder and would go on bypassing it.
  db().Close();
  DeleteRecorder recorder;
  ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
  ASSERT_TRUE(db().SaveConfigData("claim", L"0000@Tabc"));
  db().SaveDowningList({Downing(L"queued", 1)});
  db().Close();
  ASSERT_TRUE(db().DeleteConfigData("claim"));  // opened again by the write
  const std::vector<int> deletes = recorder.JournalDeletes();
  // One deletion for each of the three writes. It is a lower bound because opening the file may
  // commit something too.
  EXPECT_GE(deletes.size(), 3u);
  for (int syncDir : deletes) EXPECT_EQ(syncDir, 1);
  // Has to happen before the recorder is destroyed at the end of the scope, as the connection
  // still uses its table.
  db().Close();
}

// A finished download moves from the queue to the finished list in one commit: a kill between two
// commits would list it both finished and queued. A second write that fails takes the first back.
TEST_F(DbFixture, MovingARowToTheFinishedListIsOneCommit) {
  db().SaveDowningList({Downing(L"done", 1), Downing(L"other", 2)});
  db().Close();
  {
    DeleteRecorder recorder;
    ASSERT_TRUE(db().Open(Utf8ToWide(path_)));
    // Counted after the open, so that any commit made while opening is left out of the difference.
    const size_t before = recorder.JournalDeletes().size();
    MoveToDownedTask(L"done", Downed(L"done_7", 7));
    // The move runs on the database pool, so its result may be checked only once the pool is
    // empty.
    dbtest::DrainDbPool();
    EXPECT_EQ(recorder.JournalDeletes().size() - before, 1u);
    db().Close();
  }
  std::vector<DowningItem> queued;
  std::vector<DownedItem> finished;
  db().GetDowningList(queued);
  db().GetDownedList(finished);
  EXPECT_EQ(Ids(queued), std::vector<std::wstring>{L"other"});
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].down_id, L"done_7");

  // The queue row cannot be deleted: the finished row is not stored either.
  db().Close();
  {
    dbtest::Db raw = OpenRaw(path_);
    // The trigger is stored in the file, so the helper's next connection meets it as well.
    // RAISE(ABORT) undoes only the failed delete and leaves the transaction open; the finished row
    // goes away only if the helper rolls back.
    ASSERT_EQ(Exec(raw.get(),
                   "CREATE TRIGGER held BEFORE DELETE ON DownInfo_Downing BEGIN SELECT RAISE(ABORT, 'held'); END;"),
              SQLITE_OK);
  }
  MoveToDownedTask(L"other", Downed(L"other_8", 8));
  dbtest::DrainDbPool();
  db().GetDowningList(queued);
  db().GetDownedList(finished);
  EXPECT_EQ(Ids(queued), std::vector<std::wstring>{L"other"});
  // Still just done_7 from the first move: other_8 was not kept, and its queue row is still there.
  EXPECT_EQ(finished.size(), 1u);
  db().Close();
}
