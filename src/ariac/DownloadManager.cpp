#include "ariac/DownloadManager.h"

#include <thread>

#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadFlow.h"

DownloadManager& DownloadManager::Instance() {
  static DownloadManager manager;
  return manager;
}

DownloadManager::DownloadManager() : threads_(std::make_shared<Threads>()) {}

bool DownloadManager::Start(const DowningItem& row) {
  if (active_ > 0) return false;
  ++active_;
  auto model = std::make_shared<DownloadOneModel>(row);
  models_.push_back(model);
  std::shared_ptr<Threads> threads = threads_;
  {
    std::lock_guard<std::mutex> hold(threads->lock);
    ++threads->running;
  }
  try {
    std::thread([model, threads]() mutable {
      try {
        DownloadFlow::Run(std::move(model));
      } catch (const std::exception& e) {
        VLOG("download thread error %s", e.what());
      } catch (...) {
        VLOG("download thread error");
      }
      model.reset();
      std::lock_guard<std::mutex> hold(threads->lock);
      --threads->running;
      threads->ended.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    VLOG("cannot start a download thread: %s", e.what());
    {
      std::lock_guard<std::mutex> hold(threads->lock);
      --threads->running;
    }
    Remove(row.share_fsid);
    PostEventUI(EventUIType::DownloadProgress, 0, ProgressLine(row.share_fsid, L"error", L"启动下载失败", kIdleTail));
    return false;
  }
  return true;
}

void DownloadManager::Stop(const std::wstring& share_fsid) {
  bool matched = false;
  for (auto& model : models_) {
    if (model->share_fsid != share_fsid) continue;
    model->Stop();
    matched = true;
  }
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

void DownloadManager::DeleteFiles(const std::wstring& downDir, const std::wstring& relPath) {
  DownloadFlow::DeleteTempFiles(downDir, relPath);
}

bool DownloadManager::StopAllAndWait(std::chrono::milliseconds timeout) {
  for (auto& model : models_) model->Stop();
  std::unique_lock<std::mutex> hold(threads_->lock);
  return threads_->ended.wait_for(hold, timeout, [&] { return threads_->running == 0; });
}

int DownloadManager::RunningThreads() const {
  std::lock_guard<std::mutex> hold(threads_->lock);
  return threads_->running;
}
