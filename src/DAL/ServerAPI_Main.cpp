/*
 * Asks the link server about updates, the traffic-limit page and search results, and turns each
 * reply into a status text plus plain wide strings or rows. These three calls go through
 * CallLinkServer and read the envelope's "data" member. GetServerAddress instead fetches the
 * configuration documents named in the settings directly and decodes the address from their text.
 */
#include "DAL/ServerAPI_Main.h"

#include "DAL/ServerRequest.h"
#include "Utils/Base64.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"

std::wstring ServerAPI_Main::GetApiUrl(const std::wstring& endpoint) { return LinkServerApiUrl(endpoint); }

std::wstring ServerAPI_Main::GetHeader(const std::wstring& extraLines) { return LinkServerHeader(extraLines); }

bool ExtractServerAddress(const std::string& document, std::wstring& address) {
  if (document.find("SIP=") == std::string::npos) return false;
  address = Utf8ToWide(Base64UrlDecode(TextBetween(document, "SIP=", "=END")));
  return true;
}

std::wstring ServerAPI_Main::GetServerAddress() {
  const Settings& settings = GetSettings();
  for (const std::string& url : {settings.ConfigUrl1, settings.ConfigUrl2}) {
    HttpResponse resp;
    HttpHelper::GetRetry(resp, true, true, Utf8ToWide(url), GetHeader());
    std::wstring address;
    // A failed request and a document without the marker both lead on to the second URL.
    if (resp.IsOK() && ExtractServerAddress(resp.backdata, address)) return address;
  }
  return L"";
}

std::wstring ServerAPI_Main::CheckUpdate(std::wstring& newver, std::wstring& github, std::wstring& fuwu,
                                         std::wstring& xianzhi) {
  ServerReply reply = CallLinkServer(GetApiUrl(L"update?ver=" + EncodeServerParam(kAppVersion)), true);
  if (!reply.Success()) return L"error";
  JsonFields data(reply.Data());
  // Read into locals first, so a member of the wrong kind leaves all four of the caller's texts
  // unchanged.
  std::wstring n = data.String("newver"), g = data.String("github"), f = data.String("fuwu"),
               x = data.String("xianzhi");
  if (!data.ok()) return L"error";
  newver = n;
  github = g;
  fuwu = f;
  xianzhi = x;
  return L"success";
}

std::wstring ServerAPI_Main::GetTrafficLimitPage() {
  ServerReply reply = CallLinkServer(GetApiUrl(L"liuliangxianzhi?ver=" + EncodeServerParam(kAppVersion)), true);
  // A reference into `reply`, which must outlive it. Null is tested separately because jsoncpp
  // counts null as convertible to a string.
  const Json::Value& data = reply.Data();
  if (!reply.Success() || data.isNull() || !data.isConvertibleTo(Json::stringValue)) return L"error";
  return Utf8ToWide(data.asString());
}

std::wstring ServerAPI_Main::SubmitSearch(const std::wstring& key, std::vector<SearchResultItem>& rows) {
  ServerReply reply = CallLinkServer(GetApiUrl(L"submitesearch?key=" + EncodeServerParam(key)), true);
  if (!reply.httpOk) return L"网络错误";
  if (reply.state != L"success") return reply.Message();
  const Json::Value& data = reply.Data();
  // Null data counts as a search without hits: the loop runs zero times and the result is still
  // "success".
  if (!data.isArray() && !data.isNull()) return L"网络错误";
  for (const Json::Value& element : data) {
    JsonFields f(element);
    SearchResultItem row{f.String("Link"), f.String("UserName"), f.String("UserID"), f.String("FileName"), L""};
    int64_t size = f.Int64("FileSize");
    // Checked once after all five reads, since a failed conversion stays recorded in the reader.
    if (!f.ok()) continue;
    if (size > 0) row.FileSize = FormatSize(size);
    rows.push_back(std::move(row));
  }
  return L"success";
}
