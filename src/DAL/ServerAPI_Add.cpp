/*
 * Wraps the link server's share calls and turns the replies into result texts and a file tree. No
 * state is kept between calls: the caller carries the bdlink from AddNewLink into PostLinkSekey
 * and GetLinkDirFileList, and the latter has ReadFileList build the nodes recursively. A failed
 * transfer gives a fixed text, while a refusal by the server usually gives the server's own
 * message.
 */
#include "DAL/ServerAPI_Add.h"

#include "DAL/ServerRequest.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"

std::wstring ServerAPI_Add::GetApiUrl(const std::wstring& endpoint) { return LinkServerApiUrl(endpoint); }

std::wstring ServerAPI_Add::GetHeader(const std::wstring& extraLines) { return LinkServerHeader(extraLines); }

// Both display texts are derived here from the same numbers that the node stores, so changing
// local_mtime or size later leaves them stale.
ShareFileNode MakeShareFileNode(std::wstring shareFsid, bool isdir, uint32_t localMtime, std::wstring path,
                                std::wstring serverFilename, int64_t size) {
  ShareFileNode node;
  node.share_fsid = std::move(shareFsid);
  node.isdir = isdir;
  node.local_mtime = localMtime;
  node.path = std::move(path);
  node.server_filename = std::move(serverFilename);
  node.size = size;
  node.time_text = Utf8ToWide(FormatTime(localMtime, true));
  node.size_text = FormatSize(size);
  return node;
}

AddNewLinkResult ServerAPI_Add::AddNewLink(const std::wstring& link) {
  AddNewLinkResult result;
  const std::string body = WideToMultiByte(link, CP_ACP);
  ServerReply reply = CallLinkServer(GetApiUrl(L"addnewlink"), true, &body);
  if (!reply.httpOk) {
    // Never the extraction code: the text is cut before it (and before any query).
    VLOG("AddNewLink linkstr=%s & status_code=%s", UrlForLog(link.substr(0, link.find(L" 提取码: "))).c_str(),
         reply.resp.status_code.c_str());
    result.state = L"无法连接到服务器，可能是正在维护中";
    return result;
  }
  if (reply.state != L"success") {
    result.state = reply.Message();
    return result;
  }
  JsonFields data(reply.Data());
  // The fields go into a second object, so a malformed reply returns `result` with nothing but its
  // error state set, not a half-filled answer.
  AddNewLinkResult read;
  read.bdlink = data.String("bdlink");
  read.surl = data.String("surl");
  read.pwd = data.String("pwd");
  read.bdclnd = data.String("bdclnd");
  read.fileliststate = data.String("fileliststate");
  if (!data.ok()) {
    result.state = L"网络错误";
    return result;
  }
  read.state = L"success";
  return read;
}

std::wstring ServerAPI_Add::PostLinkSekey(const std::wstring& bdlink, const std::wstring& pwd,
                                          const std::wstring& sekey) {
  ServerReply reply = CallLinkServer(GetApiUrl(L"postlinksekey?bdlink=" + EncodeServerParam(bdlink) + L"&pwd=" +
                                               EncodeServerParam(pwd) + L"&sekey=" + EncodeServerParam(sekey)),
                                     false);
  if (!reply.httpOk) return L"网络错误";
  if (reply.state == L"success") return L"success";
  return reply.Message();
}

std::wstring ServerAPI_Add::GetLinkDirFileList(const std::wstring& bdlink, std::wstring& link,
                                               std::vector<ShareFileNode>& nodes) {
  ServerReply reply = CallLinkServer(GetApiUrl(L"getlinkdirfilelist?bdlink=" + EncodeServerParam(bdlink)), false);
  if (!reply.httpOk) return L"网络错误";
  // A reply whose root is not an object has no message to show, so it is reported as a network
  // error.
  if (reply.state != L"success") return reply.root.isObject() ? reply.Message() : L"网络错误";
  JsonFields data(reply.Data());
  const Json::Value& list = data.Member("filelist");
  std::wstring linkText = data.String("link");
  // The reply's own fields are checked before the tree is read, so a bad one adds no nodes. `link`
  // is assigned only once the whole tree has been read.
  if (!data.ok() || !ReadFileList(list, nodes)) {
    VLOG("unkownError %d", 2);
    return L"网络错误";
  }
  link = linkText;
  return L"success";
}

bool ServerAPI_Add::ReadFileList(const Json::Value& list, std::vector<ShareFileNode>& nodes, int depth) {
  // Null counts as an empty folder; any other value that is not an array is an error.
  if (list.isNull()) return true;
  if (!list.isArray()) return false;
  // Bounds the recursion, and with it the stack that a deeply nested reply can use. The top list
  // has depth 0, so nodes may exist at depths 0 to 255; an empty list at depth 256 still passes,
  // which lets a folder on the last level have an empty "zilist".
  if (!list.empty() && depth >= kMaxTreeDepth) return false;
  nodes.reserve(nodes.size() + list.size());
  for (const Json::Value& element : list) {
    JsonFields f(element);
    std::wstring fsid = f.String("share_fsid");
    bool isdir = f.Bool("isdir");
    uint32_t mtime = f.UInt("local_mtime");
    std::wstring path = f.String("path");
    std::wstring name = f.String("server_filename");
    int64_t size = f.Int64("size");
    if (!f.ok()) return false;
    ShareFileNode node = MakeShareFileNode(std::move(fsid), isdir, mtime, std::move(path), std::move(name), size);
    // Children are read into the node before it is moved into the list. On failure the partly
    // filled folder is still added, and as each outer level does the same, everything read so far
    // stays reachable from the top. A "zilist" on a plain file is ignored.
    if (isdir && !ReadFileList(f.Member("zilist"), node.children, depth + 1)) {
      nodes.push_back(std::move(node));
      return false;
    }
    nodes.push_back(std::move(node));
  }
  return true;
}
