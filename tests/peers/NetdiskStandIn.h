// The stand-in netdisk share pages: "/s/<key>" share pages in the variants the client tells
// apart, the extraction-code prompt reached by a redirect to "/share/init?surl=<id>", the code
// check "/share/verify" (errno 0 with a fresh "randsk", -62 for a captcha, another errno for a
// wrong code) and "/api/getcaptcha".
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "peers/PeerServer.h"

namespace peers {

// Page texts the client tells apart.
enum class SharePageKind {
  Open,          // carries both yunData markers
  OneMarker,     // only one of them
  AsksCode,      // "请输入提取码"
  AsksCodeAndExpired,
  Expired,
  Cancelled,
  Infringing,
  Deleted,
  WrongLink,
  NotFoundTitle,
  Error404Body,
  Invitation,
};
std::string SharePage(SharePageKind kind);

struct StandInNetdiskShare {
  std::string code;        // extraction code; "" = an open share
  std::string surl;        // short id the code prompt's address names ("" = none given)
  SharePageKind page = SharePageKind::Open;  // what the share page shows once unlocked
  bool captcha = false;    // the code check wants a captcha first
  std::string captchaCode = "ab12";
  int wrongCodeErrno = -9;
};

class NetdiskStandIn {
 public:
  NetdiskStandIn();

  PeerServer& server() { return server_; }
  // The ShareHost setting line.
  std::string SettingsLines() const { return "ShareHost=" + server_.HostPort() + "\n"; }
  std::string ShareLink(const std::string& key) const { return server_.Url("/s/" + key); }

  void AddShare(const std::string& key, StandInNetdiskShare share);
  // The cookie value of the latest successful code check ("" before).
  std::string LastRandsk() const;
  // Every captcha id handed out so far.
  int CaptchasIssued() const;

 private:
  Response Page(const Request& req);
  Response Verify(const Request& req);
  Response Captcha(const Request& req);

  PeerServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, StandInNetdiskShare> shares_;  // by key
  std::map<std::string, std::string> unlocked_;         // randsk -> key
  std::string lastRandsk_;
  int captchas_ = 0;
  int randsks_ = 0;
};

}  // namespace peers
