// Temporary: replaced when the real core lands.
#pragma once
#include <string>
#include <vector>

// Queues DeleteDownloadFilesWork on g_workPool.
void DeleteDownloadsTask(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths);
// The temporary files of removed queue rows, pairwise (folder k, path k).
void DeleteDownloadFilesWork(const std::vector<std::wstring>& folders, const std::vector<std::wstring>& paths);
