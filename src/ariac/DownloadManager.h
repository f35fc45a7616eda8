// The downloads that were started, one at a time: the slot, stop requests, and the slot given
// back when the downloading page sees a download's last line.
//
// Start, Stop, Remove and DeleteFiles run on the UI thread. StopAllAndWait runs once at program
// exit, after the UI loop has ended and before the task pools stop.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DAL/DownItems.h"
#include "ariac/DownloadOneModel.h"

class DownloadManager {
 public:
  static DownloadManager& Instance();
  DownloadManager();

  // Starts a download thread for a queue row; false while another download holds the slot.
  // A thread that cannot be started gives the slot back and posts an "error" line.
  bool Start(const DowningItem& row);
  // Stop request; answers with a "stop" line itself when no download of this id is running.
  void Stop(const std::wstring& share_fsid);
  // Gives the slot back (for every progress line whose state is not "downing").
  void Remove(const std::wstring& share_fsid);
  void DeleteFiles(const std::wstring& downDir, const std::wstring& relPath);
  bool IsIdle() const { return active_ < 1; }
  bool IsBusy() const { return active_ > 0; }

  // Program exit: stops every running download and waits up to `timeout` for the download
  // threads to end, so their part maps are queued while the database pool still runs. True when
  // none is left running.
  bool StopAllAndWait(std::chrono::milliseconds timeout);
  // Download threads still running (tests).
  int RunningThreads() const;

 private:
  // Outlives the manager: a thread still running at exit-time destruction counts down here.
  struct Threads {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
  };

  std::atomic<int32_t> active_{0};
  std::vector<DownloadModelPtr> models_;
  std::shared_ptr<Threads> threads_;
};
