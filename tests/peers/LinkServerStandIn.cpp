/*
 * Answers the link server's calls from maps and flags that the test thread fills in, with mutex_
 * guarding them on both sides. The constructor routes the two configuration documents directly and
 * the other endpoints through Api, which lets a scripted reply go first. A share is found by its
 * link text in addnewlink and by its bdlink afterwards; postlinksekey must come before
 * getlinkdirfilelist if the share starts as "notfound". Ok and Fail wrap the results in the
 * envelope.
 */
#include "peers/LinkServerStandIn.h"

#include "peers/PeerText.h"
#include "peers/TestCerts.h"
#include "peers/Zip.h"

namespace peers {

std::string DecodedQueryValue(const Request& req, const std::string& key) {
  return B64UrlDecode(req.QueryValue(key).value_or(""));
}

LinkServerStandIn::LinkServerStandIn(uint8_t envelopeKey) : key_(envelopeKey) {
  // server_ is built before this body runs, so its address can already go into the documents.
  configs_[1] = Response::Text(200, ConfigDocument(BaseAddress()));
  configs_[2] = Response::Text(200, ConfigDocument(BaseAddress()));
  for (int which : {1, 2}) {
    // The loop variable is captured by value, because requests come long after the loop has ended.
    server_.Route("GET", which == 1 ? "/config" : "/tovi/config", [this, which](const Request&) {
      std::lock_guard lock(mutex_);
      return configs_[which];
    });
  }
  Api("POST", "/api/addnewlink", [this](const Request& req) { return AddNewLink(req); });
  Api("GET", "/api/postlinksekey", [this](const Request& req) { return PostLinkSekey(req); });
  Api("GET", "/api/getlinkdirfilelist", [this](const Request& req) { return GetLinkDirFileList(req); });
  Api("GET", "/api/update", [this](const Request&) {
    std::lock_guard lock(mutex_);
    if (updateFails_) return Fail("版本检查失败");
    return Ok("{\"newver\":" + JsonQuote(update_.newver) + ",\"github\":" + JsonQuote(update_.github) +
              ",\"fuwu\":" + JsonQuote(update_.fuwu) + ",\"xianzhi\":" + JsonQuote(update_.xianzhi) + "}");
  });
  Api("GET", "/api/liuliangxianzhi", [this](const Request&) {
    std::lock_guard lock(mutex_);
    return trafficLimit_ ? Ok(JsonQuote(noticePage_)) : Fail("没有限制");
  });
  Api("GET", "/api/getdownfilelist", [this](const Request&) {
    std::lock_guard lock(mutex_);
    // This endpoint fails either way; only the message tells the traffic limit from a missing
    // file.
    return trafficLimit_ ? Fail("流量限制请明天再试") : Fail("没有这个文件");
  });
  Api("GET", "/api/submitesearch", [this](const Request& req) {
    std::lock_guard lock(mutex_);
    auto it = searches_.find(DecodedQueryValue(req, "key"));
    // An unknown keyword is a success with an empty list, not a failure.
    return Ok(it == searches_.end() ? "[]" : it->second);
  });
}

void LinkServerStandIn::Api(const std::string& method, const std::string& path,
                            std::function<Response(const Request&)> handler) {
  server_.Route(method, path, [this, path, handler = std::move(handler)](const Request& req) {
    {
      // Held only for the lookup: the handlers lock mutex_ themselves, and a std::mutex locked
      // twice by one thread would deadlock. Looking up per request lets SetReply take effect on a
      // running server.
      std::lock_guard lock(mutex_);
      auto it = replies_.find(path);
      // A scripted reply goes out as it is, without an envelope, so a test can send malformed
      // bytes or another status. The key is the path alone, whatever the method.
      if (it != replies_.end()) return it->second;
    }
    return handler(req);
  });
}

void LinkServerStandIn::SetReply(const std::string& path, std::optional<Response> reply) {
  std::lock_guard lock(mutex_);
  if (reply)
    replies_[path] = std::move(*reply);
  else
    replies_.erase(path);
}

std::string LinkServerStandIn::SettingsLines() const {
  return "ConfigUrl1=" + server_.Url("/config") + "\nConfigUrl2=" + server_.Url("/tovi/config") + "\n";
}

std::string LinkServerStandIn::ConfigDocument(const std::string& address, bool withEnd) {
  // Without the end the text stops right after the encoded address, with no "=END" to close it.
  return "# varnel\nupdated=2020-07-14\nSIP=" + B64UrlEncode(address) + (withEnd ? "=END\nnotice=none\n" : "");
}

void LinkServerStandIn::SetConfig(int which, int status, std::string body) {
  std::lock_guard lock(mutex_);
  configs_[which] = Response::Text(status, std::move(body));
}

void LinkServerStandIn::AddShare(const std::string& linkText, StandInShare share) {
  std::lock_guard lock(mutex_);
  // Adding the same link text again replaces the whole entry, so the received pwd and sekey and
  // the cache state start afresh.
  shares_[linkText] = Entry{std::move(share), "", ""};
}

std::string LinkServerStandIn::ReceivedSekey(const std::string& bdlink) const {
  std::lock_guard lock(mutex_);
  const Entry* e = FindByBdlink(bdlink);
  // An unknown bdlink gives "", while a known share that has received nothing yet gives "pwd=
  // sekey=".
  return e ? "pwd=" + e->lastPwd + " sekey=" + e->lastSekey : "";
}

std::string LinkServerStandIn::ShareState(const std::string& bdlink) const {
  std::lock_guard lock(mutex_);
  const Entry* e = FindByBdlink(bdlink);
  return e ? e->share.fileliststate : "";
}

void LinkServerStandIn::SetUpdate(StandInUpdate update) {
  std::lock_guard lock(mutex_);
  update_ = std::move(update);
}

void LinkServerStandIn::SetUpdateFails(bool fails) {
  std::lock_guard lock(mutex_);
  updateFails_ = fails;
}

void LinkServerStandIn::SetTrafficLimit(bool on, std::string noticePage) {
  std::lock_guard lock(mutex_);
  trafficLimit_ = on;
  noticePage_ = std::move(noticePage);
}

void LinkServerStandIn::SetSearch(const std::string& keyword, std::string dataJson) {
  std::lock_guard lock(mutex_);
  searches_[keyword] = std::move(dataJson);
}

Response LinkServerStandIn::Ok(const std::string& dataJson) const {
  // dataJson must already be JSON, as it is spliced in unquoted. No lock is taken here, because
  // handlers call this while holding mutex_.
  return Response::Text(200, Envelope("{\"state\":\"success\",\"message\":\"\",\"data\":" + dataJson + "}", key_),
                        "application/octet-stream");
}

Response LinkServerStandIn::Fail(const std::string& message) const {
  // A failure is still HTTP 200; the client learns of it only from the state inside the envelope.
  return Response::Text(200, Envelope("{\"state\":\"fail\",\"message\":" + JsonQuote(message) + ",\"data\":null}", key_),
                        "application/octet-stream");
}

// The caller must hold mutex_ for as long as it uses the pointer. The map is keyed by link text,
// so this walks it; if two shares have the same bdlink, the first in link text order is found.
LinkServerStandIn::Entry* LinkServerStandIn::FindByBdlink(const std::string& bdlink) {
  for (auto& [text, entry] : shares_)
    if (entry.share.bdlink == bdlink) return &entry;
  return nullptr;
}

const LinkServerStandIn::Entry* LinkServerStandIn::FindByBdlink(const std::string& bdlink) const {
  // The search changes nothing, so casting const away here only saves a second copy of the loop.
  return const_cast<LinkServerStandIn*>(this)->FindByBdlink(bdlink);
}

Response LinkServerStandIn::AddNewLink(const Request& req) {
  std::lock_guard lock(mutex_);
  // The body arrives as GBK bytes and the shares are keyed in UTF-8, so a lookup without the
  // conversion would miss any link with Chinese text.
  auto it = shares_.find(ConvertText(req.body, "GBK", "UTF-8"));
  if (it == shares_.end()) return Fail("链接格式不正确");
  const StandInShare& s = it->second.share;
  return Ok("{\"bdlink\":" + JsonQuote(s.bdlink) + ",\"surl\":" + JsonQuote(s.surl) + ",\"pwd\":" + JsonQuote(s.pwd) +
            ",\"bdclnd\":" + JsonQuote(s.bdclnd) + ",\"fileliststate\":" + JsonQuote(s.fileliststate) + "}");
}

Response LinkServerStandIn::PostLinkSekey(const Request& req) {
  std::lock_guard lock(mutex_);
  Entry* e = FindByBdlink(DecodedQueryValue(req, "bdlink"));
  if (!e) return Fail("没有这个分享");
  // The values are recorded for ReceivedSekey and not compared with the share's own pwd or bdclnd.
  e->lastPwd = DecodedQueryValue(req, "pwd");
  e->lastSekey = DecodedQueryValue(req, "sekey");
  // Only "notfound" moves on to "cache". A share scripted with another state keeps it, and
  // getlinkdirfilelist goes on refusing it.
  if (e->share.fileliststate == "notfound") e->share.fileliststate = "cache";
  return Ok("null");
}

Response LinkServerStandIn::GetLinkDirFileList(const Request& req) {
  std::lock_guard lock(mutex_);
  Entry* e = FindByBdlink(DecodedQueryValue(req, "bdlink"));
  // An unknown share and one that is not cached get the same answer.
  if (!e || e->share.fileliststate != "cache") return Fail("请先提交分享链接");
  // The link is quoted but the file list is not, so a test can pass broken or hostile JSON to the
  // client.
  return Ok("{\"link\":" + JsonQuote(e->share.link) + ",\"filelist\":" + e->share.filelistJson + "}");
}

}  // namespace peers
