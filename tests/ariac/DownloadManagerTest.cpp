// The manager's one slot, stop requests and the exit-time stop.
#include "ariac/DownloadManager.h"

#include <future>

#include "ariac/EngineFixture.h"

namespace {

// Stands in for a system call that ignores the stop request (a sync on a dead disk): the flow
// returns only once the test lets it go.
std::shared_future<void> g_letGo;
void StuckFlow(DownloadModelPtr) {
  const std::shared_future<void> letGo = g_letGo;
  letGo.wait();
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
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"t1,error,下载失败 请重试,0,0,00:00:00", L"t2,downed,已完成,0,0,00:00:00"}));
}

}  // namespace
