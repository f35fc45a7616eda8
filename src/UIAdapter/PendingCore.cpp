// Temporary: replaced when the real core lands.
#include "UIAdapter/PendingCore.h"

#include "Utils/ThreadPool.h"
#include "ariac/DownloadFlow.h"

void DeleteDownloadsTask(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths) {
  // Both lists are captured by value, as the caller's vectors may be gone when the pool runs this.
  g_workPool.enqueue([folders, paths] { DeleteDownloadFilesWork(folders, paths); });
}

void DeleteDownloadFilesWork(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths) {
  // Stops at the shorter list: three folders with two paths handle two pairs.
  for (size_t k = 0; k < folders.size() && k < paths.size(); ++k) DownloadFlow::DeleteTempFiles(folders[k], paths[k]);
}
