#include "Utils/ThreadPool.h"

#include <cstdio>
#include <system_error>

#include "Utils/Log.h"

// One translation unit, so the construction order is the order written here.
ThreadPool g_workPool(3);
ThreadPool g_dbPool(1);
ThreadPool g_auxPool(1);

ThreadPool::ThreadPool(int32_t count) {
  for (int32_t i = 0; i < count; ++i) AddWorker(i);
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::AddWorker(int32_t index) {
  std::lock_guard guard(lock_);
  try {
    workers_.emplace_back([this, index] { WorkerLoop(index); });
  } catch (const std::system_error& e) {
    // The pool runs with the workers it has; with none, queued tasks never run and Stop
    // returns at once.
    fprintf(stderr, "ThreadPool: worker %d not started: %s\n", index, e.what());
  }
}

void ThreadPool::Push(std::function<void()> task) {
  std::unique_lock guard(lock_);
  while (queue_.size() >= queueLimit_) {
    if (stopped_ || closed_) throw std::runtime_error("enqueue on stopped ThreadPool");
    roomSignal_.wait(guard);
  }
  if (stopped_ || closed_) throw std::runtime_error("enqueue on stopped ThreadPool");
  queue_.push_back(std::move(task));
  taskSignal_.notify_one();
}

void ThreadPool::WorkerLoop(int32_t) {
  std::unique_lock guard(lock_);
  for (;;) {
    taskSignal_.wait(guard, [this] { return stopped_ || !queue_.empty(); });
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      bool wasFull = queue_.size() >= queueLimit_;
      queue_.pop_front();
      ++running_;
      guard.unlock();
      if (wasFull) {
        std::lock_guard wake(lock_);
        roomSignal_.notify_all();
      }
      // A packaged task keeps any exception in its future, which nobody reads.
      task();
      task = nullptr;
      guard.lock();
      if (--running_ == 0 && queue_.empty()) idleSignal_.notify_all();
      continue;
    }
    // Stopped and empty: workers leave newest first.
    if (!workers_.empty() && workers_.back().get_id() == std::this_thread::get_id()) {
      leavers_.push_back(std::move(workers_.back()));
      workers_.pop_back();
      taskSignal_.notify_all();
      return;
    }
    // Not our turn yet: wait for the next leaver's broadcast.
    taskSignal_.wait(guard);
  }
}

void ThreadPool::Stop() { Stop(std::chrono::milliseconds::max()); }

bool ThreadPool::Stop(std::chrono::milliseconds timeout) {
  const bool bounded = timeout != std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
  std::unique_lock guard(lock_);
  stopped_ = true;
  taskSignal_.notify_all();
  roomSignal_.notify_all();
  std::deque<std::function<void()>> dropped;
  while (!workers_.empty()) {
    if (!bounded || std::chrono::steady_clock::now() < deadline) {
      if (!bounded) {
        taskSignal_.wait(guard);
      } else {
        taskSignal_.wait_until(guard, deadline);
      }
      continue;
    }
    // What has not begun stays undone: nothing of it may run after the exit went on without it.
    for (auto& task : queue_) dropped.push_back(std::move(task));
    queue_.clear();
    // Workers without a task leave at once, whatever the bound: only a running task is left behind.
    if (running_ > 0) break;
    taskSignal_.wait(guard);
  }
  std::vector<std::thread> leavers;
  leavers.swap(leavers_);
  const size_t left = workers_.size();
  guard.unlock();
  for (std::thread& t : leavers) t.join();
  if (left > 0)
    VLOG("%zu worker(s) not ended at the stop's bound (a task still runs): left behind; %zu task(s) dropped", left,
         dropped.size());
  return left == 0;
}

void ThreadPool::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  roomSignal_.notify_all();  // producers waiting for room throw now
}

bool ThreadPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return idleSignal_.wait_for(guard, timeout, [this] { return running_ == 0 && (queue_.empty() || workers_.empty()); });
}

size_t ThreadPool::WorkerCount() {
  std::lock_guard guard(lock_);
  return workers_.size();
}
