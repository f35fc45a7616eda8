// Records that the share-link, search and cloud-folder workers hand to the pages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One file or folder of a share tree or a cloud folder tree. A node owns its children.
struct ShareFileNode {
  std::wstring share_fsid;  // the key of the download queue and of later download-list requests
  bool isdir = false;
  uint32_t local_mtime = 0;  // seconds since 1970
  std::wstring path;         // path inside the share, as the peer gave it (not cleaned)
  std::wstring server_filename;
  int64_t size = 0;
  std::wstring time_text;  // local date of local_mtime, "%Y-%m-%d"
  std::wstring size_text;  // FormatSize(size)
  std::vector<ShareFileNode> children;  // reply order; empty for files
};

// One row of a share search. A message row (nothing found, or an error) has only FileName set.
struct SearchResultItem {
  std::wstring Link;
  std::wstring UserName;
  std::wstring UserID;
  std::wstring FileName;
  std::wstring FileSize;  // FormatSize of the size when above 0, else empty
};
