// The Tovi v3 API's wire form without the transport: request bodies, the header block, the
// token renewal header, the login address, the cloud queue item id and the entry readers.
// Pure functions, callable from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "DAL/CloudFileEntry.h"

namespace Json {
class Value;
}

namespace tovi {

inline constexpr const char* kUserAgentLine = "User-Agent: Brendalo-cli:0.1";

// A JSON string value (quotes included) for UTF-8 text: quotation mark, backslash and control
// characters escaped, everything else (UTF-8 included) as it is.
std::string QuoteJson(const std::string& utf8);

// Request bodies, UTF-8 JSON exactly as the service expects them.
std::string BodyCreateDestination(int64_t nowSeconds);
std::string BodyCheckDestination(const std::wstring& destination);
std::string BodyOfflineQuota(uint64_t stampMs);
std::string BodyFileList(const std::wstring& folderPath);
std::string BodyDownload(const std::wstring& path);
std::string BodyTrash(const std::wstring& path);
std::string BodyOfflineParse(const std::wstring& linkText);
std::string BodyOfflineAdd(const std::wstring& hash);
std::string BodyOfflineDelete(const std::wstring& taskIdentity);
inline constexpr const char* kBodyOfflineList =
    R"({"skip": 0,"limit":1000,"start":0,"orderby": [["create_time", "desc"], ["name", "desc"]]})";

// True when the text holds a C0 control character or DEL: such a text never goes into a
// header line or an address.
bool HasControlChar(const std::wstring& text);

// The request header block (lines joined by '\n'); the Authorization line only for a usable
// (non-empty, control-free) token.
std::wstring HeaderBlock(const std::wstring& token);

// The token a reply hands back: the value of the header block's "Authorization: " line less
// surrounding blanks and a leading "Bearer ". Nothing when there is no such line or the value
// is empty or holds a control character.
std::optional<std::wstring> RenewedToken(const std::string& headerBlock);

// "https://<accountHost>/login?destination=...&appid=...&response=query&state=1234&lang=zh-CN".
std::wstring LoginUrl(const std::string& accountHost, const std::wstring& destination, const std::string& appId);

// The cloud queue item id: "tovi-" + user id + "-" + identity + "-" + hash.
std::wstring ItemId(int32_t userid, const std::string& identity, const std::string& hash);
// The user id of a cloud queue item id; nothing unless it is a decimal int32 after "tovi-".
std::optional<int32_t> UserIdOfItem(const std::wstring& shareFsid);

// Fill every field from a reply object with jsoncpp's conversions. They throw Json::Exception
// on a member of a kind that does not convert (the calls turn that into their failure result).
void ReadFileEntry(const Json::Value& object, CloudFileEntry& entry);
void ReadOfflineEntry(const Json::Value& object, CloudFileEntry& entry);

// A list row that shows a message: name set, ctime = TimeStampMs(), all else empty.
CloudFileEntry PlaceholderEntry(const std::wstring& message);
// A message row: no folder, and no identity, hash or path to fetch it by.
bool IsPlaceholder(const CloudFileEntry& entry);

// True when the member exists and is not null.
bool HasMember(const Json::Value& object, const char* key);

}  // namespace tovi
