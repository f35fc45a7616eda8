/*
 * Opens a netdisk share link and reports as text whether its page can be used.
 * GetLinkIndexFileList loads the page and lets JudgeSharePage classify it; when a code is wanted,
 * VerifySharePwd submits it and, if the netdisk demands a captcha, gets one through
 * GetShareCaptcha and asks the user. The cookie value ties the steps together: a passed check
 * replaces it, and the next page request sends the new one. Outcomes are "success" or another
 * string, so callers compare text.
 */
#include "DAL/BaiDuYun.h"

#include <ctime>

#include "DAL/HttpHelper.h"
#include "DAL/Pages.h"
#include "DAL/ServerRequest.h"
#include "Utils/Base64.h"
#include "Utils/JsonHelper.h"
#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/Shutdown.h"
#include "Utils/TextHelper.h"

namespace {

// Values from peers end up inside header lines: a line break there would add lines of its own.
std::wstring HeaderSafe(std::wstring value) {
  std::erase_if(value, [](wchar_t c) { return c == L'\r' || c == L'\n' || c == L'\0'; });
  return value;
}

std::wstring ShareHostUrl(const std::wstring& pathAndQuery) {
  return L"https://" + Utf8ToWide(GetSettings().ShareHost) + pathAndQuery;
}

std::wstring Decimal(int64_t v) { return std::to_wstring(v); }

struct PageTest {
  const char* marker;
  const wchar_t* result;
};

// In this order; the first page text found decides.
constexpr PageTest kPageTests[] = {
    {"该分享文件已过期", L"该分享文件已过期"},
    {"分享的文件已经被取消", L"分享的文件已经被取消"},
    {"此链接分享内容可能因为涉及侵权", L"分享的文件违规，已无法访问"},
    {"分享的文件已经被删除了", L"分享的文件已经被删除了"},
    {"请打开正确的分享链接", L"链接错误没找到文件"},
    {"<title>页面不存在</title>", L"404：可能是百度屏蔽，请稍后重试"},
    {"<body class=\"error-404\">", L"404：可能是百度屏蔽，请稍后重试"},
    {"共享邀请链接</title>", L"不支持共享邀请链接"},
};

// Also serves as a marker: GetLinkIndexFileList compares the verdict with it to log the page's
// size in this case alone.
constexpr const wchar_t* kNoShareData = L"找不到文件数据";

}  // namespace

// The last two digits of the seconds fill the millisecond places: 1700000123 gives 1700000123023.
// Calls within the same second therefore get the same stamp.
int64_t BaiDuYun::MsTimeStampAt(int64_t seconds) { return seconds * 1000 + seconds % 100; }

int64_t BaiDuYun::GetMsTimeStamp() { return MsTimeStampAt(static_cast<int64_t>(time(nullptr))); }

std::wstring BaiDuYun::LogIdFor(int64_t stamp) {
  std::string text = std::to_string(stamp) + "0.5" + std::to_string(stamp / 2) + std::to_string(stamp / 3);
  // For 1700000123023 the parts have 13, 3, 12 and 12 characters, so the cut keeps just "566" of
  // the last one. The min stops resize from padding a shorter text with NUL characters.
  text.resize(std::min<size_t>(text.size(), 31));
  return Utf8ToWide(Base64Encode(text.data(), text.size(), kBase64StdAlphabet, '='));
}

std::wstring BaiDuYun::MakeLogId() { return LogIdFor(GetMsTimeStamp()); }

std::optional<std::wstring> BaiDuYun::JudgeSharePage(const std::string& page) {
  // Tested before the table, so a page that asks for the code counts as such even if it also
  // contains one of the error texts.
  if (page.find("请输入提取码") != std::string::npos) return std::nullopt;
  for (const PageTest& test : kPageTests)
    if (page.find(test.marker) != std::string::npos) return test.result;
  // Both markers are required; a page with only one falls through to the no-data text.
  if (page.find("yunData.setData({\"loginstate\":") != std::string::npos &&
      page.find("yunData.setData('SERVERTIME'") != std::string::npos)
    return L"success";
  return kNoShareData;
}

std::wstring BaiDuYun::GetLinkIndexFileList(const std::wstring& link, const std::wstring& pwd, std::wstring& bdclnd,
                                            std::wstring& surl) {
  const std::string initMarker = GetSettings().ShareHost + "/share/init?surl=";
  // The pass number limits the code checks too: with kMaxPagePasses at 3, passes 1 and 2 may
  // verify and pass 3 can only judge the page, which makes three page requests and two checks at
  // most.
  for (int pass = 1;; ++pass) {
    HttpResponse resp;
    // The cookie header is rebuilt on each pass, which is how a value just set by VerifySharePwd
    // reaches the netdisk.
    HttpHelper::GetRetry(resp, true, true, link,
                         L"Referer: " + HeaderSafe(link) + L"\nCookie: BDCLND=" + HeaderSafe(bdclnd));
    if (!resp.IsOK()) {
      VLOG("GetBDLink statusError bdlink=%s & status_code=%s", UrlForLog(link).c_str(), resp.status_code.c_str());
      return L"网络错误";
    }
    if (std::optional<std::wstring> verdict = JudgeSharePage(resp.backdata)) {
      if (*verdict == kNoShareData)
        VLOG("GetBDLink yunDataError bdlink=%s & html=<%zu bytes>", UrlForLog(link).c_str(), resp.backdata.size());
      return *verdict;
    }
    // The page asks for the code: the redirect to it names the share's short id.
    std::wstring shortId = Utf8ToWide(TextBetween(resp.header, initMarker, "\n"));
    std::wstring referer;
    if (!shortId.empty()) {
      // Stays set even if the check then fails; without a short id the caller's value is left
      // alone.
      surl = shortId;
      referer = ShareHostUrl(L"/share/init?surl=" + shortId);
    }
    // Without a short id no check can be formed; past the last pass the netdisk keeps asking.
    bool verified = !referer.empty() && pass < kMaxPagePasses &&
                    VerifySharePwd(bdclnd, link, referer, pwd, L"", L"") == L"success";
    if (verified) continue;
    VLOG("GetBDCLND PwdError bdlink=%s & referer=%s", UrlForLog(link).c_str(), UrlForLog(referer).c_str());
    // The text depends only on whether a code was given, not on which step of the check stopped.
    return pwd.empty() ? L"你没输入提取码" : L"提取码错误";
  }
}

std::wstring BaiDuYun::VerifySharePwd(std::wstring& bdclnd, [[maybe_unused]] const std::wstring& link,
                                      const std::wstring& referer,
                                      const std::wstring& pwd, const std::wstring& vcodeStr,
                                      const std::wstring& vcode) {
  auto surlAt = referer.find(L"surl=");
  if (surlAt == std::wstring::npos) return L"error";
  // Skips the five characters of "surl=" and takes all the rest, so the id has to be the last
  // parameter of the referer, as GetLinkIndexFileList builds it.
  const std::wstring surl = referer.substr(surlAt + 5);
  // Working copies, since each captcha round replaces both. They start empty when
  // GetLinkIndexFileList calls.
  std::wstring captchaId = vcodeStr;
  std::wstring captchaCode = vcode;
  // Each round is one verification; a captcha the user answers starts the next.
  while (true) {
    // Built inside the loop so that every round carries a current stamp and log id.
    std::wstring url = ShareHostUrl(L"/share/verify?surl=" + surl + L"&t=" + Decimal(GetMsTimeStamp()) +
                                    L"&channel=chunlei&web=1&app_id=250528&bdstoken=null&logid=" + MakeLogId() +
                                    L"&clienttype=0");
    // Each value is encoded before joining, so a "&" typed into the code cannot split the form
    // body.
    std::string body = "pwd=" + PercentEncode(WideToMultiByte(pwd, CP_ACP)) +
                       "&vcode=" + PercentEncode(WideToMultiByte(captchaCode, CP_ACP)) +
                       "&vcode_str=" + PercentEncode(WideToMultiByte(captchaId, CP_ACP));
    HttpResponse resp;
    HttpHelper::PostRetry(resp, body, true, true, url,
                          L"X-Requested-With: XMLHttpRequest\nReferer: " + HeaderSafe(referer) + L"\n");
    if (!resp.IsOK()) return L"error";
    Json::Value root;
    if (JsonHelper::GetJson(resp.backdata, root) != L"success" || !root.isObject() || !root.isMember("errno"))
      return L"Json数据错误";
    JsonFields reply(root);
    int32_t err = reply.Int("errno");
    if (!reply.ok()) return L"Json数据错误";
    if (err == 0) {
      std::wstring randsk = reply.String("randsk");
      if (!reply.ok()) return L"Json数据错误";
      // Assigned only after the field was read successfully; a bad reply leaves the caller's
      // cookie as it was.
      bdclnd = randsk;
      return L"success";
    }
    // Only -62 leads on to the captcha; any other nonzero code ends the check.
    if (err != -62) return L"百度返回错误代码 " + Decimal(err);

    std::wstring imgUrl;
    // Replaces captchaId, which must go back together with the code typed for this very picture.
    if (GetShareCaptcha(referer, captchaId, imgUrl) != L"success") return L"读取验证码链接失败";
    ICaptchaDialog* dialog = GetCaptchaDialog();
    std::wstring code;
    // At program exit nobody answers any more: the captcha counts as closed.
    int result = dialog && !ShutdownBegun() ? dialog->Run(imgUrl, code) : 2;
    // Only result 1 with a non-empty code starts another round. The rounds have no limit of their
    // own: they go on while the netdisk answers -62 and the user keeps answering.
    if (result != 1 || code.empty()) return L"填写验证码出错";
    captchaCode = code;
  }
}

std::wstring BaiDuYun::GetShareCaptcha(const std::wstring& referer, std::wstring& vcodeStr, std::wstring& imgUrl) {
  // The stamp is appended as further decimals, for example t=0.9601700000123023.
  std::wstring url = ShareHostUrl(L"/api/getcaptcha?prod=shareverify&web=1&t=0.960" + Decimal(GetMsTimeStamp()) +
                                  L"&channel=chunlei&web=1&app_id=250528&bdstoken=&logid=" + MakeLogId() +
                                  L"&clienttype=0");
  HttpResponse resp;
  HttpHelper::GetRetry(resp, true, true, url, L"X-Requested-With: XMLHttpRequest\nReferer: " + HeaderSafe(referer));
  if (!resp.IsOK()) {
    VLOG("GetShareCaptcha statusError surl301=%s & status_code=%s", UrlForLog(referer).c_str(),
         resp.status_code.c_str());
    return L"网络错误";
  }
  Json::Value root;
  if (JsonHelper::GetJson(resp.backdata, root) != L"success" || !root.isObject()) return L"Json数据错误";
  JsonFields reply(root);
  int32_t err = reply.Int("errno");
  // ok() is tested first because err means nothing if the field could not be read.
  if (!reply.ok() || err != 0) {
    VLOG("GetShareCaptcha errnoError surl301=%s & resp.backdata=<%zu bytes>", UrlForLog(referer).c_str(),
         resp.backdata.size());
    return L"读取验证码链接失败";
  }
  std::wstring id = reply.String("vcode_str");
  std::wstring img = reply.String("vcode_img");
  if (!reply.ok()) return L"Json数据错误";
  // Both outputs are written together at the very end, so on failure the caller keeps its old id
  // and address.
  vcodeStr = id;
  imgUrl = img;
  return L"success";
}
