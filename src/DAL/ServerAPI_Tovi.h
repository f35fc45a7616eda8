// The Tovi v3 API client. Every call blocks its thread, may run on any thread and never throws.
// Its only state is the chain of tokens the service has replaced: every authenticated request
// sends the newest token known for the one it is given. Failures come back as "error", the empty text, false or 0; callers pick the
// messages. Tokens and destinations are credentials: nothing here logs them or a reply body.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DAL/CloudFileEntry.h"
#include "DAL/DownItems.h"

namespace Json {
class Value;
}
class DownloadOneModel;

class ServerAPI_Tovi {
 public:
  // "User-Agent", "Content-Type" and, for a non-empty token, "Authorization: Bearer <token>".
  static std::wstring GetHeader(const std::wstring& token);
  // The token to use after a reply with this (normalised) header block. A renewed token is
  // queued for the database (UpdateToviTokenTask), even when it equals the current one, and
  // replaces the current one in every later request.
  static std::wstring Authorization(const std::string& header, const std::wstring& token);
  // The newest token known for `token`: itself unless replies replaced it.
  static std::wstring NewestToken(const std::wstring& token);
  // Queues the account's save (SaveToviUserTask) with the newest token for its own. False when
  // the database pool takes no more writes (program exit).
  static bool SaveUser(ToviUserItem user);

  // The web login: a destination, the page that ties it to an account, and the account's
  // token once the user has logged in there.
  static std::wstring CreateDestination();
  static std::wstring GetLoginUrl(const std::wstring& destination);
  static std::wstring CheckDestination(const std::wstring& destination);

  // Fills the account record (newest token, display text) from "v3/user/info". False on any
  // failure; the record is then unchanged.
  static bool GetUserInfo(ToviUserItem& user, const std::wstring& token);
  // "<available>/<dailyQuota>", or "".
  static std::wstring GetOfflineQuota(const std::wstring& token);
  // Offline tasks still available today; 0 on any failure.
  static int32_t GetOfflineAvailable(const std::wstring& token);

  // Entry readers for one reply object. They throw Json::Exception on members of a kind that
  // does not convert; the list calls catch it and fail.
  static void ReadFileEntry(const Json::Value& object, CloudFileEntry& entry);
  static void ReadOfflineEntry(const Json::Value& object, CloudFileEntry& entry);

  // Appends the folder's entries (or one placeholder row) and fills the parent entry.
  static bool GetFileList(std::vector<CloudFileEntry>& entries, CloudFileEntry& parent, const std::wstring& token,
                          const std::wstring& folderPath);
  // The file's download address, "404" for a file that is gone, or "error".
  static std::wstring GetDownloadAddress(const std::wstring& token, const std::wstring& path);
  static bool TrashFile(const std::wstring& token, const std::wstring& path);
  // The link's hash, or "error".
  static std::wstring ParseOfflineLink(const std::wstring& token, const std::wstring& linkText);
  // The service's "successCount", 0 on any failure.
  static int32_t AddOfflineTask(const std::wstring& token, const std::wstring& hash);
  static int32_t DeleteOfflineTask(const std::wstring& token, const std::wstring& taskIdentity);
  // Appends the offline tasks (or one placeholder row "没有离线任务").
  static bool GetOfflineList(std::vector<CloudFileEntry>& entries, const std::wstring& token);

  // The download list of a cloud queue item ("tovi-..." id): one address, 20 MiB parts.
  // "success" or the message that ends the download. Download thread.
  static std::wstring GetDownFileList(std::shared_ptr<DownloadOneModel> model);
};

// Part size of cloud downloads in MiB.
inline constexpr int32_t kToviPartMib = 20;
