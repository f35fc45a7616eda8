// The stand-in link server: its two configuration documents and the "api/" endpoints of the
// share-link, search, version and notice calls, answering in the zipped, XOR-ed envelope.
//
// It keeps a share cache like the real one: a share that is "notfound" becomes "cache" once
// postlinksekey handed its cookie over. Everything a handler reads is guarded; script it from
// the test thread at any time. Endpoints it does not know can be added on server().
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "peers/PeerServer.h"

namespace peers {

struct StandInShare {
  std::string bdlink;  // what addnewlink returns and every later call names the share by
  std::string surl;
  std::string pwd;
  std::string bdclnd;                     // the cookie value addnewlink hands out
  std::string fileliststate = "notfound"; // "notfound", "cache" or anything else
  std::string link;                       // data.link of getlinkdirfilelist
  std::string filelistJson = "[]";        // data.filelist, spliced in verbatim (may be hostile)
};

struct StandInUpdate {
  std::string newver = "v1.2.16";
  std::string github = "https://example.invalid/varnel";
  std::string fuwu = "服务正常";
  std::string xianzhi = "每天限流量 20G";
};

class LinkServerStandIn {
 public:
  explicit LinkServerStandIn(uint8_t envelopeKey);

  PeerServer& server() { return server_; }
  // The link server's base address, as the configuration documents carry it.
  std::string BaseAddress() const { return server_.Url("/"); }
  // ConfigUrl1/ConfigUrl2 lines for settings.ini.
  std::string SettingsLines() const;
  // The document text that names `address`: "...SIP=" + base64url + "=END...".
  static std::string ConfigDocument(const std::string& address, bool withEnd = true);

  // A configuration document's answer (1 = "/config", 2 = "/tovi/config"); both name
  // BaseAddress() with 200 at first.
  void SetConfig(int which, int status, std::string body);

  // Addnewlink looks the posted link text (converted from GBK to UTF-8) up here.
  void AddShare(const std::string& linkText, StandInShare share);
  // What postlinksekey last received for `bdlink` (decoded): "pwd" and "sekey"; cache state.
  std::string ReceivedSekey(const std::string& bdlink) const;
  std::string ShareState(const std::string& bdlink) const;

  void SetUpdate(StandInUpdate update);
  void SetUpdateFails(bool fails);
  // The traffic limit: while on, liuliangxianzhi names `noticePage` and getdownfilelist answers
  // "流量限制请明天再试"; while off, liuliangxianzhi answers "fail".
  void SetTrafficLimit(bool on, std::string noticePage = "");
  // Search rows by keyword (decoded UTF-8): `dataJson` is spliced in verbatim as "data".
  void SetSearch(const std::string& keyword, std::string dataJson);

  // Answers every request to `path` ("/api/...") with `reply` instead of the stand-in's own
  // answer, until cleared with nullopt.
  void SetReply(const std::string& path, std::optional<Response> reply);

  // Envelope replies.
  Response Ok(const std::string& dataJson) const;
  Response Fail(const std::string& message) const;

 private:
  struct Entry {
    StandInShare share;
    std::string lastPwd, lastSekey;
  };
  // Routes `path` to `handler` unless SetReply replaced its answer.
  void Api(const std::string& method, const std::string& path, std::function<Response(const Request&)> handler);
  Response AddNewLink(const Request& req);
  Response PostLinkSekey(const Request& req);
  Response GetLinkDirFileList(const Request& req);
  Entry* FindByBdlink(const std::string& bdlink);
  const Entry* FindByBdlink(const std::string& bdlink) const;

  const uint8_t key_;
  PeerServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> shares_;  // by link text
  std::map<int, Response> configs_;
  StandInUpdate update_;
  bool updateFails_ = false;
  bool trafficLimit_ = false;
  std::string noticePage_;
  std::map<std::string, std::string> searches_;
  std::map<std::string, Response> replies_;
};

// The decoded value of an encoded query parameter ("" when absent).
std::string DecodedQueryValue(const Request& req, const std::string& key);

}  // namespace peers
