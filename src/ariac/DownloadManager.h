// The downloads that were started, one at a time: the slot, stop requests, and the slot given
// back when the downloading page sees a download's last line.
//
// Start, Stop, Remove and DeleteRows run on the UI thread. StopAllAndWait runs once at program
// exit, after the UI loop has ended and before the task pools stop.
//
// A row's deletion and a download of the same item run one after the other: while the deletion of
// a row is pending (queued or running on the disk lane), a download thread of its id waits for it
// before its first step, so the deletion finds only the files and maps the deleted row had. A stop
// request ends that wait with the usual "stop" line.
//
// A finished download thread is joined by the next Start, the rest by StopAllAndWait (or, failing
// that, the destructor, which does not wait). One still running past that bound is detached: it
// holds its model and the thread record, so it may end at any time after.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DAL/DownItems.h"
#include "ariac/DownloadOneModel.h"

class DownloadManager {
 public:
  static DownloadManager& Instance();
  DownloadManager();
  ~DownloadManager();

  // Starts a download thread for a queue row; false while another download holds the slot.
  // A thread that cannot be started gives the slot back and posts an "error" line; so does a
  // thread left by an exception (its line frees the slot when the page applies it). `flow`: the
  // thread's body instead of the whole download (tests).
  bool Start(const DowningItem& row, void (*flow)(DownloadModelPtr) = nullptr);
  // Stop request; answers with a "stop" line itself when no download of this id is running.
  void Stop(const std::wstring& share_fsid);
  // Gives the slot back (for every progress line whose state is not "downing").
  void Remove(const std::wstring& share_fsid);
  // Deletes removed rows (by position in the three lists) from the queue and their files
  // (DeleteDownloadsTask), each row's deletion pending until it has ended; no wait.
  void DeleteRows(const std::vector<std::wstring>& downDirs, const std::vector<std::wstring>& relPaths,
                  const std::vector<std::wstring>& ids);
  // Start-up, before the scheduler runs: the row deletions recorded and not ended (the program was
  // killed or ended during them) are queued again, pending as above.
  void ResumeDeletions();
  // Holds a deletion of `share_fsid`'s row pending until the mark is released. Any thread.
  std::shared_ptr<void> MarkDeletion(const std::wstring& share_fsid);
  // Whether a deletion of `share_fsid`'s row is pending (tests).
  bool DeletionPending(const std::wstring& share_fsid) const;
  bool IsIdle() const { return active_ < 1; }
  bool IsBusy() const { return active_ > 0; }

  // Program exit: stops every running download and waits up to `timeout` for the download
  // threads, so that their part maps are queued while the database pool still runs and nothing
  // of theirs runs after. Every step of a download honours the stop request, but a thread stuck
  // in a system call (a sync on a dead disk) does not: past `timeout` the ended threads are
  // joined and the rest detached. True when all had ended within `timeout`.
  bool StopAllAndWait(std::chrono::milliseconds timeout);
  // Download threads still running (tests).
  int RunningThreads() const;
  // The body of a download thread, exposed for tests: `flow` with the model. Nothing leaves it:
  // an exception ends the download with an "error" line, unless its last line was posted.
  static void RunGuarded(const DownloadModelPtr& model, void (*flow)(DownloadModelPtr));

 private:
  struct Threads {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, std::thread>> live;  // not yet joined
    std::vector<uint64_t> finished;                      // ids whose body has returned
  };
  // The ids whose row deletion is pending, once per deletion.
  struct Deletions {
    mutable std::mutex lock;
    std::condition_variable ended;  // a deletion ended, or a stop was asked for
    std::multiset<std::wstring> ids;
  };
  // Waits while a deletion of the download's id is pending; false when a stop request ended it.
  static bool WaitForDeletions(Deletions& deletions, const DownloadModelPtr& model);
  void WakeWaiters();
  void Reap();

  std::atomic<int32_t> active_{0};
  std::vector<DownloadModelPtr> models_;
  std::shared_ptr<Threads> threads_;
  std::shared_ptr<Deletions> deletions_;
};
