/*
 * Turns values into the text the Tovi service takes and turns its replies back into values. Bodies
 * are assembled by hand around fixed JSON text, with each caller-supplied string passed through
 * Quote, and so through QuoteJson. HeaderBlock writes the token that RenewedToken can later
 * replace from a reply, and both apply HasControlChar to it. The two readers fill the same
 * CloudFileEntry from differently named members. The one piece of shared state is the writer
 * settings, built once and then read-only.
 */
#include "DAL/ToviProtocol.h"

#include <charconv>

#include <json/value.h>
#include <json/writer.h>

#include "Utils/TextHelper.h"

namespace tovi {

namespace {

const Json::StreamWriterBuilder& StringWriter() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;  // Chinese paths go out as UTF-8, not as \u escapes
    return b;
  }();
  return builder;
}

// Text set into a hand-made body has to come through here: a quotation mark in a path would
// otherwise end the JSON string early. The result carries its own quotes, so the callers add none.
std::string Quote(const std::wstring& text) { return QuoteJson(WideToUtf8(text)); }

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::string QuoteJson(const std::string& utf8) { return Json::writeString(StringWriter(), Json::Value(utf8)); }

std::string BodyCreateDestination(int64_t nowSeconds) { return "{\"ts\":" + std::to_string(nowSeconds) + "}"; }

std::string BodyCheckDestination(const std::wstring& destination) {
  return "{\"destination\":" + Quote(destination) + "}";
}

std::string BodyOfflineQuota(uint64_t stampMs) { return "{\"time\":" + std::to_string(stampMs) + "}"; }

std::string BodyFileList(const std::wstring& folderPath) {
  // One request covers the whole folder: rows start at 0 and the limit is 200000, and no follow-up
  // request for later rows is built here.
  return "{\"parentPath\":" + Quote(folderPath) +
         R"(,"start":0,"limit":200000,"orderby":[["ctime", "desc"], ["directory", "desc"]]})";
}

std::string BodyDownload(const std::wstring& path) { return "{\"path\":" + Quote(path) + "}"; }

std::string BodyTrash(const std::wstring& path) { return "{\"sourcePath\":[" + Quote(path) + "]}"; }

std::string BodyOfflineParse(const std::wstring& linkText) { return "{\"textLink\":" + Quote(linkText) + "}"; }

std::string BodyOfflineAdd(const std::wstring& hash) {
  return R"({"savePath":"/","task":[{"ignore":[null],"hash":)" + Quote(hash) + "}]}";
}

std::string BodyOfflineDelete(const std::wstring& taskIdentity) {
  return R"({"deleteFile":false,"taskIdentity":[)" + Quote(taskIdentity) + "]}";
}

bool HasControlChar(const std::wstring& text) {
  for (wchar_t c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::wstring HeaderBlock(const std::wstring& token) {
  std::wstring block = L"User-Agent: Brendalo-cli:0.1\nContent-Type: application/json";
  // A line break inside the token would start another header line, so such a token is left out and
  // the request goes without Authorization.
  if (!token.empty() && !HasControlChar(token)) block += L"\nAuthorization: Bearer " + token;
  return block;
}

std::optional<std::wstring> RenewedToken(const std::string& headerBlock) {
  static constexpr std::string_view kName = "Authorization: ";
  // Only a line that starts with the name: "X-Authorization: " is another header.
  size_t at = 0;
  // With "X-Authorization: a\nAuthorization: b" the first match is at 2, after a '-', so the
  // search resumes at 17 and finds the real line at 19.
  for (;;) {
    at = headerBlock.find(kName, at);
    if (at == std::string::npos) return std::nullopt;
    if (at == 0 || headerBlock[at - 1] == '\n') break;
    at += kName.size();
  }
  size_t valueStart = at + kName.size() - 1;  // right after the colon
  size_t lineEnd = headerBlock.find('\n', valueStart);
  // Lines must end in a bare '\n'. A '\r' left at the end is not a blank to IsBlank, so the
  // control character check below would reject the value.
  std::wstring value = Utf8ToWide(headerBlock.substr(valueStart, lineEnd == std::string::npos
                                                                     ? std::string::npos
                                                                     : lineEnd - valueStart));
  size_t first = 0;
  while (first < value.size() && IsBlank(value[first])) ++first;
  size_t last = value.size();
  while (last > first && IsBlank(value[last - 1])) --last;
  value = value.substr(first, last - first);
  // Trimming has already cut "Bearer " down to "Bearer". erase stops at the end of the string, so
  // asking for 7 of its 6 characters leaves it empty, and the next check returns nothing.
  if (value.starts_with(L"Bearer ") || value == L"Bearer") value.erase(0, 7);
  // An empty or unsendable value would replace a working token with a useless one.
  if (value.empty() || HasControlChar(value)) return std::nullopt;
  return value;
}

std::wstring LoginUrl(const std::string& accountHost, const std::wstring& destination, const std::string& appId) {
  // Encoding keeps an '&' or '=' inside the destination or the app id from being read as a further
  // parameter. The host goes in as it is.
  return Utf8ToWide("https://" + accountHost + "/login?destination=" + PercentEncode(WideToUtf8(destination)) +
                    "&appid=" + PercentEncode(appId) + "&response=query&state=1234&lang=zh-CN");
}

std::wstring ItemId(int32_t userid, const std::string& identity, const std::string& hash) {
  return Utf8ToWide("tovi-" + std::to_string(userid) + "-" + identity + "-" + hash);
}

std::optional<int32_t> UserIdOfItem(const std::wstring& shareFsid) {
  if (!shareFsid.starts_with(L"tovi-")) return std::nullopt;
  // The search starts just past the five characters of "tovi-". For "tovi-42-a-b" the dash is at
  // 7, which leaves "42"; without a second dash the rest of the text is taken.
  size_t end = shareFsid.find(L'-', 5);
  std::string digits = WideToUtf8(shareFsid.substr(5, end == std::wstring::npos ? std::wstring::npos : end - 5));
  if (digits.empty()) return std::nullopt;
  int32_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops quietly at the first non-digit, so the end pointer must be checked too: "42x"
  // parses as 42 but is refused here. A number too large for int32 sets ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return id;
}

void ReadFileEntry(const Json::Value& o, CloudFileEntry& e) {
  // Reading a missing member through a const Json::Value gives null, which converts to an empty
  // string, 0 or false. A reused entry therefore keeps no old value for these fields.
  e.identity = o["identity"].asString();
  e.hash = o["hash"].asString();
  e.user_identity = o["user_identity"].asInt64();
  e.path = Utf8ToWide(o["path"].asString());
  e.name = Utf8ToWide(o["name"].asString());
  e.ext = o["ext"].asString();
  e.size = o["size"].asInt64();
  e.size_text = FormatSize(e.size);
  e.mime = o["mime"].asString();
  e.deleted = o["deleted"].asBool();
  e.parent = o["parent"].asString();
  e.type = o["type"].asInt();
  e.directory = o["directory"].asBool();
  e.atime = o["atime"].asInt64();
  e.ctime = o["ctime"].asInt64();
  e.mtime = o["mtime"].asInt64();
  e.version = o["version"].asInt64();
  e.locking = o["locking"].asBool();
  e.op = o["op"].asInt();
  e.preview = o["preview"].asBool();
  e.preview_type = o["preview_type"].asInt();
  e.flag = o["flag"].asInt();
  e.unique_identity = o["unique_identity"].asString();
  e.share = o["share"].asBool();
  e.download_address = Utf8ToWide(o["download_address"].asString());
  e.unlockTime = o["unlockTime"].asInt64();
}

// Offline tasks borrow the file fields: ext holds the password, mtime the progress, version the
// status, flag the kind and unlockTime the processed size. Code that shows or sorts entries must
// know which reader filled them.
void ReadOfflineEntry(const Json::Value& o, CloudFileEntry& e) {
  e.identity = o["taskIdentity"].asString();
  e.hash = o["fileHash"].asString();
  e.user_identity = o["user_identity"].asInt64();
  e.path = Utf8ToWide(o["accessPath"].asString());
  e.name = Utf8ToWide(o["name"].asString());
  e.ext = o["password"].asString();
  e.size = o["size"].asInt64();
  e.size_text = FormatSize(e.size);
  e.mime = o["fileMime"].asString();
  e.deleted = false;
  e.parent = kToviOfflineParent;
  e.type = o["type"].asInt();
  e.directory = false;
  e.atime = o["createTime"].asInt64();
  e.ctime = o["createTime"].asInt64();
  e.mtime = o["progress"].asInt64();
  e.version = o["status"].asInt64();
  e.locking = false;
  e.op = o["op"].asInt();
  e.preview = false;
  e.preview_type = o["fileType"].asInt();
  e.flag = o["kind"].asInt();
  e.unique_identity = o["saveIdentity"].asString();
  e.share = false;
  e.download_address = Utf8ToWide(o["textLink"].asString());
  e.unlockTime = o["processedSize"].asInt64();
}

CloudFileEntry PlaceholderEntry(const std::wstring& message) {
  CloudFileEntry e;
  e.name = message;
  e.ctime = static_cast<int64_t>(TimeStampMs());
  return e;
}

bool IsPlaceholder(const CloudFileEntry& entry) {
  return !entry.directory && entry.identity.empty() && entry.hash.empty() && entry.path.empty();
}

bool HasMember(const Json::Value& object, const char* key) {
  // find takes the key as a begin and end pointer and returns null when it is absent. The value
  // must be an object or null; jsoncpp raises an error for other kinds.
  const Json::Value* v = object.find(key, key + std::char_traits<char>::length(key));
  return v && !v->isNull();
}

}  // namespace tovi
