/*
 * Runs the queued database writes against a real database and checks what they leave behind. Each
 * task call only enqueues work, so the tests drain the pool before reading the results directly.
 * The tests rely on tasks running in the order they were queued, including across threads, and on
 * the UI being told of a finished download only after its database work.
 */
#include "Utils/DbTasks.h"

#include <atomic>
#include <thread>

#include "DAL/DbTestUtil.h"
#include "Utils/EventUI.h"

using dbtest::DbFixture;
using dbtest::DrainDbPool;

namespace {

DowningItem Row(const std::wstring& id) {
  DowningItem it;
  it.share_fsid = id;
  it.down_state = L"waiting";
  it.down_time = 1;
  return it;
}

std::vector<DowningItem> Queue() {
  std::vector<DowningItem> rows;
  DBHelper::Instance().GetDowningList(rows);
  return rows;
}

}  // namespace

TEST_F(DbFixture, TasksWriteWhatTheirCallsSay) {
  SaveWindowSizeTask(1280, 720);
  SaveDownPathTask(L"/home/u/下载");
  SaveFileHashTask(1);
  SaveConfigTask("adliuliangxianzhi", L"2024-5-1");
  SaveConfigTask("part_key", L"1100");
  DeleteConfigTask("part_key");
  // The rows have to be queued first, since the calls after this change existing rows.
  SaveDowningBatchTask({Row(L"a"), Row(L"b"), Row(L"c")});
  QueueDowningTask(L"a", 55, L"10MB");
  StopDowningTask(L"b", L"1MB");
  StopDowningBatchTask({L"c"});
  // Row c was stopped just before, so its final "waiting" shows that the later call won.
  QueueDowningBatchTask({L"c"});
  ToviUserItem u;
  u.userid = 9;
  u.token = L"old";
  SaveToviUserTask(u);
  // The account is found by its old token, so this depends on the save queued before it.
  UpdateToviTokenTask(L"old", L"new");
  DrainDbPool();

  EXPECT_EQ(db().GetConfigData("WinWidth"), L"1280");
  EXPECT_EQ(db().GetConfigData("WinHeight"), L"720");
  EXPECT_EQ(db().GetConfigData("DownPath"), L"/home/u/下载");
  EXPECT_EQ(db().GetConfigData("FileHash"), L"1");
  EXPECT_EQ(db().GetConfigData("adliuliangxianzhi"), L"2024-5-1");
  EXPECT_EQ(db().GetConfigData("part_key"), L"");
  auto rows = Queue();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].down_prog, 55);
  EXPECT_EQ(rows[0].sizedownedstr, L"10MB");
  EXPECT_EQ(rows[1].down_state, L"stop");
  EXPECT_EQ(rows[2].down_state, L"waiting");
  EXPECT_EQ(db().GetToviUserToken(9), L"new");

  DeleteDowningRowTask(L"a");
  DeleteDowningBatchTask({L"b", L"c"});
  DeleteToviUserTask(9);
  DrainDbPool();
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(db().GetToviUserToken(9), L"");
}

TEST_F(DbFixture, WritesFromSeveralThreadsRunInEnqueueOrder) {
  // Each thread takes its turn through a shared counter, so the enqueue order across threads
  // is known: the last call for the row wins, never an earlier one from another thread.
  SaveDowningBatchTask({Row(L"r")});
  // Thread a takes the even calls and b the odd ones. Each waits until turn equals its own number,
  // so the calls strictly alternate: 0, 1, 2 and so on up to 59.
  std::atomic<int> turn{0};
  constexpr int kCalls = 60;
  auto worker = [&](int parity) {
    for (int i = parity; i < kCalls; i += 2) {
      while (turn.load() != i) std::this_thread::yield();
      if (i % 2 == 0)
        QueueDowningTask(L"r", i, std::to_wstring(i));
      else
        StopDowningTask(L"r", L"x");
      SaveConfigTask("seq" + std::to_string(i), std::to_wstring(i));
      // The turn passes on only after both tasks are queued; earlier, the other thread could slip
      // in between.
      turn.store(i + 1);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  DrainDbPool();
  auto rows = Queue();
  ASSERT_EQ(rows.size(), 1u);
  // Call 58 wrote progress 58 and "waiting"; call 59 then wrote only the state.
  EXPECT_EQ(rows[0].down_prog, 58);
  EXPECT_EQ(rows[0].down_state, L"stop");
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(db().GetConfigData("seq" + std::to_string(i)), std::to_wstring(i));
}

TEST_F(DbFixture, MoveToDownedStoresThenDeletesThenTellsTheUi) {
  testsupport::ManualUiLoop ui;
  std::vector<std::wstring> seen;
  // Both flags are set inside the event handler, so they capture the database as it was when the
  // event arrived and not at the end of the test.
  bool storedWhenPosted = false, queueRowGoneWhenPosted = false;
  SubscribeEventUI([&](const EventUI& e) {
    if (e.type != static_cast<int32_t>(EventUIType::DownedAdded)) return;
    seen.push_back(e.text1);
    DownedItem back;
    storedWhenPosted = db().GetDowned(e.text1, back);
    queueRowGoneWhenPosted = Queue().empty();
  });

  SaveDowningBatchTask({Row(L"f")});
  DownedItem done;
  done.down_id = L"f_1700000000";
  done.down_file = L"/home/u/f.zip";
  MoveToDownedTask(L"f", done);
  ASSERT_TRUE(ui.PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], L"f_1700000000");
  EXPECT_TRUE(storedWhenPosted);
  EXPECT_TRUE(queueRowGoneWhenPosted);

  // When the finished row cannot be stored, the queue row stays; the UI is told all the same.
  SaveDowningBatchTask({Row(L"g")});
  // Row g must be written before the table is dropped through a second connection.
  DrainDbPool();
  {
    auto raw = dbtest::OpenRaw(path_);
    ASSERT_EQ(dbtest::Exec(raw.get(), "drop table DownInfo_Downed"), SQLITE_OK);
  }
  // The next database call opens the file again, which is why the queue can still be read below.
  db().Close();  // the schema changed under the connection
  done.down_id = L"g_1700000001";
  MoveToDownedTask(L"g", done);
  ASSERT_TRUE(ui.PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], L"g_1700000001");
  // The first move left this flag true, so false shows that the handler ran again and found no
  // stored row.
  EXPECT_FALSE(storedWhenPosted);
  auto rows = Queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].share_fsid, L"g");
  UnsubscribeEventUI();
}

TEST_F(DbFixture, ReadsOnOtherThreadsRunWhileBatchesAreWritten) {
  // Readers share the one connection with the writer; each read sees whole rows.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    while (!stop.load()) {
      std::vector<DowningItem> rows;
      db().GetDowningList(rows);
      // The writer derives each path from its id, so a row with mixed or missing fields would not
      // match. A failed assertion here ends only this reader.
      for (const DowningItem& r : rows) ASSERT_EQ(r.path, L"/p/" + r.share_fsid);
      db().GetConfigData("WinWidth");
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int k = 0; k < 20; ++k) {
    std::vector<DowningItem> batch;
    for (int i = 0; i < 50; ++i) {
      DowningItem it = Row(L"b" + std::to_wstring(k) + L"-" + std::to_wstring(i));
      it.path = L"/p/" + it.share_fsid;
      batch.push_back(it);
    }
    SaveDowningBatchTask(batch);
    SaveWindowSizeTask(k, k);
  }
  DrainDbPool();
  // The readers are stopped only after the pool is drained, so they keep reading while the writes
  // run.
  stop = true;
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
  // 20 batches of 50 rows with distinct ids.
  EXPECT_EQ(Queue().size(), 1000u);
}
