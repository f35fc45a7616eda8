// The rows of the local database as plain value records.
#pragma once
#include <cstdint>
#include <string>

// One queued or running download: a row of DownInfo_Downing plus three fields the pages use.
struct DowningItem {
  std::wstring share_fsid;  // key of the download everywhere; "tovi-..." for a cloud file
  int32_t local_mtime = 0;
  std::wstring path;
  std::wstring server_filename;
  int64_t size = 0;
  std::wstring sizestr;
  std::wstring sizedownedstr = L"0B";
  int64_t down_time = 0;  // queue stamp; the queue is read oldest first
  std::wstring down_timestr;
  std::wstring down_dir;
  int32_t down_prog = 0;
  std::wstring down_state;  // stored: "waiting" or "stop"
  // Not stored.
  std::wstring status_text;
  bool isdir = false;
  int32_t check_state = 0;  // 0 unchecked, 1 checked, 2 partly checked
};

// One finished download: a row of DownInfo_Downed.
struct DownedItem {
  std::wstring down_id;  // share_fsid + "_" + completion stamp
  int32_t local_mtime = 0;
  std::wstring path;
  std::wstring server_filename;
  int64_t size = 0;
  std::wstring sizestr;
  int64_t down_time = 0;
  std::wstring down_timestr;
  std::wstring down_dir;
  std::wstring down_file;
};

// One stored Tovi account: a row of Tovi_User. The token is a credential: never log it.
struct ToviUserItem {
  std::wstring username;
  int32_t userid = 0;
  std::wstring info;  // last user-info reply body (JSON text)
  std::wstring token;
  std::wstring token_sig;  // always written empty
  int64_t logtime = 0;
  std::wstring display_text;  // not stored

  // "phone(username)" when info holds a non-empty "phone" member, else the username.
  std::wstring GetDisplayName() const;
};
