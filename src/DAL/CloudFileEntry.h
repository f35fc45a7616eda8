// One Tovi file or folder, or one offline task (parent "offline"), as the account page keeps it.
#pragma once
#include <cstdint>
#include <string>

struct CloudFileEntry {
  std::string identity;
  std::string hash;
  int64_t user_identity = 0;
  std::wstring path;
  std::wstring name;
  std::string ext;
  int64_t size = 0;
  std::wstring size_text;
  std::string mime;
  bool deleted = false;
  std::string parent;
  int32_t type = 0;
  bool directory = false;
  int64_t atime = 0;  // ms since 1970
  int64_t ctime = 0;  // ms since 1970
  int64_t mtime = 0;  // an offline task's percentage done
  int64_t version = 0;  // an offline task's status code
  bool locking = false;
  int32_t op = 0;
  bool preview = false;
  int32_t preview_type = 0;
  int32_t flag = 0;
  std::string unique_identity;
  bool share = false;
  std::wstring download_address;
  int64_t unlockTime = 0;
};

// The parent text that marks an offline task.
inline constexpr const char* kToviOfflineParent = "offline";
