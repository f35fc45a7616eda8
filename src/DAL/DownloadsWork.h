// The clean-up of deleted downloads' files, a job of the work pool.
#pragma once
#include <string>
#include <vector>

// For each position k (entries beyond the shortest list are ignored): the temporary files of the
// download ids[k] saved as paths[k] under folders[k], and the folders left empty between it and
// the download folder. A file a running download holds (write lock) is left alone. Work pool.
void DeleteDownloadFilesWork(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths,
                             const std::vector<std::wstring>& ids);
// Queues DeleteDownloadFilesWork on g_workPool with copies of the lists; no wait. Dropped (and
// logged) once the pool takes no more work. UI thread.
void DeleteDownloadsTask(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths,
                         const std::vector<std::wstring>& ids);
