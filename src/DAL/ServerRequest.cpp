#include "DAL/ServerRequest.h"

#include <cstring>

#include "Utils/AppContext.h"
#include "Utils/Base64.h"
#include "Utils/JsonHelper.h"
#include "Utils/TextHelper.h"

namespace {
const Json::Value kNull;
}

std::wstring EncodeServerParam(const std::wstring& value) {
  if (value.empty()) return L"";
  return Utf8ToWide(Base64UrlEncode(WideToUtf8(value)));
}

std::wstring LinkServerApiUrl(const std::wstring& endpoint) {
  return AppContext::Instance().GetApiBase() + L"api/" + endpoint;
}

std::wstring LinkServerHeader(const std::wstring& extraLines) {
  return L"X-Requested-With: XMLHttpRequest\nX-Requested-UA: " + EncodeServerParam(AppContext::Instance().client_id) +
         L"\n" + extraLines;
}

std::wstring ServerReply::Message() const {
  if (!root.isObject()) return L"";
  const Json::Value& state = root["state"];
  const Json::Value& message = root["message"];
  if (!state.isConvertibleTo(Json::stringValue) || !message.isConvertibleTo(Json::stringValue)) return L"网络错误";
  return Utf8ToWide(message.asString());
}

const Json::Value& ServerReply::Data() const { return root.isObject() ? root["data"] : kNull; }

ServerReply CallLinkServer(const std::wstring& url, bool quick, const std::string* postBody) {
  ServerReply reply;
  if (postBody)
    HttpHelper::PostRetry(reply.resp, *postBody, true, quick, url, LinkServerHeader());
  else
    HttpHelper::GetRetry(reply.resp, true, quick, url, LinkServerHeader());
  reply.httpOk = reply.resp.IsOK();
  if (!reply.httpOk) return reply;
  std::string text = JsonHelper::GetFromZip(reply.resp.backdata);
  reply.state = JsonHelper::GetJsonWith_state(text, reply.root);
  if (reply.state == L"error") {
    // Also the verdict on a body that is no envelope at all: nothing of a partly parsed
    // document may be read then.
    Json::Value probe;
    if (text.empty() || JsonHelper::GetJson(text, probe) != L"success" || !probe.isObject()) reply.root = Json::Value();
  }
  return reply;
}

JsonFields::JsonFields(const Json::Value& object) : object_(object), ok_(object.isObject() || object.isNull()) {}

const Json::Value& JsonFields::Member(const char* key) const {
  if (!object_.isObject()) return kNull;
  const Json::Value* v = object_.find(key, key + strlen(key));
  return v ? *v : kNull;
}

namespace {

// jsoncpp's own conversions: `kind` asks whether the library converts the member, `read` does
// it. The library still refuses some values it calls convertible (a real out of 64-bit range).
template <typename T, typename Read>
T Convert(const Json::Value& v, Json::ValueType kind, bool& ok, Read read) {
  if (v.isConvertibleTo(kind)) {
    try {
      return read(v);
    } catch (const Json::Exception&) {
    }
  }
  ok = false;
  return T();
}

}  // namespace

std::wstring JsonFields::String(const char* key) {
  return Convert<std::wstring>(Member(key), Json::stringValue, ok_,
                               [](const Json::Value& v) { return Utf8ToWide(v.asString()); });
}

bool JsonFields::Bool(const char* key) {
  return Convert<bool>(Member(key), Json::booleanValue, ok_, [](const Json::Value& v) { return v.asBool(); });
}

uint32_t JsonFields::UInt(const char* key) {
  return Convert<uint32_t>(Member(key), Json::uintValue, ok_, [](const Json::Value& v) { return v.asUInt(); });
}

int64_t JsonFields::Int64(const char* key) {
  // jsoncpp has no 64-bit kind to ask about: any number may do, asInt64 has the last word.
  return Convert<int64_t>(Member(key), Json::realValue, ok_, [](const Json::Value& v) { return v.asInt64(); });
}

int32_t JsonFields::Int(const char* key) {
  return Convert<int32_t>(Member(key), Json::intValue, ok_, [](const Json::Value& v) { return v.asInt(); });
}

std::string UrlForLog(const std::wstring& url) { return WideToUtf8(url.substr(0, url.find(L'?'))); }
