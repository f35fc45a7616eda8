/*
 * Runs the account, listing, delete and offline-task jobs. Each Task function queues its Work
 * function, which does the service calls inside RunGuarded and reports through a Post function,
 * except for the silent account refresh. Jobs that load an account let GetUserInfo update a
 * ToviUserItem first and then use the token it holds. The folder tree is built by recursion, with
 * a ToviFolderWalk carrying the counters and the chain of open folders that stop it.
 */
#include "DAL/ToviWork.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "DAL/DBHelper.h"
#include "DAL/Pages.h"
#include "DAL/ServerAPI_Tovi.h"
#include "DAL/ToviProtocol.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/WorkQueue.h"

namespace {

// "/a/b/" and "/a/b" are one folder; "" and "/" the root.
std::wstring NormalisedPath(std::wstring path) {
  while (!path.empty() && path.back() == L'/') path.pop_back();
  // Slashes at the end are all that is removed, so "/a/" and "/a" compare equal while "/a//b" and
  // "/a/b" do not.
  return path.empty() ? L"/" : path;
}

// The entry names a folder of the walk's chain or one above it (by path), or a folder of the
// chain by identity: entering it would list the chain again.
bool IsAncestor(const ToviFolderWalk& walk, const CloudFileEntry& entry) {
  std::wstring path = NormalisedPath(entry.path);
  // The added slash keeps the match to whole names: "/a" is above "/a/b" but not above "/ab". An
  // entry with an empty path normalises to "/" and so counts as an ancestor, which keeps the walk
  // out of it.
  for (const std::wstring& above : walk.ancestorPaths)
    if (path == L"/" || above == path || above.starts_with(path + L"/")) return true;
  // An empty identity is not compared, because folders without one would all look like the same
  // folder.
  return !entry.identity.empty() &&
         std::find(walk.ancestorIds.begin(), walk.ancestorIds.end(), entry.identity) != walk.ancestorIds.end();
}

// Must be paired with LeaveFolder around the recursion. An entry left behind would make later
// folders beside this one look like ancestors.
void EnterFolder(ToviFolderWalk& walk, const CloudFileEntry& folder) {
  walk.ancestorPaths.push_back(NormalisedPath(folder.path));
  walk.ancestorIds.push_back(folder.identity);
}

void LeaveFolder(ToviFolderWalk& walk) {
  walk.ancestorPaths.pop_back();
  walk.ancestorIds.pop_back();
}

std::wstring Now() { return Utf8ToWide(FormatTime(static_cast<uint32_t>(time(nullptr)), false)); }

// A message row (the empty offline list's) names nothing on the service: it just goes.
void DeleteRow(const char* job, int32_t userid, bool task, const std::wstring& key,
               const std::function<bool(const std::wstring& token)>& call) {
  RunGuarded(
      job,
      [&] {
        // With an empty key the condition is met before the token is read or the service is
        // called.
        if (key.empty() || call(DBHelper::Instance().GetToviUserToken(userid)))
          PostUserRowRemoved(userid, task, key);
        else
          PostUserMessage(false, kToviDeleteFailedText);
      },
      [] { PostUserMessage(false, kToviDeleteFailedText); });
}

}  // namespace

void LoadToviUserWork(int32_t userid, const std::wstring& token) {
  RunGuarded(
      "LoadToviUser",
      [&] {
        PostUserMessage(true, L"");
        ToviUserItem user;
        std::wstring useToken = token;
        // A token passed in is tried on a blank user, so nothing stored for the account is mixed
        // in. Without one, the stored record supplies both the user and the token.
        if (token.empty()) {
          DBHelper::Instance().GetToviUserInfo(userid, user);
          useToken = user.token;
        }
        if (!ServerAPI_Tovi::GetUserInfo(user, useToken)) {
          PostUserList(userid, L"", CloudFileEntry(), {});
          PostUserMessage(false, kToviTokenRefusedText + user.GetDisplayName());
          return;
        }
        // Saved before the listing, so the account is kept even when its root folder cannot be
        // read. In that case the list is still posted, followed by the error text.
        ServerAPI_Tovi::SaveUser(user);
        std::vector<CloudFileEntry> entries;
        CloudFileEntry parent;
        bool listed = ServerAPI_Tovi::GetFileList(entries, parent, user.token, L"/");
        PostUserList(user.userid, user.display_text, parent, std::move(entries));
        if (!listed) PostUserMessage(false, kToviNetErrorText);
      },
      [] { PostUserMessage(false, kToviNetErrorText); });
}

void LoadToviListWork(int32_t userid, const std::wstring& path) {
  RunGuarded(
      "LoadToviList",
      [&] {
        PostUserMessage(true, L"");
        std::wstring token = DBHelper::Instance().GetToviUserToken(userid);
        if (token.empty()) {
          PostUserMessage(false, kToviNoTokenText);
          return;
        }
        std::vector<CloudFileEntry> entries;
        CloudFileEntry parent;
        bool listed;
        if (path == L"offline") {
          // GetOfflineList gives back no parent, so the page's path is set by hand. "offline" has
          // no leading slash, unlike the root path "/".
          parent.path = L"offline";
          listed = ServerAPI_Tovi::GetOfflineList(entries, token);
        } else {
          listed = ServerAPI_Tovi::GetFileList(entries, parent, token, path);
        }
        // A failed listing posts just the message and no list, unlike LoadToviUserWork.
        if (listed)
          PostUserList(userid, L"filelist", parent, std::move(entries));
        else
          PostUserMessage(false, kToviNetErrorText);
      },
      [] { PostUserMessage(false, kToviNetErrorText); });
}

void TrashToviFileWork(int32_t userid, const std::wstring& path) {
  DeleteRow("TrashToviFile", userid, false, path,
            [&](const std::wstring& token) { return ServerAPI_Tovi::TrashFile(token, path); });
}

void DeleteToviOfflineWork(int32_t userid, const std::wstring& taskIdentity) {
  // The service call returns a number here; anything but 0 counts as deleted.
  DeleteRow("DeleteToviOffline", userid, true, taskIdentity,
            [&](const std::wstring& token) { return ServerAPI_Tovi::DeleteOfflineTask(token, taskIdentity) != 0; });
}

ShareFileNode MakeToviNode(const CloudFileEntry& entry, int32_t userid) {
  ShareFileNode node;
  // A message row (an empty folder's, a deleted file's) is no file: the add-link page neither
  // checks nor queues a node whose id is "0".
  node.share_fsid = tovi::IsPlaceholder(entry) ? L"0" : tovi::ItemId(userid, entry.identity, entry.hash);
  node.server_filename = entry.name;
  node.size = entry.size;
  node.size_text = entry.size_text;
  // One leading slash goes: "/a/b" becomes "a/b", and the root "/" becomes empty.
  node.path = entry.path.starts_with(L'/') ? entry.path.substr(1) : entry.path;
  node.isdir = entry.directory;
  // ctime is in milliseconds and the node wants seconds: 1700000000123 becomes 1700000000.
  node.local_mtime = static_cast<uint32_t>(entry.ctime / 1000);
  node.time_text = Utf8ToWide(FormatTime(node.local_mtime, true));
  return node;
}

void CollectToviFolder(std::vector<ShareFileNode>& children, int32_t userid, const std::wstring& token,
                       const std::vector<CloudFileEntry>& entries, ToviFolderWalk& walk) {
  // A folder is taken whole or not at all. With 99990 nodes made, a folder of 20 entries would
  // pass 100000, so it adds none, while a later folder of 10 still fits.
  if (walk.nodes + static_cast<int64_t>(entries.size()) > ToviFolderWalk::kMaxNodes) return;
  walk.nodes += static_cast<int64_t>(entries.size());
  children.reserve(children.size() + entries.size());
  for (const CloudFileEntry& entry : entries) {
    ShareFileNode node = MakeToviNode(entry, userid);
    // These checks come before the request, so a refused folder costs no listing. Entries at depth
    // 31 are entered and those at depth 32 are not, which makes 32 the deepest level of nodes.
    if (entry.directory && walk.depth < ToviFolderWalk::kMaxDepth && walk.requests < ToviFolderWalk::kMaxRequests &&
        !IsAncestor(walk, entry)) {
      std::vector<CloudFileEntry> sub;
      CloudFileEntry subParent;
      // Counted before the call, so failed listings use up the budget as well. A failed one leaves
      // this folder without children and the walk goes on.
      ++walk.requests;
      if (ServerAPI_Tovi::GetFileList(sub, subParent, token, entry.path)) {
        EnterFolder(walk, entry);
        ++walk.depth;
        CollectToviFolder(node.children, userid, token, sub, walk);
        --walk.depth;
        LeaveFolder(walk);
      }
    }
    children.push_back(std::move(node));
  }
}

void ListToviFolderWork(int32_t userid, const std::wstring& path, const std::wstring& /*kind*/) {
  // These live outside the guarded job because the failure handler and the final post need them:
  // the handler puts the user's name in its text.
  ToviUserItem user;
  std::vector<ShareFileNode> nodes;
  std::wstring text;
  RunGuarded(
      "ListToviFolder",
      [&] {
        DBHelper::Instance().GetToviUserInfo(userid, user);
        if (!ServerAPI_Tovi::GetUserInfo(user, user.token)) {
          text = kToviFolderTokenRefusedText + user.GetDisplayName();
          return;
        }
        std::vector<CloudFileEntry> entries;
        CloudFileEntry parent;
        if (!ServerAPI_Tovi::GetFileList(entries, parent, user.token, path)) {
          // Not a deleted file: the listing itself failed.
          text = kToviFolderNetErrorText;
          return;
        }
        // The listing succeeded but described no parent. If the identity and hash are empty too,
        // MakeToviNode gives this row the id "0".
        if (parent.path.empty() && parent.name.empty()) parent.name = L"文件已经被删除";
        ShareFileNode root = MakeToviNode(parent, user.userid);
        if (parent.directory) {
          ToviFolderWalk walk;
          walk.requests = 1;  // the listing above
          // Both the path asked for and the path the service reports are recorded, as they may
          // differ. The path and identity lists are searched separately, so they need not be the
          // same length.
          walk.ancestorPaths = {NormalisedPath(path), NormalisedPath(parent.path)};
          walk.ancestorIds = {parent.identity};
          CollectToviFolder(root.children, user.userid, user.token, entries, walk);
        }
        nodes.push_back(std::move(root));
        text = L"创建于 " + Now() + L"   临时有效";
      },
      [&] {
        // A job that breaks off may have stored the tree already, so it is cleared and never
        // posted together with an error text.
        nodes.clear();
        text = kToviFolderTokenRefusedText + user.GetDisplayName();
      });
  // Reached on early returns and failures too, so the page gets an answer either way; nodes is
  // then empty.
  PostToviFileList(text, std::move(nodes));
}

void AddToviOfflineWork(int32_t userid, const std::wstring& linkText) {
  std::wstring result;
  RunGuarded(
      "AddToviOffline",
      [&] {
        // ParseOfflineLink signals a bad link with the text "error" in place of a hash. The
        // remaining quota is asked for only after adding has failed, to tell a used-up account
        // from a failure worth retrying.
        std::wstring token = DBHelper::Instance().GetToviUserToken(userid);
        if (token.empty()) {
          result = kToviNoTokenText;
        } else if (std::wstring hash = ServerAPI_Tovi::ParseOfflineLink(token, linkText); hash == L"error") {
          result = kToviBadLinkText;
        } else if (ServerAPI_Tovi::AddOfflineTask(token, hash) != 0) {
          result = kToviOfflineAddedText;
        } else {
          result = ServerAPI_Tovi::GetOfflineAvailable(token) != 0 ? kToviOfflineRetryText : kToviOfflineUsedUpText;
        }
      },
      [&] { result = kToviOfflineRetryText; });
  PostOfflineResult(result);
}

void RefreshToviAccountsWork() {
  RunGuarded("RefreshToviAccounts", [] {
    std::vector<ToviUserItem> users;
    DBHelper::Instance().GetToviUserList(users);
    for (const ToviUserItem& stored : users) {
      // Worked on as a copy, since GetUserInfo updates its argument. A refused account is not
      // saved, so its stored record stays as it was.
      ToviUserItem user = stored;
      if (ServerAPI_Tovi::GetUserInfo(user, user.token)) ServerAPI_Tovi::SaveUser(user);
    }
  });
}

void AddToviOfflineTask(int32_t userid, const std::wstring& linkText) {
  // Captured by value: the job runs later on another thread, when the caller's strings may be
  // gone. The other Task functions that take arguments do the same.
  QueueWork("AddToviOfflineTask", [=] { AddToviOfflineWork(userid, linkText); });
}

void ListToviFolderTask(int32_t userid, const std::wstring& text1, const std::wstring& text2) {
  // text1 becomes the path and text2 the unused kind.
  QueueWork("ListToviFolderTask", [=] { ListToviFolderWork(userid, text1, text2); });
}

void LoadToviUserTask(int32_t userid, const std::wstring& token) {
  QueueWork("LoadToviUserTask", [=] { LoadToviUserWork(userid, token); });
}

void LoadToviListTask(int32_t userid, const std::wstring& path) {
  QueueWork("LoadToviListTask", [=] { LoadToviListWork(userid, path); });
}

void TrashToviFileTask(int32_t userid, const std::wstring& path) {
  QueueWork("TrashToviFileTask", [=] { TrashToviFileWork(userid, path); });
}

void DeleteToviOfflineTask(int32_t userid, const std::wstring& taskIdentity) {
  QueueWork("DeleteToviOfflineTask", [=] { DeleteToviOfflineWork(userid, taskIdentity); });
}

void RefreshToviAccountsTask() {
  QueueWork("RefreshToviAccountsTask", [] { RefreshToviAccountsWork(); });
}
