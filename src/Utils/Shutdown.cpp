/*
 * Holds one process-wide exit flag that can be polled without the lock, and wakes timed waiters
 * when it is raised.
 */
#include "Utils/Shutdown.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::atomic<bool> g_begun{false};
std::mutex g_lock;
std::condition_variable g_wake;

}  // namespace

void BeginShutdown() {
  {
    // Setting the flag under the lock keeps a waiter between its check and its sleep from missing
    // the wake.
    std::lock_guard hold(g_lock);
    g_begun = true;
  }
  g_wake.notify_all();
}

bool ShutdownBegun() { return g_begun; }

const std::atomic<bool>& ShutdownFlag() { return g_begun; }

bool ShutdownPause(std::chrono::milliseconds pause) {
  std::unique_lock hold(g_lock);
  return !g_wake.wait_for(hold, pause, [] { return g_begun.load(); });
}

void ResetShutdownForTesting() {
  std::lock_guard hold(g_lock);
  g_begun = false;
}
