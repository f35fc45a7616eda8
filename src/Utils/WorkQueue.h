// The work pool's jobs: queued fire-and-forget, and never left by an exception (an exception
// kept in a future that nobody reads would leave the job's page waiting for an answer).
#pragma once
#include <exception>
#include <utility>

#include "Utils/Log.h"
#include "Utils/ThreadPool.h"

// Runs `body`; when it throws, logs `name` with the reason and runs `onFailure`, which reports
// the failure to the page the way a network failure is reported. Nothing escapes.
template <typename Body, typename OnFailure>
void RunGuarded(const char* name, Body&& body, OnFailure&& onFailure) noexcept {
  try {
    std::forward<Body>(body)();
    return;
  } catch (const std::exception& e) {
    VLOG("%s failed: %s", name, e.what());
  } catch (...) {
    VLOG("%s failed", name);
  }
  try {
    std::forward<OnFailure>(onFailure)();
  } catch (...) {
    VLOG("%s: its failure could not be reported", name);
  }
}

template <typename Body>
void RunGuarded(const char* name, Body&& body) noexcept {
  RunGuarded(name, std::forward<Body>(body), [] {});
}

// Queues `job` (a copy) on `pool` without waiting. A pool that takes no more work (program exit)
// drops it with a log line; an exception that leaves the job is logged.
template <typename Job>
void QueueOn(ThreadPool& pool, const char* name, Job job) noexcept {
  try {
    auto dropped = pool.enqueue([name, job = std::move(job)]() mutable { RunGuarded(name, job); });
    (void)dropped;
  } catch (const std::exception& e) {
    VLOG("%s not queued: %s", name, e.what());
  } catch (...) {
  }
}

// A network or cloud-service job, on g_workPool.
template <typename Job>
void QueueWork(const char* name, Job job) noexcept {
  QueueOn(g_workPool, name, std::move(job));
}

// A job on a download folder's disk outside a download, on g_auxPool: one at a time, so a hung
// disk holds no network job.
template <typename Job>
void QueueDiskJob(const char* name, Job job) noexcept {
  QueueOn(g_auxPool, name, std::move(job));
}
