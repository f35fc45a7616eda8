// The manager's one slot, stop requests and the exit-time stop.
#include "ariac/DownloadManager.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include "DAL/DownloadsWork.h"
#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"

namespace {

// Stands in for a system call that ignores the stop request (a sync on a dead disk): the flow
// returns only once the test lets it go.
std::shared_future<void> g_letGo;
void StuckFlow(DownloadModelPtr) {
  const std::shared_future<void> letGo = g_letGo;
  letGo.wait();
}

constexpr int64_t MiB = 1 << 20;

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }

// The workers of a pool (the disk lane's), each held by a job until the test lets them go: what
// is queued after waits.
class HeldPool {
 public:
  HeldPool(ThreadPool& pool, int workers) : workers_(workers), letGo_(release_.get_future().share()) {
    for (int i = 0; i < workers; ++i) {
      pool.enqueue([this, letGo = letGo_] {
        {
          // Under the lock: the holder may be gone once its constructor has seen all of them.
          std::lock_guard<std::mutex> hold(lock_);
          ++held_;
          started_.notify_all();
        }
        letGo.wait();  // a copy, for the same reason
      });
    }
    std::unique_lock<std::mutex> hold(lock_);
    EXPECT_TRUE(started_.wait_for(hold, std::chrono::seconds(60), [this] { return held_ == workers_; }))
        << held_ << " of the " << workers_ << " workers held";
  }
  ~HeldPool() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  const int workers_;
  std::promise<void> release_;
  std::shared_future<void> letGo_;
  std::mutex lock_;
  std::condition_variable started_;
  int held_ = 0;
  bool released_ = false;
};

class DeletionTest : public EngineTest {
 protected:
  // A 3 MiB item of 1 MiB parts in a folder of its own, whose third part fails while `lastFails`.
  void SetUp() override {
    EngineTest::SetUp();
    host_ = std::make_unique<peers::FileHost>(server_, "/f/inner", peers::MakeBlob(3 * MiB, 31));
    server_.Route("GET", "/f/item", [this](const peers::Request& req) {
      const auto range = req.Header("Range");
      if (lastFails_ && range && range->rfind("bytes=" + std::to_string(2 * MiB) + "-", 0) == 0)
        return peers::Response::Text(500, "not now");
      return peers::Response::Redirect(WideToUtf8(host_->Url()));
    });
    ServeList("{\"filesize\":" + std::to_string(3 * MiB) + ",\"filecrc32\":" + std::to_string(host_->Crc()) +
              ",\"partmax\":1,\"header\":\"\",\"locatelink\":[{\"url\":\"" + server_.Url("/f/item") + "\"}]}");
    row_ = Row(L"again/f.bin", 3 * MiB, L"again");
  }
  std::string Temp() const { return Path("again/f.bin.tovi"); }
  std::wstring Saved() {
    const auto keys = DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(row_.share_fsid));
    return keys.size() == 1 ? DBHelper::Instance().GetConfigData(keys[0]) : L"";
  }
  // Waits for the download's last line, `state` ("downed", "error", "stop"), and frees its slot.
  void WaitForEnd(DownloadManager& manager, const std::wstring& state) {
    const std::wstring start = row_.share_fsid + L"," + state + L",";
    EXPECT_TRUE(ui_.PumpUntil([&] { return LastLine().find(start) == 0; }, kSlowWait))
        << "waited for a \"" << WideToUtf8(state) << "\" line, the last was " << WideToUtf8(LastLine());
    manager.Remove(row_.share_fsid);
  }
  void WaitForDeletion(const DownloadManager& manager) {
    EXPECT_TRUE(ui_.PumpUntil([&] { return !manager.DeletionPending(row_.share_fsid); }, kSlowWait))
        << "the row's deletion did not end";
    WaitDb();
  }

  std::unique_ptr<peers::FileHost> host_;
  std::atomic<bool> lastFails_{false};
  DowningItem row_;
};

// The row R fetched part 1 of 3 and was paused and deleted; the item is added again before R's
// deletion runs. Its download waits for that deletion (a stop request ends the wait at once), so
// the deletion takes only what R had, and what the new download fetches after it stays its own:
// its map and file survive, and its next start fetches only the part it lacks.
TEST_F(DeletionTest, ADownloadOfADeletedRowsItemWaitsForTheDeletion) {
  const std::string rToken = ReadClaimAt(WideToUtf8(Partial(row_, *host_, host_->Crc(), {1})->file->temp_path));
  ASSERT_FALSE(rToken.empty());
  DownloadManager manager;
  HeldPool pool(g_auxPool, 1);
  manager.DeleteRows({row_.down_dir}, {row_.path}, {row_.share_fsid});
  EXPECT_TRUE(manager.DeletionPending(row_.share_fsid));

  // Added again and started: it waits, and a pause ends it as any pause does.
  ASSERT_TRUE(manager.Start(row_));
  manager.Stop(row_.share_fsid);
  WaitForEnd(manager, L"stop");
  EXPECT_EQ(LastLine(), row_.share_fsid + L",stop,已暂停,0,0,00:00:00");
  EXPECT_TRUE(host_->Hits().empty());

  // Started again (part 3 fails for now): the deletion runs once the download has ended, or while
  // the download waits for it, whichever comes first.
  lastFails_ = true;
  ASSERT_TRUE(manager.Start(row_));
  const std::wstring failed = row_.share_fsid + L",error,";
  ASSERT_TRUE(ui_.PumpUntil([&] { return LastLine().find(failed) == 0 || manager.DeletionPending(row_.share_fsid); },
                            kSlowWait))
      << "the download neither ended nor waited";
  pool.Release();
  WaitForDeletion(manager);
  WaitForEnd(manager, L"error");
  WaitDb();
  ASSERT_TRUE(Exists(Temp())) << "the new download's file went";
  std::wstring bits;
  std::string token;
  SplitSavedMap(Saved(), bits, token);
  EXPECT_EQ(bits, L"00110") << "the new download's map went";
  EXPECT_EQ(ReadClaimAt(Temp()), token);
  EXPECT_NE(token, rToken);

  lastFails_ = false;
  host_->ClearHits();
  ASSERT_TRUE(manager.Start(row_));
  WaitForEnd(manager, L"downed");
  EXPECT_EQ(PartStarts(*host_), (std::set<int64_t>{2 * MiB}));
  EXPECT_TRUE(Slurp(Path("again/f.bin")) == host_->Data());
  EXPECT_TRUE(manager.StopAllAndWait(kSlowWait));
  WaitDb();
}

// The row R fetched part 1 of 3 and was deleted while its deletion could not act on its file: the
// stick had been remounted read-only (the open fails with EROFS), or was out. Its map and record
// stay for a later start. The item is added again and started before that: its download takes up
// none of what R's deletion holds, and makes a file of its own at the next temporary name; added
// into another folder and finished, it leaves R's map alone. The replay at the next start (the
// stick back, writable) deletes R's file and map only: the new download's stay, and its next start
// fetches only the part it lacks.
TEST_F(DeletionTest, AReAddedItemNeverTakesUpWhatARecordedDeletionHolds) {
  enum class Why { kReadOnly, kStickOut, kStickOutFinishedElsewhere };
  const char* const whyName[] = {"the stick read-only", "the stick out", "the stick out, finished elsewhere"};
  int n = 0;
  for (const Why why : {Why::kReadOnly, Why::kStickOut, Why::kStickOutFinishedElsewhere}) {
    SCOPED_TRACE(whyName[static_cast<int>(why)]);
    const std::string name = "held" + std::to_string(n++);
    enginetest::Stick stick(dir_.dir() + "media/" + name, Path(name));
    if (!stick.error().empty()) GTEST_SKIP() << stick.error();
    row_ = Row(Utf8ToWide(name + "/f.bin"), 3 * MiB, Utf8ToWide(name));
    const std::string rTemp = Path(name + "/f.bin.tovi");
    const std::string rKey = Partial(row_, *host_, host_->Crc(), {1})->file->progress_key;
    const std::string rToken = ReadClaimAt(rTemp);
    ASSERT_FALSE(rToken.empty());
    DownloadManager manager;
    ASSERT_TRUE(why == Why::kReadOnly ? stick.ReadOnly(true) : stick.Out());
    manager.DeleteRows({row_.down_dir}, {row_.path}, {row_.share_fsid});
    WaitForDeletion(manager);
    if (why == Why::kReadOnly) {
      ASSERT_TRUE(stick.ReadOnly(false));
    }
    ASSERT_EQ(DBHelper::Instance().GetConfigKeys(kRowDeletionPrefix).size(), 1u);
    std::wstring bits;
    std::string token;
    SplitSavedMap(DBHelper::Instance().GetConfigData(rKey), bits, token);
    ASSERT_EQ(token, rToken);

    // Added again and started (the stick still out, but for the first case): part 3 fails for now,
    // or, into another folder, it finishes.
    const bool elsewhere = why == Why::kStickOutFinishedElsewhere;
    DowningItem again = row_;
    if (elsewhere) again.down_dir = Utf8ToWide(Path("elsewhere/"));
    lastFails_ = !elsewhere;
    ASSERT_TRUE(manager.Start(again));
    WaitForEnd(manager, elsewhere ? L"downed" : L"error");
    if (why != Why::kReadOnly) {
      ASSERT_TRUE(stick.In());
    }
    manager.ResumeDeletions();
    WaitForDeletion(manager);
    EXPECT_EQ(DBHelper::Instance().GetConfigKeys(kRowDeletionPrefix).size(), 0u);
    EXPECT_FALSE(Exists(rTemp)) << "R's file stayed";
    EXPECT_EQ(DBHelper::Instance().GetConfigData(rKey), L"") << "R's map stayed";
    const auto keys = DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(row_.share_fsid));
    if (elsewhere) {
      EXPECT_TRUE(keys.empty());
      EXPECT_TRUE(Slurp(Path("elsewhere/" + name + "/f.bin")) == host_->Data());
      EXPECT_TRUE(manager.StopAllAndWait(kSlowWait));
      WaitDb();
      continue;
    }
    ASSERT_EQ(keys.size(), 1u) << "the new download's map went";
    SplitSavedMap(DBHelper::Instance().GetConfigData(keys[0]), bits, token);
    EXPECT_EQ(bits, L"00110");
    if (why == Why::kStickOut) {
      ASSERT_TRUE(stick.Out());  // the new download's file is on the disk below
    }
    EXPECT_EQ(ReadClaimAt(Path(name + "/f_c1.bin.tovi")), token);

    lastFails_ = false;
    host_->ClearHits();
    ASSERT_TRUE(manager.Start(row_));
    WaitForEnd(manager, L"downed");
    EXPECT_EQ(PartStarts(*host_), (std::set<int64_t>{2 * MiB}));
    EXPECT_TRUE(Slurp(Path(name + "/f.bin")) == host_->Data());
    EXPECT_TRUE(manager.StopAllAndWait(kSlowWait));
    WaitDb();
  }
}

// A disk whose first look at a name is held until the test lets it go (the deletion, judging its
// file), and whose renames to a final name wait until the test lets them go.
struct GatedDisk : FileIo {
  ~GatedDisk() override {
    Let(&GatedDisk::judged);
    Let(&GatedDisk::renames);
  }
  bool StatPath(const std::string& path, Stat& st) override {
    {
      std::unique_lock<std::mutex> hold(lock);
      if (!first) {
        first = true;
        changed.notify_all();
        changed.wait(hold, [this] { return judged; });
      }
    }
    return FileIo::StatPath(path, st);
  }
  bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
    if (!to.ends_with(".tovi")) {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [this] { return renames; });
    }
    return FileIo::Rename(from, to, flags);
  }
  void Let(bool GatedDisk::*gate) {
    std::lock_guard<std::mutex> hold(lock);
    this->*gate = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool first = false, judged = false, renames = false;
};

// The row was paused during its check (every part in), then deleted; while its deletion judges
// the file, the item is added again and started. It never loses the file it holds: it finishes.
TEST_F(DeletionTest, ADownloadOfTheSameItemStartedWhileTheDeletionJudgesItsFileFinishes) {
  Partial(row_, *host_, host_->Crc(), {1, 2, 3});
  host_->ClearHits();
  GatedDisk disk;
  enginetest::Installed installed(disk);
  DownloadManager manager;
  manager.DeleteRows({row_.down_dir}, {row_.path}, {row_.share_fsid});
  {
    std::unique_lock<std::mutex> hold(disk.lock);
    ASSERT_TRUE(disk.changed.wait_for(hold, kSlowWait, [&] { return disk.first; })) << "the deletion never looked";
  }
  ASSERT_TRUE(manager.Start(row_));
  // The file is held: by the new download, or by the deletion that it waits for.
  EXPECT_TRUE(ui_.PumpUntil([&] { return IsFileWriteLocked(Utf8ToWide(Temp())); }, kSlowWait));
  disk.Let(&GatedDisk::judged);
  WaitDb();
  EXPECT_TRUE(g_auxPool.WaitIdle(kSlowWait));
  disk.Let(&GatedDisk::renames);
  WaitForEnd(manager, L"downed");
  EXPECT_TRUE(Slurp(Path("again/f.bin")) == host_->Data());
  EXPECT_EQ(FilesIn(Path("again")), (std::set<std::string>{"f.bin"}));
  // The finished row's move, through the disk, is made before the disk goes.
  EXPECT_TRUE(manager.StopAllAndWait(kSlowWait));
  WaitDb();
}

TEST_F(EngineTest, OneDownloadAtATimeAndTheSlotComesBack) {
  peers::FileHost host(server_, "/f/mgr", peers::MakeBlob(1 << 20));
  ServeListFor({&host}, 1 << 20, host.Crc(), 1);
  DownloadManager manager;
  ASSERT_TRUE(manager.Start(Row(L"m1.bin", 1 << 20, L"m1")));
  EXPECT_TRUE(manager.IsBusy());
  EXPECT_FALSE(manager.Start(Row(L"m2.bin", 1 << 20, L"m2")));
  ASSERT_TRUE(ui_.PumpUntil([&] { return LastLine().find(L"m1,downed,") == 0; }, kSlowWait));
  ASSERT_TRUE(manager.StopAllAndWait(std::chrono::seconds(10)));
  EXPECT_TRUE(manager.IsBusy());  // until the page applies the last line
  manager.Remove(L"m1");
  manager.Remove(L"m1");  // a second line changes nothing
  EXPECT_TRUE(manager.IsIdle());
  EXPECT_TRUE(manager.Start(Row(L"m2.bin", 1 << 20, L"m2")));
  ASSERT_TRUE(manager.StopAllAndWait(std::chrono::seconds(10)));
  manager.Remove(L"m2");
}

TEST_F(EngineTest, StopWithoutADownloadAnswersItself) {
  DownloadManager manager;
  manager.Stop(L"gone");
  Deliver();
  EXPECT_EQ(LastLine(), L"gone,stop,已暂停,0,0,00:00:00");
  EXPECT_TRUE(manager.IsIdle());
}

TEST_F(EngineTest, ExitStopsTheRunningDownloadAndWaits) {
  peers::FileHost host(server_, "/f/exit", peers::MakeBlob(4 << 20));
  host.SetFault(peers::Fault::Stall);
  host.SetStallMs(20000);
  ServeListFor({&host}, 4 << 20, host.Crc(), 1);
  DownloadManager manager;
  ASSERT_TRUE(manager.Start(Row(L"exit.bin", 4 << 20, L"x1")));
  ASSERT_TRUE(server_.WaitForRequests(1 + 4, kSlowWait));
  EXPECT_TRUE(manager.StopAllAndWait(std::chrono::seconds(10)));
  EXPECT_EQ(manager.RunningThreads(), 0);
  Deliver();
  EXPECT_EQ(LastLine(), L"x1,stop,已暂停,0,0,00:00:00");
  server_.Stop();  // its stalled answers still use the host
}

TEST_F(EngineTest, ExitWaitsForADownloadStuckInItsListRequest) {
  server_.Route("GET", "/api/getdownfilelist", [](const peers::Request&) {
    peers::Response r = peers::Response::Text(200, "late");
    r.headerDelay = std::chrono::milliseconds(30000);
    return r;
  });
  DownloadManager manager;
  ASSERT_TRUE(manager.Start(Row(L"slow.bin", 100, L"s1")));
  ASSERT_TRUE(server_.WaitForRequests(1, kSlowWait));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.StopAllAndWait(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(manager.RunningThreads(), 0);
  Deliver();
  EXPECT_EQ(LastLine(), L"s1,stop,已暂停,0,0,00:00:00");
  server_.Stop();
}

// The exit and the manager's end stop waiting for a stuck thread at their bound; let go later,
// it ends by itself.
TEST_F(EngineTest, ExitStopsWaitingForAThreadStuckPastItsBound) {
  using namespace std::chrono_literals;
  auto manager = std::make_unique<DownloadManager>();
  auto startStuck = [&](const wchar_t* id) {
    std::promise<void> letGo;
    g_letGo = letGo.get_future().share();
    EXPECT_TRUE(manager->Start(Row(L"stuck.bin", 100, id), &StuckFlow));
    return letGo;
  };

  std::promise<void> first = startStuck(L"k1");
  auto stopped = std::async(std::launch::async, [&] { return manager->StopAllAndWait(200ms); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the exit waited for the stuck thread";
  EXPECT_EQ(manager->RunningThreads(), 1);
  first.set_value();
  EXPECT_FALSE(stopped.get());
  ASSERT_TRUE(ui_.PumpUntil([&] { return manager->RunningThreads() == 0; }, kSlowWait));
  manager->Remove(L"k1");

  std::promise<void> second = startStuck(L"k2");
  auto ended = std::async(std::launch::async, [&] { manager.reset(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the manager's end waited for the stuck thread";
  second.set_value();
  ended.wait();
}

TEST_F(EngineTest, AnExceptionLeavingTheFlowEndsTheDownloadWithAnError) {
  auto model = std::make_shared<DownloadOneModel>(Row(L"t.bin", 1, L"t1"));
  DownloadManager::RunGuarded(model, [](DownloadModelPtr) { throw std::bad_alloc(); });
  // One that had posted its end already posts nothing more.
  auto ended = std::make_shared<DownloadOneModel>(Row(L"t.bin", 1, L"t2"));
  DownloadManager::RunGuarded(ended, [](DownloadModelPtr m) {
    m->prog.UpdateUI(L"downed", L"已完成", kIdleTail);
    throw std::runtime_error("late");
  });
  Deliver();
  EXPECT_EQ(Lines(),
            (std::vector<std::wstring>{L"t1,error,下载失败 请重试,0,0,00:00:00", L"t2,downed,已完成,0,0,00:00:00"}));
}

}  // namespace
