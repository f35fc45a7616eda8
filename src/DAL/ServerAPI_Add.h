// The link server's share-link calls: hand over a link, hand over the netdisk's share cookie,
// fetch the share's file tree. Stateless; every call blocks the calling work-pool thread.
#pragma once
#include <string>
#include <vector>

#include <json/value.h>

#include "DAL/ShareRecords.h"

struct AddNewLinkResult {
  std::wstring state = L"error";  // "success", the server's message, or the no-connection text
  std::wstring bdlink;            // identifies the share in every later call
  std::wstring surl;
  std::wstring pwd;
  std::wstring bdclnd;         // the netdisk's share cookie value (a credential)
  std::wstring fileliststate;  // "notfound", "cache", or anything else
};

class ServerAPI_Add {
 public:
  static std::wstring GetApiUrl(const std::wstring& endpoint);
  static std::wstring GetHeader(const std::wstring& extraLines = L"");

  // POSTs the link text (in the peers' code page) to addnewlink.
  static AddNewLinkResult AddNewLink(const std::wstring& link);
  // "success" or a message.
  static std::wstring PostLinkSekey(const std::wstring& bdlink, const std::wstring& pwd, const std::wstring& sekey);
  // "success" (link and nodes filled) or a message; nodes read before a failure stay.
  static std::wstring GetLinkDirFileList(const std::wstring& bdlink, std::wstring& link,
                                         std::vector<ShareFileNode>& nodes);
  // Appends one node per element of `list`, folders with their "zilist". False when an element
  // has a field of the wrong kind or the tree has more than kMaxTreeDepth levels of nodes; the
  // nodes read before stay.
  static bool ReadFileList(const Json::Value& list, std::vector<ShareFileNode>& nodes, int depth = 0);

  static constexpr int kMaxTreeDepth = 256;
};

// The node of one file or folder, with its date and size texts.
ShareFileNode MakeShareFileNode(std::wstring shareFsid, bool isdir, uint32_t localMtime, std::wstring path,
                                std::wstring serverFilename, int64_t size);
