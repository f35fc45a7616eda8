/*
 * Runs downloads one at a time, each on its own thread, and keeps a row's download from starting
 * while files of the same row are still being deleted. Start takes the single slot, and the new
 * thread waits for the row's deletion marks, runs the flow and records its own end; Remove gives
 * the slot back, and Reap joins ended threads. models_ and active_ are used without a lock, so the
 * calls that touch them belong on one thread. The thread and deletion states have their own locks
 * and are shared by pointer, because detached threads and marks may outlive the manager.
 */
#include "ariac/DownloadManager.h"

#include <thread>

#include "DAL/DownloadsWork.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadFlow.h"

DownloadManager& DownloadManager::Instance() {
  static DownloadManager manager;
  return manager;
}

DownloadManager::DownloadManager() : threads_(std::make_shared<Threads>()), deletions_(std::make_shared<Deletions>()) {}

// A zero timeout means no waiting: threads still running are detached, since destroying a joinable
// std::thread would end the program.
DownloadManager::~DownloadManager() { StopAllAndWait(std::chrono::milliseconds(0)); }

// The "error" line gives the slot back when the page applies it.
void DownloadManager::RunGuarded(const DownloadModelPtr& model, void (*flow)(DownloadModelPtr)) {
  // An exception that left the thread body would call std::terminate, so everything is caught
  // here.
  try {
    flow(model);
    return;
  } catch (const std::exception& e) {
    VLOG("download thread error %s", e.what());
  } catch (...) {
    VLOG("download thread error");
  }
  try {
    // A flow that threw after posting its end line must not post a second one.
    if (!model->prog.final_posted) model->prog.ReportError(DownloadFlow::kFailedText);
  } catch (...) {
  }
}

bool DownloadManager::Start(const DowningItem& row, void (*flow)(DownloadModelPtr)) {
  if (!flow) flow = DownloadFlow::Run;
  // active_ falls only in Remove, so a download whose thread has ended still blocks the next one
  // until its row is removed here.
  if (active_ > 0) return false;
  Reap();
  ++active_;
  auto model = std::make_shared<DownloadOneModel>(row);
  models_.push_back(model);
  std::shared_ptr<Threads> threads = threads_;
  // Held until the thread is entered in live and counted in running; a body that ends at once
  // blocks on this lock and cannot report its id too early.
  std::lock_guard<std::mutex> hold(threads->lock);
  const uint64_t id = threads->next_id++;
  try {
    // Reserving first keeps emplace_back from throwing on growth once the thread runs. With no
    // finished ids and one detached thread running, finished gets room for 0 + 1 + 1 = 2 ids.
    threads->live.reserve(threads->live.size() + 1);
    // Every running thread, detached ones too, adds its id once.
    threads->finished.reserve(threads->finished.size() + threads->running + 1);
    std::thread t([model, threads, deletions = deletions_, id, flow]() mutable {
      if (WaitForDeletions(*deletions, model)) {
        RunGuarded(model, flow);
      } else {
        RunGuarded(model, [](DownloadModelPtr stopped) { DownloadFlow::ReportStopped(stopped); });
      }
      // Dropped before running is lowered, so whoever sees running at 0 knows that this thread no
      // longer holds its model.
      model.reset();
      std::lock_guard<std::mutex> hold(threads->lock);
      --threads->running;
      threads->finished.push_back(id);  // room reserved by Start: cannot throw
      threads->ended.notify_all();
    });
    threads->live.emplace_back(id, std::move(t));
    ++threads->running;
  } catch (const std::exception& e) {
    VLOG("cannot start a download thread: %s", e.what());
    // Undoes the push_back and the count above, so the slot is free again.
    Remove(row.share_fsid);
    PostEventUI(EventUIType::DownloadProgress, 0, ProgressLine(row.share_fsid, L"error", L"启动下载失败", kIdleTail));
    return false;
  }
  return true;
}

void DownloadManager::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> hold(threads_->lock);
    // An id without an entry in live belongs to a thread that was detached; it is simply
    // discarded.
    for (uint64_t id : threads_->finished) {
      auto& live = threads_->live;
      for (auto it = live.begin(); it != live.end(); ++it) {
        if (it->first != id) continue;
        done.push_back(std::move(it->second));
        live.erase(it);
        break;
      }
    }
    threads_->finished.clear();
  }
  for (auto& t : done) t.join();  // their bodies have returned: this is quick
}

void DownloadManager::Stop(const std::wstring& share_fsid) {
  bool matched = false;
  for (auto& model : models_) {
    if (model->share_fsid != share_fsid) continue;
    model->Stop();
    matched = true;
  }
  if (matched) WakeWaiters();
  // No model will post an end line for this row, so it is posted here.
  if (!matched) PostEventUI(EventUIType::DownloadProgress, 0, ProgressLine(share_fsid, L"stop", L"已暂停", kIdleTail));
}

void DownloadManager::Remove(const std::wstring& share_fsid) {
  for (auto it = models_.begin(); it != models_.end();) {
    if ((*it)->share_fsid == share_fsid) {
      it = models_.erase(it);
      --active_;
    } else {
      ++it;
    }
  }
}

void DownloadManager::DeleteRows(const std::vector<std::wstring>& downDirs, const std::vector<std::wstring>& relPaths,
                                 const std::vector<std::wstring>& ids) {
  // The marks are set before the task is queued, so a Start right after this call already finds
  // the row pending.
  std::vector<std::shared_ptr<void>> marks;
  for (const std::wstring& id : ids) marks.push_back(MarkDeletion(id));
  // Opens, reads and syncs on the download's disk: a hung share or a busy FUSE driver would
  // hold the window.
  DeleteDownloadsTask(downDirs, relPaths, ids, std::move(marks));
}

void DownloadManager::ResumeDeletions() {
  std::vector<RowDeletion> deletions = RecordedRowDeletions();
  std::vector<std::shared_ptr<void>> marks;
  for (const RowDeletion& deletion : deletions) marks.push_back(MarkDeletion(deletion.share_fsid));
  if (!deletions.empty()) VLOG("%zu row deletion(s) left by the last run: queued again", deletions.size());
  QueueRowDeletions(std::move(deletions), std::move(marks));
}

std::shared_ptr<void> DownloadManager::MarkDeletion(const std::wstring& share_fsid) {
  // Released on whatever thread the deletion ends. It holds the state, not the manager: a deletion
  // left behind at exit may end after the manager has gone.
  std::shared_ptr<std::wstring> mark(new std::wstring(share_fsid), [state = deletions_](std::wstring* id) {
    {
      std::lock_guard<std::mutex> hold(state->lock);
      const auto it = state->ids.find(*id);
      if (it != state->ids.end()) state->ids.erase(it);
    }
    state->ended.notify_all();
    delete id;
  });
  // Declared after mark, so if the insert throws, the lock is released before the mark's deleter
  // takes it; the other order would deadlock.
  std::lock_guard<std::mutex> hold(deletions_->lock);
  deletions_->ids.insert(share_fsid);
  return mark;
}

bool DownloadManager::DeletionPending(const std::wstring& share_fsid) const {
  std::lock_guard<std::mutex> hold(deletions_->lock);
  return deletions_->ids.count(share_fsid) > 0;
}

bool DownloadManager::WaitForDeletions(Deletions& deletions, const DownloadModelPtr& model) {
  std::unique_lock<std::mutex> hold(deletions.lock);
  while (deletions.ids.count(model->share_fsid) > 0) {
    if (model->parts->stop) return false;
    // Stop requests wake it; the poll covers one made on the model alone.
    deletions.ended.wait_for(hold, std::chrono::milliseconds(100));
  }
  return true;
}

// The stop flag is set without this lock. Taking the lock once waits out a waiter that has checked
// the flag but is not yet asleep, so the notify cannot be missed.
void DownloadManager::WakeWaiters() {
  { std::lock_guard<std::mutex> hold(deletions_->lock); }
  deletions_->ended.notify_all();
}

bool DownloadManager::StopAllAndWait(std::chrono::milliseconds timeout) {
  // All are asked to stop before the wait, so they wind down together within one timeout.
  for (auto& model : models_) model->Stop();
  WakeWaiters();
  bool inTime = true;
  {
    std::unique_lock<std::mutex> hold(threads_->lock);
    inTime = threads_->ended.wait_for(hold, timeout, [&] { return threads_->running == 0; });
    if (!inTime) VLOG("%d download thread(s) still running: left to end by themselves", threads_->running);
  }
  Reap();
  std::vector<std::pair<uint64_t, std::thread>> stuck;
  {
    std::lock_guard<std::mutex> hold(threads_->lock);
    stuck.swap(threads_->live);
  }
  // Detached threads stay counted in running until their bodies end.
  for (auto& entry : stuck) entry.second.detach();
  return inTime;
}

int DownloadManager::RunningThreads() const {
  std::lock_guard<std::mutex> hold(threads_->lock);
  return threads_->running;
}
