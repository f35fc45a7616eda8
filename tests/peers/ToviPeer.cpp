/*
 * Plays the Tovi service from memory: Install registers the routes, and their handlers read and
 * change the same maps that the test-facing methods fill, all under one mutex. A login starts with
 * a pending destination, which either the web form or CompleteLogin ties to an account;
 * checkDestination then hands out a token of that account. Routes made with Authed take that token
 * as a bearer header, resolve it through Authorize and pass the account and parsed body to a small
 * function that builds the reply.
 */
#include "peers/ToviPeer.h"

#include "peers/PeerText.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <json/json.h>

namespace peers {

namespace {

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// Text that does not parse gives a null value. Looking up a member of it gives null again and
// asString gives "", so handlers treat a malformed body like one with no fields.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) return Json::Value();
  return v;
}

// Strips trailing slashes but keeps a lone one: "/a/b//" becomes "/a/b", "/" stays as it is, and
// an empty path becomes "/".
std::string Folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

// "/a/b/" gives "/a". Both "/a" and a name without a slash give "/", so the root is its own
// parent.
std::string FolderAbove(const std::string& path) {
  std::string p = Folder(path);
  auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::string p = Folder(path);
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole string is the name.
  return p.substr(p.rfind('/') + 1);
}

Json::Value FileObject(const ToviNode& n, int32_t user) {
  Json::Value o;
  o["identity"] = n.identity;
  o["hash"] = n.hash;
  o["user_identity"] = user;
  o["path"] = n.path;
  o["name"] = n.name;
  auto dot = n.name.rfind('.');
  // Only the part after the last dot counts: "a.tar.gz" gives "gz". Directories and names without
  // a dot give "".
  o["ext"] = n.directory || dot == std::string::npos ? "" : n.name.substr(dot + 1);
  o["size"] = Json::Int64(n.size);
  o["mime"] = n.directory ? "" : "application/octet-stream";
  o["deleted"] = false;
  // Taken from listedIn, not worked out from path, so a node passed to AddNode can be listed
  // somewhere its path does not suggest.
  o["parent"] = n.listedIn;
  o["type"] = n.directory ? 0 : 1;
  o["directory"] = n.directory;
  o["atime"] = Json::Int64(n.ctime);
  o["ctime"] = Json::Int64(n.ctime);
  o["mtime"] = Json::Int64(n.ctime);
  o["version"] = 1;
  o["locking"] = false;
  o["op"] = 0;
  o["preview"] = false;
  o["preview_type"] = 0;
  o["flag"] = 0;
  o["unique_identity"] = "u" + n.identity;
  o["share"] = false;
  o["download_address"] = "";
  o["unlockTime"] = 0;
  return o;
}

Json::Value TaskObject(const ToviTask& t, int32_t user) {
  Json::Value o;
  o["taskIdentity"] = t.identity;
  o["fileHash"] = t.hash;
  o["user_identity"] = user;
  o["accessPath"] = "/" + t.name;
  o["name"] = t.name;
  o["password"] = "";
  o["size"] = Json::Int64(t.size);
  o["fileMime"] = "application/octet-stream";
  o["type"] = 1;
  o["createTime"] = Json::Int64(t.createTime);
  o["progress"] = t.progress;
  o["status"] = t.status;
  o["op"] = 0;
  o["fileType"] = 0;
  o["kind"] = 0;
  o["saveIdentity"] = "s" + t.identity;
  o["textLink"] = t.textLink;
  // Multiplies before dividing, in 64 bits, so small sizes keep their progress: size 50 at 33
  // percent gives 1650 / 100 = 16.
  o["processedSize"] = Json::Int64(t.size * t.progress / 100);
  return o;
}

Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  // Starts as an object, so an empty member list is written as {} and not as null.
  Json::Value o(Json::objectValue);
  for (auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace

// The handlers registered here capture `this`, so the peer must stay alive for as long as the
// server can call them.
ToviPeer::ToviPeer(PeerServer& server) : server_(server) { Install(); }

void ToviPeer::AddAccount(int32_t identity, const std::string& name, const std::string& token, int64_t spaceUsed,
                          int vip, const std::string& phone) {
  std::lock_guard lock(mutex_);
  // Creates the account or updates it in place. A second call for the same identity keeps its
  // drive, tasks, password and earlier tokens, and adds one more token.
  Account& a = accounts_[identity];
  a.identity = identity;
  a.name = name;
  a.phone = phone;
  a.spaceUsed = spaceUsed;
  a.vip = vip;
  tokens_[token] = identity;
}

void ToviPeer::RenewOnNextReply(const std::string& token, const std::string& headerValue) {
  std::lock_guard lock(mutex_);
  renewals_[token] = headerValue;
  // The header value is sent as given, but the map needs the bare token: "Bearer abc" is stored as
  // "abc". The new token is accepted from this call on, before the header has gone out. If `token`
  // is unknown, no new token is added.
  std::string next = headerValue.starts_with("Bearer ") ? headerValue.substr(7) : headerValue;
  auto it = tokens_.find(token);
  if (it != tokens_.end()) tokens_[next] = it->second;
}

void ToviPeer::RevokeToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Other tokens of the same account keep working.
  tokens_.erase(token);
}

void ToviPeer::RefuseReplacedTokens(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseReplaced_ = refuse;
}

std::vector<std::string> ToviPeer::Destinations() const {
  std::lock_guard lock(mutex_);
  return destinationOrder_;
}

void ToviPeer::CompleteLogin(const std::string& destination, int32_t identity) {
  std::lock_guard lock(mutex_);
  // Works for a name that createDestination never issued too, though Destinations will not list
  // it. Identity 0 would leave the destination pending.
  destinations_[destination] = identity;
}

void ToviPeer::AddFolder(int32_t identity, const std::string& path) {
  ToviNode n;
  // Normalized first, so the parent and the name are derived from the same path that later lookups
  // compare against.
  n.path = Folder(path);
  n.listedIn = FolderAbove(n.path);
  n.name = NameOf(n.path);
  n.directory = true;
  AddNode(identity, std::move(n));
}

void ToviPeer::AddFile(int32_t identity, const std::string& path, const std::string& content, const std::string& hash) {
  ToviNode n;
  n.path = path;
  n.listedIn = FolderAbove(path);
  n.name = NameOf(path);
  n.size = static_cast<int64_t>(content.size());
  // The default hash depends only on the length, so 5 bytes give "h5" and two files of equal size
  // share it. Pass a hash where they must differ.
  n.hash = hash.empty() ? "h" + std::to_string(content.size()) : hash;
  n.content = std::make_shared<const std::string>(content);
  AddNode(identity, std::move(n));
}

void ToviPeer::AddNode(int32_t identity, ToviNode node) {
  std::lock_guard lock(mutex_);
  if (node.identity.empty()) node.identity = NextId("f");
  // Adding the counter gives nodes with generated ids rising times: the first id drawn is "f1",
  // with a ctime ending in 001. A ctime of 0 means "not set" and is replaced.
  if (node.ctime == 0) node.ctime = 1594688700000 + counter_;
  accounts_[identity].nodes.push_back(std::move(node));
}

std::vector<std::string> ToviPeer::Trashed(int32_t identity) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(identity);
  return it == accounts_.end() ? std::vector<std::string>{} : it->second.trashed;
}

void ToviPeer::SetQuota(int dailyQuota, int dailyUsed) {
  std::lock_guard lock(mutex_);
  dailyQuota_ = dailyQuota;
  dailyUsed_ = dailyUsed;
}

void ToviPeer::AddTask(int32_t identity, ToviTask task) {
  std::lock_guard lock(mutex_);
  if (task.identity.empty()) task.identity = NextId("t");
  accounts_[identity].tasks.push_back(std::move(task));
}

std::vector<ToviTask> ToviPeer::Tasks(int32_t identity) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(identity);
  return it == accounts_.end() ? std::vector<ToviTask>{} : it->second.tasks;
}

// The caller must hold mutex_. One counter serves all prefixes, so ids run like "f1", "t2",
// "dest-3" and a number is not reused.
std::string ToviPeer::NextId(const char* prefix) { return prefix + std::to_string(++counter_); }

// The caller must hold mutex_ for the call and for as long as it uses the returned pointer, which
// points into accounts_. Null means a missing, malformed or unknown bearer token.
ToviPeer::Account* ToviPeer::Authorize(const Request& req, std::optional<std::string>& renewal) {
  std::string auth = req.Header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ")) return nullptr;
  std::string token = auth.substr(7);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return nullptr;
  Account* account = &accounts_[it->second];
  if (auto r = renewals_.find(token); r != renewals_.end()) {
    renewal = r->second;
    // Erased once taken, so a renewal goes out with one reply only.
    renewals_.erase(r);
    // The replacement was already registered by RenewOnNextReply, so the client can carry on with
    // it. This erase invalidates `it`, which is why the account was looked up before.
    if (refuseReplaced_) tokens_.erase(token);
  }
  return account;
}

Response ToviPeer::Json(int status, const std::string& body, const std::optional<std::string>& renewal) const {
  Response r = Response::Text(status, body, "application/json; charset=utf-8");
  if (renewal) r.Header("Authorization", *renewal);
  r.Header("X-Request-Id", "stand-in");
  return r;
}

void ToviPeer::Authed(const char* method, const char* path,
                      std::function<std::string(Account&, const Json::Value&)> reply) {
  server_.Route(method, path, [this, reply](const Request& req) {
    // Held through Authorize and `reply`. The mutex is not recursive, so a reply function must not
    // lock it again or call a public method that does.
    std::lock_guard lock(mutex_);
    std::optional<std::string> renewal;
    Account* a = Authorize(req, renewal);
    if (!a) return Json(401, R"({"code":"unauthorized"})", std::nullopt);
    return Json(200, reply(*a, Parse(req.body)), renewal);
  });
}

void ToviPeer::SetPassword(int32_t identity, const std::string& password) {
  std::lock_guard lock(mutex_);
  accounts_[identity].password = password;
}

namespace {

// Quotes are escaped as well because the login page puts the destination inside a double-quoted
// attribute.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormValue(const std::string& body, const std::string& key) {
  size_t at = 0;
  // The last pair has no '&' after it, so `end` becomes the body size and the next `at` passes it,
  // ending the loop. For "account=ann&password=x" the first pair ends at 11 and the second starts
  // at 12. The first matching key wins, and keys are compared undecoded.
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(at, end - at);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) {
      std::string v = pair.substr(eq + 1);
      return PercentDecode(v);
    }
    at = end + 1;
  }
  return "";
}

Response Page(const std::string& body, const std::string& cookie = "") {
  Response r = Response::Text(200,
                              "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tovi 登录</title></head>"
                              "<body style=\"font-family:sans-serif\">" + body + "</body></html>",
                              "text/html; charset=utf-8");
  if (!cookie.empty()) r.Header("Set-Cookie", cookie);
  return r;
}

}  // namespace

void ToviPeer::Install() {
  server_.Route("GET", "/login", [this](const Request& req) {
    std::lock_guard lock(mutex_);
    std::string destination = PercentDecode(req.QueryValue("destination").value_or(""));
    std::string cookie = req.Header("Cookie").value_or("");
    if (auto at = cookie.find("tovi_session="); at != std::string::npos) {
      // 13 is the length of "tovi_session=". atoi stops at the first non-digit, so cookies after
      // this one do no harm.
      int32_t id = std::atoi(cookie.c_str() + at + 13);
      if (auto a = accounts_.find(id); a != accounts_.end())
        return Page("<p id=\"state\">已登录：" + HtmlEscape(a->second.name) + "</p>");
    }
    return Page("<h2>登录你的Tovi账号</h2><form id=\"login\" method=\"post\" action=\"/login\">"
                "<input type=\"hidden\" name=\"destination\" value=\"" + HtmlEscape(destination) + "\">"
                "<p>账号 <input id=\"account\" name=\"account\" autofocus></p>"
                "<p>密码 <input id=\"password\" name=\"password\" type=\"password\"></p>"
                "<p><button id=\"send\" type=\"submit\">登录</button></p></form>");
  });

  server_.Route("POST", "/login", [this](const Request& req) {
    std::lock_guard lock(mutex_);
    std::string destination = FormValue(req.body, "destination");
    std::string account = FormValue(req.body, "account");
    std::string password = FormValue(req.body, "password");
    for (auto& [id, a] : accounts_) {
      // An account without a password never matches, not even with an empty field, so SetPassword
      // must come before a web login.
      if (a.name != account || a.password.empty() || a.password != password) continue;
      // An unknown destination is ignored; the login itself still succeeds and sets the cookie.
      if (auto d = destinations_.find(destination); d != destinations_.end()) d->second = id;
      return Page("<p id=\"state\">登录成功</p>", "tovi_session=" + std::to_string(id) + "; Path=/; Secure");
    }
    return Page("<p id=\"state\">账号或密码错误</p>");
  });

  server_.Route("POST", "/v3/user/createDestination", [this](const Request&) {
    std::lock_guard lock(mutex_);
    std::string d = NextId("dest-");
    // 0 marks the destination as pending, so an account that logs in this way needs a nonzero
    // identity.
    destinations_[d] = 0;
    destinationOrder_.push_back(d);
    return Json(200, Write(Object({{"destination", d}})), std::nullopt);
  });

  server_.Route("POST", "/v3/user/checkDestination", [this](const Request& req) {
    std::lock_guard lock(mutex_);
    // The answers are 102 for an unknown destination, 101 while pending and 100 once tied to an
    // account.
    auto it = destinations_.find(Parse(req.body)["destination"].asString());
    if (it == destinations_.end()) return Json(200, R"({"status":102})", std::nullopt);
    if (it->second == 0) return Json(200, R"({"status":101})", std::nullopt);
    // tokens_ is sorted by token text, so an account with several tokens gets the first in that
    // order. One with no token gets status 100 without a token field.
    for (auto& [token, id] : tokens_)
      if (id == it->second) return Json(200, Write(Object({{"status", 100}, {"token", token}})), std::nullopt);
    return Json(200, R"({"status":100})", std::nullopt);
  });

  Authed("GET", "/v3/user/info", [](Account& a, const Json::Value&) -> std::string {
    Json::Value o = Object({{"identity", a.identity}, {"name", a.name}, {"spaceUsed", Json::Int64(a.spaceUsed)},
                            {"vip", a.vip}, {"email", ""}});
    if (!a.phone.empty()) o["phone"] = a.phone;
    return Write(o);
  });

  Authed("POST", "/v3/offline/quota", [this](Account&, const Json::Value&) -> std::string {
    // SetQuota may put the use above the quota: 5 and 7 give 0 here, not -2.
    int available = std::max(0, dailyQuota_ - dailyUsed_);
    return Write(Object({{"available", available}, {"dailyQuota", dailyQuota_}, {"dailyUsed", dailyUsed_}}));
  });

  Authed("POST", "/v3/files/list", [](Account& a, const Json::Value& body) -> std::string {
    std::string path = body["parentPath"].asString();
    Json::Value reply(Json::objectValue);
    Json::Value list(Json::arrayValue);
    // If several nodes have this path, the last one added is reported as the parent.
    const ToviNode* self = nullptr;
    for (const ToviNode& n : a.nodes)
      if (n.path == path) self = &n;
    // The root needs no node of its own: "/" or an empty path gets a made-up one. An unknown path
    // gives an empty dataList and no "parent", while the path of a file gives that file as parent
    // and an empty list.
    if (self || Folder(path) == "/") {
      ToviNode root;
      root.path = "/";
      root.directory = true;
      reply["parent"] = FileObject(self ? *self : root, a.identity);
      if (!self || self->directory)
        for (const ToviNode& n : a.nodes)
          if (n.listedIn == Folder(path)) list.append(FileObject(n, a.identity));
    }
    reply["dataList"] = list;
    return Write(reply);
  });

  Authed("POST", "/v3/file/download", [this](Account& a, const Json::Value& body) -> std::string {
    std::string path = body["path"].asString();
    for (const ToviNode& n : a.nodes)
      if (n.path == path && !n.directory)
        return Write(Object(
            {{"identity", n.identity}, {"path", n.path}, {"downloadAddress", server_.Url("/dl/" + n.identity)}}));
    // A missing path or a directory still gets status 200, with the fields left empty.
    return R"({"identity":"","path":"","downloadAddress":""})";
  });

  // Finds the file by identity across the accounts, so it needs neither a token nor an Account and
  // takes the lock itself.
  server_.RoutePrefix("GET", "/dl/", [this](const Request& req) {
    std::shared_ptr<const std::string> content;
    {
      // Held only for the lookup, so building the file reply does not block the other routes. The
      // shared_ptr keeps the bytes alive even if the node is trashed meanwhile.
      std::lock_guard lock(mutex_);
      for (auto& [id, a] : accounts_)
        for (const ToviNode& n : a.nodes)
          if (req.path == "/dl/" + n.identity) content = n.content;
    }
    return content ? ServeBytes(req, content) : Response::Text(404, "gone");
  });

  Authed("POST", "/v3/file/trash", [](Account& a, const Json::Value& body) -> std::string {
    int count = 0;
    for (const Json::Value& p : body["sourcePath"]) {
      // Matches the exact path only. Nodes sharing a path go together and count once, and a path
      // repeated in the request finds nothing the second time.
      auto gone = std::remove_if(a.nodes.begin(), a.nodes.end(),
                                 [&](const ToviNode& n) { return n.path == p.asString(); });
      if (gone != a.nodes.end()) {
        ++count;
        a.trashed.push_back(p.asString());
      }
      a.nodes.erase(gone, a.nodes.end());
    }
    return Write(Object({{"successCount", count}}));
  });

  Authed("POST", "/v3/offline/parse", [](Account&, const Json::Value& body) -> std::string {
    std::string link = body["textLink"].asString();
    if (!link.starts_with("magnet:") && !link.starts_with("ed2k://"))
      return R"({"code":"link not understood"})";
    // Built from the link's length, so "magnet:?xt=1" gives "hash-12" and links of equal length
    // share a hash. The "hash-" prefix is what the add route checks for.
    std::string hash = "hash-" + std::to_string(link.size());
    return Write(Object({{"info", Object({{"name", "file of " + hash}})}, {"hash", hash}}));
  });

  Authed("POST", "/v3/offline/add", [this](Account& a, const Json::Value& body) -> std::string {
    int count = 0;
    for (const Json::Value& t : body["task"]) {
      std::string hash = t["hash"].asString();
      // Skipped entries use no quota. With the default quota of 5 and 2 used, four valid tasks
      // give three additions and a successCount of 3.
      if (dailyUsed_ >= dailyQuota_ || !hash.starts_with("hash-")) continue;
      ++dailyUsed_;
      ++count;
      ToviTask task;
      task.identity = NextId("t");
      task.hash = hash;
      // The same name the parse route reports for this hash, so the two must change together.
      task.name = "file of " + hash;
      a.tasks.push_back(task);
    }
    return Write(Object({{"successCount", count}}));
  });

  Authed("POST", "/v3/offline/delete", [](Account& a, const Json::Value& body) -> std::string {
    int count = 0;
    for (const Json::Value& id : body["taskIdentity"]) {
      auto gone = std::remove_if(a.tasks.begin(), a.tasks.end(),
                                 [&](const ToviTask& t) { return t.identity == id.asString(); });
      // Counted before the erase, which invalidates `gone`. Deleting a task does not give its
      // quota back.
      count += static_cast<int>(a.tasks.end() - gone);
      a.tasks.erase(gone, a.tasks.end());
    }
    return Write(Object({{"successCount", count}}));
  });

  Authed("POST", "/v3/offline/list", [](Account& a, const Json::Value&) -> std::string {
    Json::Value list(Json::arrayValue);
    for (const ToviTask& t : a.tasks) list.append(TaskObject(t, a.identity));
    // The whole list goes out in one reply, in the order the tasks were added, so total equals its
    // length.
    return Write(Object({{"dataList", list}, {"total", list.size()}}));
  });
}

}  // namespace peers
