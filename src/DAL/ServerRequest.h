// The request form every link-server call shares (ServerAPI_Main, ServerAPI_Add, ServerAPI_Down),
// and the small readers their replies need.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "DAL/HttpHelper.h"
#include "Utils/Version.h"  // kAppVersion: sent to the link server, compared with its newest


// "" stays ""; anything else: UTF-8, then base64url with '*' padding. Every query value and the
// X-Requested-UA value sent to the link server go through it.
std::wstring EncodeServerParam(const std::wstring& value);

// api_base + "api/" + endpoint (the endpoint carries its query, values already encoded).
std::wstring LinkServerApiUrl(const std::wstring& endpoint);
// "X-Requested-With: XMLHttpRequest\nX-Requested-UA: <encoded client id>\n" + extra lines.
std::wstring LinkServerHeader(const std::wstring& extraLines = L"");

// One answered link-server call.
struct ServerReply {
  HttpResponse resp;
  bool httpOk = false;  // resp.IsOK()
  std::wstring state;   // the envelope's verdict (JsonHelper::GetJsonWith_state); "" unless httpOk
  Json::Value root;     // the envelope's document; null when the body was no readable envelope
  bool Success() const { return httpOk && state == L"success"; }
  // The "message" member: "" when the document is no object or has none, "网络错误" when it or
  // "state" does not convert to a text (an array or an object).
  std::wstring Message() const;
  // The "data" member (null when the document is no object).
  const Json::Value& Data() const;
};

// GET (postBody null) or POST `url` with the link server's header block, follow on, then the
// envelope opened when the answer is OK.
ServerReply CallLinkServer(const std::wstring& url, bool quick, const std::string* postBody = nullptr);

// Reads members of one JSON object with jsoncpp's conversions ("isdir":1 is true, a numeric
// version reads as its text): a member the library cannot convert marks the reader failed and
// reads as empty; a missing or null member reads as empty, zero or false. A value that is
// neither an object nor null fails at once.
class JsonFields {
 public:
  explicit JsonFields(const Json::Value& object);
  std::wstring String(const char* key);  // UTF-8 converted to wide
  bool Bool(const char* key);
  uint32_t UInt(const char* key);
  int64_t Int64(const char* key);
  int32_t Int(const char* key);
  // The member itself (a null value when missing).
  const Json::Value& Member(const char* key) const;
  bool ok() const { return ok_; }

 private:
  const Json::Value& object_;
  bool ok_;
};

// A URL fit for a log line: UTF-8, cut before its query (a share link may carry its code there).
std::string UrlForLog(const std::wstring& url);
