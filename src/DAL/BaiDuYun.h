// The netdisk's share pages, opened the way its web page does: the share page with the share
// cookie "BDCLND", the extraction-code check (share/verify), and the captcha (api/getcaptcha).
// Stateless; every call blocks the calling work-pool thread. The cookie value is a credential:
// it is never logged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

class BaiDuYun {
 public:
  // "success" when the page carries the share's data, else a user text. `bdclnd` (in/out) is
  // the share cookie's value, replaced by a successful code check; `surl` receives the short
  // id when the page asks for the code. At most kMaxPagePasses page requests.
  static std::wstring GetLinkIndexFileList(const std::wstring& link, const std::wstring& pwd, std::wstring& bdclnd,
                                           std::wstring& surl);
  // "success" (bdclnd replaced by the netdisk's new value), "error", or a text of the check.
  // Asks the registered captcha dialog when the netdisk wants a captcha.
  static std::wstring VerifySharePwd(std::wstring& bdclnd, const std::wstring& link, const std::wstring& referer,
                                     const std::wstring& pwd, const std::wstring& vcodeStr, const std::wstring& vcode);
  // "success" with the captcha's id and image address, else a user text.
  static std::wstring GetShareCaptcha(const std::wstring& referer, std::wstring& vcodeStr, std::wstring& imgUrl);

  static int64_t GetMsTimeStamp();
  static std::wstring MakeLogId();

  // Pure pieces.
  // t * 1000 + t % 100 for t seconds since 1970.
  static int64_t MsTimeStampAt(int64_t seconds);
  // Standard base64 of the first 31 characters of stamp, "0.5", stamp/2, stamp/3.
  static std::wstring LogIdFor(int64_t stamp);
  // The verdict of a share page: nullopt when it asks for the extraction code, else the result.
  static std::optional<std::wstring> JudgeSharePage(const std::string& page);

  static constexpr int kMaxPagePasses = 3;
};
