// A stand-in Tovi v3 service on a PeerServer: web-login destinations that a test completes,
// accounts with bearer tokens (renewed through the "Authorization" reply header when a test
// asks), a drive per account, trash, offline tasks with a daily quota, and download addresses
// served by the same server under "/dl/".
//
// All members may be called from any thread; the routes run on the server's threads. Tests
// can replace any route afterwards with PeerServer::Route (later routes win).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/PeerServer.h"

namespace Json {
class Value;
}

namespace peers {

struct ToviNode {
  std::string listedIn;  // the folder whose listing shows it ("/" for the root)
  std::string path;      // its own path, as the listing gives it
  std::string name;
  bool directory = false;
  std::string identity;
  std::string hash;
  int64_t size = 0;
  int64_t ctime = 0;  // ms since 1970
  std::shared_ptr<const std::string> content;  // what "/dl/<identity>" serves
};

struct ToviTask {
  std::string identity;
  std::string hash;
  std::string name;
  std::string textLink;
  int64_t size = 0;
  int progress = 0;
  int status = 0;
  int64_t createTime = 0;
};

class ToviPeer {
 public:
  explicit ToviPeer(PeerServer& server);

  // Accounts. `phone` goes into the user-info reply when not empty.
  void AddAccount(int32_t identity, const std::string& name, const std::string& token, int64_t spaceUsed = 1536,
                  int vip = 0, const std::string& phone = "");
  // The next authenticated reply to `token` carries "Authorization: <value>"; from then on the
  // renewed token (value less "Bearer ") is accepted too.
  void RenewOnNextReply(const std::string& token, const std::string& headerValue);
  void RevokeToken(const std::string& token);
  // While on, a token stops working once a reply has handed out its replacement.
  void RefuseReplacedTokens(bool refuse);

  // Login: the destinations created so far; CompleteLogin ties one to an account.
  std::vector<std::string> Destinations() const;
  void CompleteLogin(const std::string& destination, int32_t identity);
  // The web login page "/login?destination=..." (served on the same server): an HTML form with
  // the fields "account" and "password"; a right pair completes the destination and sets a
  // session cookie, with which the page then shows "已登录：<name>".
  void SetPassword(int32_t identity, const std::string& password);

  // Drive of an account. Folders and files are listed in the folder above their path.
  void AddFolder(int32_t identity, const std::string& path);
  void AddFile(int32_t identity, const std::string& path, const std::string& content, const std::string& hash = "");
  // Any entry, e.g. one whose path names a folder above it (a cycle).
  void AddNode(int32_t identity, ToviNode node);
  std::vector<std::string> Trashed(int32_t identity) const;

  // Offline tasks: the daily quota, tasks of an account, links the service understands
  // ("magnet:" and "ed2k://").
  void SetQuota(int dailyQuota, int dailyUsed);
  void AddTask(int32_t identity, ToviTask task);
  std::vector<ToviTask> Tasks(int32_t identity) const;

 private:
  struct Account {
    int32_t identity = 0;
    std::string name;
    std::string phone;
    std::string password;
    int64_t spaceUsed = 0;
    int vip = 0;
    std::vector<ToviNode> nodes;
    std::vector<std::string> trashed;
    std::vector<ToviTask> tasks;
  };

  void Install();
  // A route that needs a valid bearer token; `reply` makes the JSON body of the 200 answer.
  void Authed(const char* method, const char* path,
              std::function<std::string(Account&, const ::Json::Value&)> reply);
  // The account of the request's bearer token, with the reply's renewal header (if any).
  Account* Authorize(const Request& req, std::optional<std::string>& renewal);
  Response Json(int status, const std::string& body, const std::optional<std::string>& renewal) const;
  std::string NextId(const char* prefix);

  PeerServer& server_;
  mutable std::mutex mutex_;
  std::map<int32_t, Account> accounts_;
  std::map<std::string, int32_t> tokens_;
  std::map<std::string, std::string> renewals_;  // token -> header value for its next reply
  std::map<std::string, int32_t> destinations_;  // 0 while pending
  std::vector<std::string> destinationOrder_;
  bool refuseReplaced_ = false;
  int dailyQuota_ = 5;
  int dailyUsed_ = 2;
  int counter_ = 0;
};

}  // namespace peers
