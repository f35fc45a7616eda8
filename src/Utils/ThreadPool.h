// Bounded FIFO task pools with a fixed set of workers.
//
// Tasks are fire-and-forget: callers drop the future. enqueue() blocks while 100000 tasks are
// waiting and throws std::runtime_error("enqueue on stopped ThreadPool") once Stop() began.
// Stop() runs every queued task, returns when all worker threads have ended, and must not be
// called from one of the pool's own workers; Stop(timeout) gives up waiting at its bound.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

class ThreadPool {
 public:
  explicit ThreadPool(int32_t count);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  template <typename F, typename... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>;

  void Stop();
  // Stop, waiting at most `timeout` for the tasks: past it, the tasks not yet begun are dropped
  // and the workers still running one are left to end by themselves (each leaves once its task has
  // returned); the others are joined, so a pool that runs nothing ends under any bound, 0 too.
  // True when every worker had left. Not from a worker of this pool.
  bool Stop(std::chrono::milliseconds timeout);

  // Program exit: from now on enqueue throws as on a stopped pool, while the workers go on with
  // what is queued and running. Stop still drains the queue. Any thread.
  void Close();
  // Waits until nothing is queued or running, at most `timeout`. True when idle. Not from a
  // worker of this pool.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Number of workers still in the pool (tests).
  size_t WorkerCount();

 private:
  void AddWorker(int32_t index);
  void WorkerLoop(int32_t index);
  void Push(std::function<void()> task);

  std::vector<std::thread> workers_;
  // Workers that have left, joined by Stop so that their thread-local clean-ups (OpenSSL, curl)
  // are over before it returns.
  std::vector<std::thread> leavers_;
  std::deque<std::function<void()>> queue_;
  const uint32_t queueLimit_ = 100000;
  bool stopped_ = false;
  bool closed_ = false;
  uint32_t running_ = 0;  // tasks being run now
  std::condition_variable idleSignal_;
  std::mutex lock_;
  std::condition_variable taskSignal_;
  std::condition_variable roomSignal_;
};

template <typename F, typename... Args>
auto ThreadPool::enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
  using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
  // Copies of the function and its arguments: the task never refers to the caller's variables.
  auto task = std::make_shared<std::packaged_task<R()>>(
      [fn = std::decay_t<F>(std::forward<F>(f)), ... a = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
        return std::invoke(fn, a...);
      });
  std::future<R> result = task->get_future();
  Push([task] { (*task)(); });
  return result;
}

// The program's pools, built before main in this order.
extern ThreadPool g_workPool;  // 3 workers: network and cloud-service jobs
extern ThreadPool g_dbPool;    // 1 worker: every database write, in queue order
// 1 worker: the jobs on download folders' disks outside a download (a removed row's files, a
// share's empty folders), one at a time. A stick that hangs holds only this lane, never a network
// job of the work pool.
extern ThreadPool g_auxPool;
