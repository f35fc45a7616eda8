#include "Utils/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Runs `fn` on another thread and fails the test instead of hanging when it overruns.
template <typename Fn>
void WithinDeadline(std::chrono::seconds limit, Fn fn) {
  auto done = std::async(std::launch::async, fn);
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "overran " << limit.count() << " s";
  done.get();
}

TEST(ThreadPool, OneWorkerRunsTasksInEnqueueOrder) {
  ThreadPool pool(1);
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) pool.enqueue([&order, i] { order.push_back(i); });
  WithinDeadline(10s, [&] { pool.Stop(); });
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, WorkPoolRunsThreeAtOnce) {
  ThreadPool pool(3);
  std::atomic<int> running{0}, peak{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 6; ++i)
    pool.enqueue([&, gate] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.wait();
      --running;
    });
  while (peak.load() < 3) std::this_thread::sleep_for(1ms);
  release.set_value();
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_EQ(peak.load(), 3);
}

TEST(ThreadPool, StopRunsEveryQueuedTaskThenSecondStopReturnsAtOnce) {
  ThreadPool pool(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) pool.enqueue([&] { ++ran; });
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_EQ(ran.load(), 500);
  EXPECT_EQ(pool.WorkerCount(), 0u);
  WithinDeadline(1s, [&] { pool.Stop(); });
}

TEST(ThreadPool, StopWaitsForTheRunningTask) {
  ThreadPool pool(1);
  std::atomic<bool> finished{false};
  std::promise<void> started;
  pool.enqueue([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  started.get_future().wait();
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_TRUE(finished.load());
}

std::atomic<int> g_threadStatesEnded{0};
struct ThreadState {
  bool used = false;
  ~ThreadState() {
    if (used) ++g_threadStatesEnded;
  }
};
thread_local ThreadState t_state;

TEST(ThreadPool, StopReturnsOnlyAfterTheWorkersThreadLocalCleanUp) {
  g_threadStatesEnded = 0;
  ThreadPool pool(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    pool.enqueue([&, gate] {
      t_state.used = true;
      ++started;
      gate.wait();
    });
  while (started.load() < 3) std::this_thread::sleep_for(1ms);
  release.set_value();
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_EQ(g_threadStatesEnded.load(), 3);
}

TEST(ThreadPool, EnqueueAfterStopThrows) {
  ThreadPool pool(1);
  pool.Stop();
  try {
    pool.enqueue([] {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
}

TEST(ThreadPool, ThrowingTaskDoesNotDisturbTheNext) {
  ThreadPool pool(1);
  std::atomic<bool> ran{false};
  pool.enqueue([] { throw std::logic_error("boom"); });
  pool.enqueue([&] { ran = true; });
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_TRUE(ran.load());
}

TEST(ThreadPool, FullQueueBlocksProducersUntilRoomAndWakesThem) {
  ThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.enqueue([gate] { gate.wait(); });  // occupies the worker
  std::atomic<int> ran{0};
  for (int i = 0; i < 100000; ++i) pool.enqueue([&] { ++ran; });
  std::atomic<int> admitted{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i)
    producers.emplace_back([&] {
      pool.enqueue([&] { ++ran; });
      ++admitted;
    });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(admitted.load(), 0) << "a producer got past a full queue";
  release.set_value();
  WithinDeadline(30s, [&] {
    for (auto& t : producers) t.join();
    pool.Stop();
  });
  EXPECT_EQ(admitted.load(), 4);
  EXPECT_EQ(ran.load(), 100004);
}

TEST(ThreadPool, ProducerWaitingForRoomThrowsWhenStopBegins) {
  ThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.enqueue([gate] { gate.wait(); });
  for (int i = 0; i < 100000; ++i) pool.enqueue([] {});
  auto producer = std::async(std::launch::async, [&] {
    try {
      pool.enqueue([] {});
      return std::string("admitted");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  std::this_thread::sleep_for(50ms);
  auto stopper = std::async(std::launch::async, [&] { pool.Stop(); });
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(producer.get(), "enqueue on stopped ThreadPool");
  release.set_value();
  ASSERT_EQ(stopper.wait_for(30s), std::future_status::ready);
}

TEST(ThreadPool, AClosedPoolRefusesNewTasksButRunsWhatItHolds) {
  ThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  pool.enqueue([gate, &ran] {
    gate.wait();
    ++ran;
  });
  pool.enqueue([&ran] { ++ran; });
  pool.Close();
  EXPECT_THROW(pool.enqueue([] {}), std::runtime_error);
  EXPECT_FALSE(pool.WaitIdle(50ms));  // one task runs, one waits
  release.set_value();
  EXPECT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(ran, 2);
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_TRUE(pool.WaitIdle(0ms));
}

// The exit's stop gives up at its bound on tasks stuck in the kernel (a deletion on a dead disk):
// the tasks not begun are dropped, the stuck workers are left to leave once their tasks return, and
// a later Stop joins them.
TEST(ThreadPool, ABoundedStopLeavesStuckTasksBehindAndDropsWhatHasNotBegun) {
  ThreadPool pool(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, ran{0};
  for (int i = 0; i < 3; ++i)
    pool.enqueue([gate, &started, &ran] {
      ++started;
      gate.wait();
      ++ran;
    });
  while (started < 3) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 5; ++i) pool.enqueue([&ran] { ran += 100; });
  bool ended = true;
  WithinDeadline(10s, [&] { ended = pool.Stop(200ms); });
  EXPECT_FALSE(ended);
  EXPECT_EQ(pool.WorkerCount(), 3u);
  EXPECT_THROW(pool.enqueue([] {}), std::runtime_error);
  release.set_value();
  WithinDeadline(10s, [&] { pool.Stop(); });
  EXPECT_EQ(pool.WorkerCount(), 0u);
  EXPECT_EQ(ran, 3);  // the stuck ones ended; what had not begun never ran
}

// A pool that runs no task is ended by any bound, none at all too (the exit's stop of the disk
// lane, which gives a job no time of its own): its workers leave at once, and nothing is left
// behind.
TEST(ThreadPool, ABoundedStopOfAPoolRunningNothingEndsItWhateverTheBound) {
  // Whether the workers get to leave before a bound runs out is a race: tried often enough to lose it.
  for (int round = 0; round < 20; ++round) {
    for (const int workers : {1, 3}) {
      ThreadPool pool(workers);
      std::atomic<int> ran{0};
      for (int i = 0; i < 4; ++i) pool.enqueue([&ran] { ++ran; });
      ASSERT_TRUE(pool.WaitIdle(10s));
      bool ended = false;
      WithinDeadline(10s, [&] { ended = pool.Stop(0ms); });
      ASSERT_TRUE(ended) << workers << " worker(s), round " << round;
      EXPECT_EQ(pool.WorkerCount(), 0u);
      EXPECT_EQ(ran, 4);
    }
  }
}

}  // namespace
