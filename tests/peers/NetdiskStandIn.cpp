/*
 * Answers as a netdisk share site from a table of shares that a test fills with AddShare. Page
 * looks up the key in the path and shows the share's page, the code prompt or a redirect to it.
 * Verify checks the posted code, after the captcha from Captcha where the share wants one, and
 * hands out a randsk that it also stores in unlocked_. Sent back as the BDCLND cookie, that value
 * makes Page open the share. The handlers run on the server's connection threads, so the shared
 * tables and counters are used under mutex_.
 */
#include "peers/NetdiskStandIn.h"

#include "peers/PeerText.h"

namespace peers {

namespace {

std::string Html(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

const std::string kLoginMarker = "<script>yunData.setData({\"loginstate\":0,\"username\":\"\"});</script>";
const std::string kTimeMarker = "<script>yunData.setData('SERVERTIME', 1594700000);</script>";

// The value of one cookie in a Cookie header.
std::string CookieValue(const Request& req, const std::string& name) {
  std::string cookies = req.Header("Cookie").value_or("");
  size_t pos = 0;
  // The bound includes cookies.size(), so an empty header still gives one empty item, and the loop
  // ends with pos one past the end. For "a=1; BDCLND=x" the second item is " BDCLND=x", whose
  // leading blank is erased before the name is compared.
  while (pos <= cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string item = cookies.substr(pos, end - pos);
    item.erase(0, item.find_first_not_of(' '));
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

// A value of the form body: percent-decoded, then from the client's GBK to UTF-8.
std::string FormValue(const std::string& body, const std::string& key) {
  Request fake;
  // A form body has the same key=value&key=value shape as a query, so it is put into an otherwise
  // empty Request to reuse QueryValue. A missing key becomes an empty string.
  fake.query = body;
  return ConvertText(PercentDecode(fake.QueryValue(key).value_or("")), "GBK", "UTF-8");
}

Response Json(const std::string& text) { return Response::Text(200, text, "application/json"); }

}  // namespace

std::string SharePage(SharePageKind kind) {
  switch (kind) {
    case SharePageKind::Open: return Html("百度网盘 分享", kLoginMarker + kTimeMarker);
    case SharePageKind::OneMarker: return Html("百度网盘", kLoginMarker);
    case SharePageKind::AsksCode: return Html("百度网盘 请输入提取码", "<div>请输入提取码：</div>");
    case SharePageKind::AsksCodeAndExpired: return Html("百度网盘", "<p>请输入提取码</p><p>该分享文件已过期</p>");
    case SharePageKind::Expired: return Html("百度网盘", "<p>啊哦，该分享文件已过期</p>");
    case SharePageKind::Cancelled: return Html("百度网盘", "<p>啊哦，你来晚了，分享的文件已经被取消了</p>");
    case SharePageKind::Infringing: return Html("百度网盘", "<p>此链接分享内容可能因为涉及侵权、色情</p>");
    case SharePageKind::Deleted: return Html("百度网盘", "<p>啊哦，你来晚了，分享的文件已经被删除了</p>");
    case SharePageKind::WrongLink: return Html("百度网盘", "<p>请打开正确的分享链接</p>");
    case SharePageKind::NotFoundTitle: return Html("页面不存在", "<p>404</p>");
    case SharePageKind::Error404Body:
      return "<html><head><title>x</title></head><body class=\"error-404\"><p>404</p></body></html>";
    case SharePageKind::Invitation: return Html("百度网盘-共享邀请链接", "<p>加入共享</p>");
  }
  return "";
}

NetdiskStandIn::NetdiskStandIn() {
  server_.RoutePrefix("GET", "/s/", [this](const Request& req) { return Page(req); });
  server_.Route("GET", "/share/init", [](const Request&) {
    return Response::Text(200, SharePage(SharePageKind::AsksCode), "text/html; charset=utf-8");
  });
  server_.Route("POST", "/share/verify", [this](const Request& req) { return Verify(req); });
  server_.Route("GET", "/api/getcaptcha", [this](const Request& req) { return Captcha(req); });
}

void NetdiskStandIn::AddShare(const std::string& key, StandInNetdiskShare share) {
  std::lock_guard lock(mutex_);
  shares_[key] = std::move(share);
}

std::string NetdiskStandIn::LastRandsk() const {
  std::lock_guard lock(mutex_);
  return lastRandsk_;
}

int NetdiskStandIn::CaptchasIssued() const {
  std::lock_guard lock(mutex_);
  return captchas_;
}

Response NetdiskStandIn::Page(const Request& req) {
  std::lock_guard lock(mutex_);
  std::string key = req.path.substr(3);
  auto it = shares_.find(key);
  if (it == shares_.end()) return Response::Text(200, SharePage(SharePageKind::WrongLink), "text/html");
  const StandInNetdiskShare& share = it->second;
  auto unlocked = unlocked_.find(CookieValue(req, "BDCLND"));
  // A share without a code is open to everyone. Otherwise the cookie must be a stored randsk for
  // this same key, so unlocking one share does not open another.
  bool open = share.code.empty() || (unlocked != unlocked_.end() && unlocked->second == key);
  if (open) return Response::Text(200, SharePage(share.page), "text/html; charset=utf-8");
  if (share.surl.empty()) return Response::Text(200, SharePage(SharePageKind::AsksCode), "text/html");
  return Response::Redirect(server_.Url("/share/init?surl=" + share.surl));
}

Response NetdiskStandIn::Verify(const Request& req) {
  std::lock_guard lock(mutex_);
  std::string surl = req.QueryValue("surl").value_or("");
  for (auto& [key, share] : shares_) {
    // Shares without a surl are skipped, so a request that names none cannot match them. The first
    // share in key order with the right surl decides the answer.
    if (share.surl.empty() || share.surl != surl) continue;
    std::string vcode = FormValue(req.body, "vcode");
    std::string vcodeStr = FormValue(req.body, "vcode_str");
    // The id must be the latest one issued: after two captchas "vs-2" can pass and "vs-1" gets
    // -62. This is tested before the code, so a right code without the captcha is refused as well.
    bool captchaOk = vcodeStr == "vs-" + std::to_string(captchas_) && vcode == share.captchaCode;
    if (share.captcha && !captchaOk) return Json("{\"errno\":-62,\"err_msg\":\"\",\"request_id\":1}");
    if (FormValue(req.body, "pwd") != share.code)
      return Json("{\"errno\":" + std::to_string(share.wrongCodeErrno) + ",\"err_msg\":\"\"}");
    // Characters a cookie value carries that a careless client would mangle.
    lastRandsk_ = "rs%2B" + std::to_string(++randsks_) + "+/" + key;
    // Page compares the cookie undecoded, so the client must return these bytes unchanged.
    unlocked_[lastRandsk_] = key;
    return Json("{\"errno\":0,\"err_msg\":\"\",\"request_id\":7,\"randsk\":" + JsonQuote(lastRandsk_) + "}");
  }
  return Json("{\"errno\":-12,\"err_msg\":\"\"}");
}

Response NetdiskStandIn::Captcha(const Request&) {
  std::lock_guard lock(mutex_);
  std::string id = "vs-" + std::to_string(++captchas_);
  return Json("{\"errno\":0,\"vcode_str\":" + JsonQuote(id) + ",\"vcode_img\":" +
              JsonQuote(server_.Url("/genimage?" + id)) + "}");
}

}  // namespace peers
