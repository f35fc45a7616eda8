#include "DAL/DownloadsWork.h"

#include <algorithm>

#include "Utils/WorkQueue.h"
#include "ariac/DownloadFlow.h"

void DeleteDownloadFilesWork(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths,
                             const std::vector<std::wstring>& ids) {
  const size_t count = std::min({folders.size(), paths.size(), ids.size()});
  // One download that cannot be cleaned up does not keep the others' files.
  for (size_t k = 0; k < count; ++k)
    RunGuarded("DeleteDownloadFiles", [&] { DownloadFlow::DeleteTempFiles(folders[k], paths[k], ids[k]); });
}

void DeleteDownloadsTask(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths,
                         const std::vector<std::wstring>& ids) {
  QueueWork("DeleteDownloadsTask", [folders, paths, ids] { DeleteDownloadFilesWork(folders, paths, ids); });
}
