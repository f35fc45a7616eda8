// The cipher below SQLite: the journal, crash recovery and the files it creates.
#include "DAL/CipherVfs.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <random>
#include <thread>

#include "DAL/DbCodec.h"
#include "DAL/DbTestUtil.h"

using dbtest::Exec;
using dbtest::OpenRaw;
using dbtest::QueryText;
using testsupport::ReadFile;

extern char** environ;

namespace {

// Pure ASCII, which Utf16 and the byte searches rely on.
const std::string kMarker = "PlainMarker4711";

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Rows whose text holds the marker (in UTF-16 in a UTF-16 file; both forms are searched).
void Fill(sqlite3* db, int rows) {
  ASSERT_EQ(Exec(db, "create table t(id integer primary key, v text)"), SQLITE_OK);
  ASSERT_EQ(Exec(db, "begin"), SQLITE_OK);
  for (int i = 0; i < rows; ++i)
    ASSERT_EQ(Exec(db, "insert into t values(" + std::to_string(i) + ", '" + kMarker + "' || hex(randomblob(100)))"),
              SQLITE_OK);
  ASSERT_EQ(Exec(db, "commit"), SQLITE_OK);
}

// Puts a zero byte after each character, so "ab" becomes 61 00 62 00. That is UTF-16LE for ASCII
// input only.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The caller must reap the process and close `out`. After a failed spawn `pid` is -1, though `out`
// may still be an open descriptor.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout
};

// The first argument must be the program's path, since posix_spawn does not search PATH. The argv
// pointers borrow from `args`, which outlives the call.
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end. Otherwise a child that dies early would never cause an end
  // of file on `out`, and AwaitByte would sit out its whole timeout.
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Waits for one byte from the child, up to `ms`.
bool AwaitByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char b;
  // poll also returns 1 when the child hangs up. The read then yields 0 bytes, so a dead child
  // counts as false.
  return poll(&p, 1, ms) == 1 && read(fd, &b, 1) == 1;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Reads a big-endian number without a bounds check, so the caller must know that four bytes exist
// at `at`. The cast to uint8_t comes first because a negative char would otherwise fill the upper
// bits with ones.
uint32_t Be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The records of the journal's first segment, as another implementation of the scheme reads
// them: the checksum covers the encrypted image, and the image decrypts with its page number.
void ExpectChecksumsOverEncryptedImages(const std::string& journal, int pageSize) {
  ASSERT_GE(journal.size(), 28u);
  // SQLite's journal header holds the record count at 8, the checksum nonce at 12, the sector size
  // at 20 and the page size at 24.
  uint32_t records = Be32(journal, 8), nonce = Be32(journal, 12), sector = Be32(journal, 20);
  ASSERT_EQ(Be32(journal, 24), static_cast<uint32_t>(pageSize));
  ASSERT_GT(records, 0u);
  DbCodec codec(DbCodec::DeriveKey(GetSettings().DbKey.data(), GetSettings().DbKey.size()));
  // The header is padded to a whole sector, so the first record starts there. A record is a 4-byte
  // page number, the page image and a 4-byte checksum, hence the step of pageSize + 8.
  size_t at = sector;
  for (uint32_t r = 0; r < records; ++r, at += pageSize + 8) {
    ASSERT_LE(at + pageSize + 8, journal.size());
    uint32_t page = Be32(journal, at);
    std::string image = journal.substr(at + 4, pageSize);
    uint32_t sum = nonce;
    // SQLite samples every 200th byte, counting down while the offset is above 0. A 512-byte page
    // adds the bytes at 312 and 112; a 4096-byte page adds twenty, from 3896 down to 96.
    for (int i = pageSize - 200; i > 0; i -= 200) sum += static_cast<uint8_t>(image[i]);
    EXPECT_EQ(Be32(journal, at + 4 + pageSize), sum) << "record " << r;
    // Decrypts in place, so the sum above has to be taken first.
    codec.Decrypt(page, reinterpret_cast<uint8_t*>(image.data()), image.size());
    // Page 1 is the one page whose first bytes are known in advance, so it shows that key and page
    // number give back the plain page.
    if (page == 1) {
      EXPECT_EQ(image.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    }
  }
}

}  // namespace

class CipherJournal : public ::testing::TestWithParam<int> {
 protected:
  testsupport::TempProgramDir dir_;
};

// A transaction that spills pages into the file is left behind as a hot journal (copied away
// mid-transaction, as a crash would leave it); the next open rolls it back to the exact bytes.
TEST_P(CipherJournal, AHotJournalRollsTheFileBackExactly) {
  const int pageSize = GetParam();
  std::string path = dir_.dataDir() + "live.db";
  auto db = OpenRaw(path);
  // Page size and encoding must be set before Fill creates the first table; after that the file's
  // format is fixed.
  ASSERT_EQ(Exec(db.get(), "PRAGMA page_size=" + std::to_string(pageSize)), SQLITE_OK);
  ASSERT_EQ(Exec(db.get(), "PRAGMA encoding='UTF-16le'"), SQLITE_OK);
  Fill(db.get(), 600);
  ASSERT_EQ(QueryText(db.get(), "PRAGMA page_size"), std::to_string(pageSize));
  // With room for only 8 pages, the update below must write changed pages to the file before the
  // commit. SQLite puts their old images in the journal first.
  ASSERT_EQ(Exec(db.get(), "PRAGMA cache_size=8"), SQLITE_OK);
  const std::string before = ReadFile(path);

  ASSERT_EQ(Exec(db.get(), "begin"), SQLITE_OK);
  ASSERT_EQ(Exec(db.get(), "update t set v = 'changed' || hex(randomblob(150))"), SQLITE_OK);
  ASSERT_EQ(Exec(db.get(), "delete from t where id % 3 = 0"), SQLITE_OK);
  const std::string spilled = ReadFile(path);
  const std::string journal = ReadFile(path + "-journal");
  ASSERT_NE(spilled, before) << "the transaction did not reach the file";
  ASSERT_GT(journal.size(), static_cast<size_t>(20 * pageSize));
  EXPECT_EQ(dbtest::FileMode(path + "-journal"), 0600u);
  // The journal holds the old pages, encrypted.
  EXPECT_FALSE(Contains(journal, Utf16(kMarker)));
  EXPECT_FALSE(Contains(spilled, "changed") || Contains(spilled, Utf16("changed")));

  ExpectChecksumsOverEncryptedImages(journal, pageSize);

  // SQLite finds a journal by the database name plus "-journal", so the copies need matching
  // names. No connection holds a lock on the copy, which makes its journal hot.
  std::string copy = dir_.dataDir() + "copy.db";
  dbtest::WriteFile(copy, spilled);
  dbtest::WriteFile(copy + "-journal", journal);
  ASSERT_EQ(Exec(db.get(), "rollback"), SQLITE_OK);
  db.reset();

  auto reopened = OpenRaw(copy);
  // This first read triggers the rollback. The count of 600 shows both statements undone, as the
  // delete alone had removed 200 rows.
  EXPECT_EQ(QueryText(reopened.get(), "select count(*) from t where v like '" + kMarker + "%'"), "600");
  EXPECT_EQ(QueryText(reopened.get(), "PRAGMA integrity_check"), "ok");
  reopened.reset();
  EXPECT_FALSE(std::filesystem::exists(copy + "-journal"));
  // Equal bytes also mean that the file was cut back to its old length.
  EXPECT_EQ(ReadFile(copy), before);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CipherJournal, ::testing::Values(512, 4096));

TEST(CipherVfs, KeyedFilesRefuseWalAndUnkeyedFilesStayPlain) {
  testsupport::TempProgramDir dir;
  auto keyed = OpenRaw(dir.dataDir() + "k.db");
  // The refusal must leave the connection in its old mode and usable, as the following writes
  // show.
  EXPECT_EQ(Exec(keyed.get(), "PRAGMA journal_mode=wal"), SQLITE_ERROR);
  EXPECT_EQ(QueryText(keyed.get(), "PRAGMA journal_mode"), "delete");
  ASSERT_EQ(Exec(keyed.get(), "PRAGMA mmap_size=1048576"), SQLITE_OK);
  Fill(keyed.get(), 50);
  EXPECT_EQ(QueryText(keyed.get(), "select count(*) from t"), "50");
  keyed.reset();
  EXPECT_FALSE(Contains(ReadFile(dir.dataDir() + "k.db"), kMarker));

  auto plain = OpenRaw(dir.dataDir() + "p.db", "");
  Fill(plain.get(), 5);
  plain.reset();
  std::string bytes = ReadFile(dir.dataDir() + "p.db");
  EXPECT_EQ(bytes.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
  // The same search finds the marker here, which gives its absence from the keyed file a meaning.
  EXPECT_TRUE(Contains(bytes, kMarker));
}

// Kills a child in the middle of its batches many times: every time the file opens with the
// key and holds one whole batch.
TEST(CipherVfs, AKilledWriterLeavesAllOrNoneOfItsBatch) {
  testsupport::TempProgramDir dir;
  const std::string path = dir.dataDir() + "datav1.db";
  std::mt19937 rng(20240501);
  int hotJournals = 0;
  // 25 / 4 is 6 in integer division, so at least 7 rounds must leave a journal behind.
  const int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Child child = Spawn({DB_CHILD_PATH, "batches", dir.dir()});
    ASSERT_GT(child.pid, 0);
    bool started = AwaitByte(child.out, 20000);
    // Waits up to 40 ms after the start signal, so that the kills land at different points of a
    // batch.
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    kill(child.pid, SIGKILL);
    // Reaping and closing come before the assertion, so a writer that failed to start leaves no
    // process or descriptor behind. Once waitpid returns, the file no longer changes either.
    WaitExit(child.pid);
    close(child.out);
    ASSERT_TRUE(started) << "the writer did not start";
    // Must be counted before Open, which rolls the journal back and deletes it. An empty journal
    // has nothing to roll back.
    if (std::filesystem::exists(path + "-journal") && std::filesystem::file_size(path + "-journal") > 0) ++hotJournals;

    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(path)));
    std::vector<DowningItem> rows;
    DBHelper::Instance().GetDowningList(rows);
    DBHelper::Instance().Close();
    ASSERT_EQ(rows.size(), 400u);
    // Rows of one batch share a down_prog value, so two different values would mean that only part
    // of a batch survived.
    for (const DowningItem& r : rows) ASSERT_EQ(r.down_prog, rows[0].down_prog) << "a batch was torn";
    auto raw = OpenRaw(path);
    ASSERT_EQ(QueryText(raw.get(), "PRAGMA integrity_check"), "ok");
  }
  // The kills must have hit open transactions, or the test proved nothing about the journal.
  EXPECT_GT(hotJournals, kRounds / 4);
  std::printf("hot journals rolled back: %d of %d\n", hotJournals, kRounds);
}

TEST(CipherVfs, WritesQueuedBeforeShutDownAreInTheFileAfterThePoolStops) {
  testsupport::TempProgramDir dir;
  Child child = Spawn({DB_CHILD_PATH, "drain", dir.dir()});
  ASSERT_GT(child.pid, 0);
  // The child ends by itself here, without a kill. Status 0 is required before its file is judged.
  int status = WaitExit(child.pid);
  close(child.out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(dir.dataDir() + "datav1.db")));
  EXPECT_EQ(db.GetConfigData("k0"), L"0");
  EXPECT_EQ(db.GetConfigData("k49"), L"49");
  EXPECT_EQ(db.GetConfigData("DownPath"), L"/最后");
  std::vector<DowningItem> rows;
  db.GetDowningList(rows);
  EXPECT_EQ(rows.size(), 400u);
  db.Close();
}
