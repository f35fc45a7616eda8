// The cloud service's jobs. Each runs on a work-pool thread, reads what it needs from the
// database, calls ServerAPI_Tovi, saves accounts through the database pool and reports only
// through the posters of Pages.h. None touches a window or throws.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DAL/CloudFileEntry.h"
#include "DAL/ShareRecords.h"

// Texts the jobs show.
inline const std::wstring kToviNetErrorText = L"网络错误，请刷新重试";
inline const std::wstring kToviTokenRefusedText = L"令牌失效需要重新登录  ";
inline const std::wstring kToviNoTokenText = L"账号错误，请重新选择Tovi账号";
inline const std::wstring kToviFolderTokenRefusedText = L"解析失败：令牌失效需要重新登录  ";
inline const std::wstring kToviBadLinkText = L"格式化链接出错，请重新填写";
inline const std::wstring kToviOfflineAddedText = L"添加离线任务成功！\n5秒后自动跳转到离线任务列表";
inline const std::wstring kToviOfflineRetryText = L"添加离线任务失败，请稍后重试";
inline const std::wstring kToviOfflineUsedUpText = L"添加离线任务失败，这个账号的离线次数用光了";
inline const std::wstring kToviDeleteFailedText = L"删除失败，请稍后重试";
inline const std::wstring kToviFolderNetErrorText = L"解析失败：网络错误，请刷新重试";

// Loads an account (token given, e.g. after a login; empty: the stored one) and its root folder.
void LoadToviUserWork(int32_t userid, const std::wstring& token);
// Lists a folder, or the offline tasks for "offline".
void LoadToviListWork(int32_t userid, const std::wstring& path);
// Trash a file, delete an offline task: the row goes when the service says it is done, else
// the page shows kToviDeleteFailedText and the row stays.
void TrashToviFileWork(int32_t userid, const std::wstring& path);
void DeleteToviOfflineWork(int32_t userid, const std::wstring& taskIdentity);
// The tree of a cloud file or folder for the add-link page. `kind` ("dir"/"file") is not used.
void ListToviFolderWork(int32_t userid, const std::wstring& path, const std::wstring& kind);
// Adds an offline task; holds its thread about four seconds while the result is shown.
void AddToviOfflineWork(int32_t userid, const std::wstring& linkText);
// Renews every stored account's info, silently.
void RefreshToviAccountsWork();

// The folder walk's bounds and state. A folder past a bound, or one that lists itself or a
// folder above it, stays without children.
struct ToviFolderWalk {
  static constexpr int32_t kMaxDepth = 32;
  static constexpr int64_t kMaxNodes = 100000;
  static constexpr int32_t kMaxRequests = 10000;
  int32_t depth = 1;     // depth of the entries being collected; the root's children are 1
  int64_t nodes = 0;     // nodes made so far
  int32_t requests = 0;  // listings asked so far
  std::vector<std::wstring> ancestorPaths;  // the folders above, normalised
  std::vector<std::string> ancestorIds;
};

// A tree node for a cloud entry of the account `userid`.
ShareFileNode MakeToviNode(const CloudFileEntry& entry, int32_t userid);
// Makes a node per entry into `children`, entering folders (one listing each) within the
// walk's bounds.
void CollectToviFolder(std::vector<ShareFileNode>& children, int32_t userid, const std::wstring& token,
                       const std::vector<CloudFileEntry>& entries, ToviFolderWalk& walk);

// The work-pool tasks the main window's dispatcher queues (futures dropped). A stopped pool
// drops the job.
void AddToviOfflineTask(int32_t userid, const std::wstring& linkText);
void ListToviFolderTask(int32_t userid, const std::wstring& text1, const std::wstring& text2);
void LoadToviUserTask(int32_t userid, const std::wstring& token);
void LoadToviListTask(int32_t userid, const std::wstring& path);
void TrashToviFileTask(int32_t userid, const std::wstring& path);
void DeleteToviOfflineTask(int32_t userid, const std::wstring& taskIdentity);
void RefreshToviAccountsTask();
