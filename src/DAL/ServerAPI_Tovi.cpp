/*
 * Sends requests to the Tovi API and turns the JSON replies into texts, counts and file entries. A
 * method builds its body with the tovi helpers, Call sends it and parses the reply, and Reading
 * runs the method's lambda on the result, turning exceptions into that method's failure value.
 * Authenticated calls share one TokenChain: Call looks up the newest token before sending and
 * records a renewal from the reply header. The chain's lock also covers the queueing of token
 * updates and account saves, which keeps the database writes in step with the chain.
 */
#include "DAL/ServerAPI_Tovi.h"

#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <json/value.h>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "DAL/ToviProtocol.h"
#include "Utils/DbTasks.h"
#include "Utils/JsonHelper.h"
#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"

namespace {

const std::wstring kError = L"error";

enum class Auth { None, Token };

// Tokens the service has replaced (old -> new), in memory only. A reply may renew the token
// that a later request of the same job, or another job of the account, is about to send, or
// that an account record still holds: each of them takes the newest one from here.
class TokenChain {
 public:
  // Public because Authorization and SaveUser hold it across both the chain access and the
  // queueing of a database task. The methods below do not lock by themselves.
  std::mutex lock;

  // Call with `lock` held.
  void Note(const std::wstring& old, const std::wstring& next) {
    // An entry from a token to itself would make Newest circle until its step limit.
    if (old.empty() || next.empty() || old == next) return;
    // This keeps the map free of cycles: with A -> B stored, noting B -> A first removes A's entry
    // and leaves only B -> A, so both resolve to A.
    next_.erase(next);  // `next` is current now, also when the service goes back to it
    next_[old] = next;
    order_.push_back(old);
    // Bounds the memory by dropping from the front. That key may already have been erased above,
    // in which case the erase does nothing.
    while (order_.size() > kKept) {
      next_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Follows the replacements one by one: with A -> B and B -> C stored, A gives C. A token without
  // an entry comes back as it is, which also covers the empty token.
  std::wstring Newest(std::wstring token) const {
    for (int step = 0; step < kMaxSteps; ++step) {
      auto it = next_.find(token);
      if (it == next_.end()) break;
      token = it->second;
    }
    return token;
  }

 private:
  static constexpr size_t kKept = 1024;
  static constexpr int kMaxSteps = 64;
  std::unordered_map<std::wstring, std::wstring> next_;
  std::deque<std::wstring> order_;
};

TokenChain& Tokens() {
  // The first caller constructs it, and C++ makes that initialisation thread-safe. It is never
  // deleted, so the lock and the maps stay valid during static destruction.
  static TokenChain* const chain = new TokenChain();  // jobs may still run at exit
  return *chain;
}

// One request of the common form: HTTPS to the API host, the header block of `token`, GET for
// a null body, else POST. On an OK reply an authenticated call renews the token (into
// `renewed` when given) before the body is looked at. True when the reply is OK and its body
// parsed; `root` then holds it. Logs the endpoint and status only.
bool Call(const char* endpoint, const std::string* body, const std::wstring& token, Auth auth, Json::Value& root,
          std::wstring* renewed = nullptr, std::string* replyBody = nullptr) {
  std::wstring url = Utf8ToWide("https://" + GetSettings().ToviApiHost + "/" + endpoint);
  // Looked up once and used for both the header and Authorization, so a renewal is recorded
  // against the token really sent. If the caller passes A, the newest is B and the reply brings C,
  // then B -> C is stored and A still leads to C.
  const std::wstring current = auth == Auth::Token ? ServerAPI_Tovi::NewestToken(token) : token;
  std::wstring header = ServerAPI_Tovi::GetHeader(current);
  HttpResponse resp;
  if (body)
    HttpHelper::PostRetry(resp, *body, true, true, url, header);
  else
    HttpHelper::GetRetry(resp, true, true, url, header);
  if (!resp.IsOK()) {
    VLOG("tovi %s status_code=%s", endpoint, resp.status_code.c_str());
    return false;
  }
  if (auth == Auth::Token) {
    std::wstring next = ServerAPI_Tovi::Authorization(resp.header, current);
    // Without a renewal this is the token just sent, which may already be newer than the one the
    // caller passed.
    if (renewed) *renewed = std::move(next);
  }
  if (JsonHelper::GetJson(resp.backdata, root) != L"success") {
    VLOG("tovi %s unreadable reply, %zu bytes", endpoint, resp.backdata.size());
    return false;
  }
  if (replyBody) *replyBody = std::move(resp.backdata);
  return true;
}

bool Post(const char* endpoint, const std::string& body, const std::wstring& token, Auth auth, Json::Value& root) {
  return Call(endpoint, &body, token, auth, root);
}

// Runs a reading step on a parsed reply; a member of the wrong kind gives `failure`.
template <typename R, typename F>
R Reading(const char* endpoint, R failure, F&& read) {
  // jsoncpp throws when a value does not convert. The lambda may have written part of its output
  // by then, so callers that fill records let it work on copies.
  try {
    return read();
  } catch (const std::exception& e) {
    VLOG("tovi %s reply of an unexpected shape: %s", endpoint, e.what());
    return failure;
  }
}

// "successCount" of an OK reply, else 0.
int32_t SuccessCount(const char* endpoint, const std::string& body, const std::wstring& token) {
  Json::Value root;
  if (!Post(endpoint, body, token, Auth::Token, root)) return 0;
  return Reading(endpoint, 0, [&] { return tovi::HasMember(root, "successCount") ? root["successCount"].asInt() : 0; });
}

}  // namespace

std::wstring ServerAPI_Tovi::GetHeader(const std::wstring& token) { return tovi::HeaderBlock(token); }

std::wstring ServerAPI_Tovi::Authorization(const std::string& header, const std::wstring& token) {
  std::optional<std::wstring> next = tovi::RenewedToken(header);
  // A reply without a renewed token leaves the chain and the database alone.
  if (!next) return token;
  TokenChain& chain = Tokens();
  // Noted and queued together, so an account save queued meanwhile comes either after the
  // update or with the new token.
  std::lock_guard hold(chain.lock);
  // Noted before queueing, so that later requests use the new token even when the task cannot be
  // queued.
  chain.Note(token, *next);
  try {
    UpdateToviTokenTask(token, *next);
  } catch (const std::exception& e) {
    // The database pool has stopped (program exit): the renewal is lost, the call goes on.
    VLOG("tovi token update not queued: %s", e.what());
  }
  return *next;
}

std::wstring ServerAPI_Tovi::NewestToken(const std::wstring& token) {
  TokenChain& chain = Tokens();
  std::lock_guard hold(chain.lock);
  return chain.Newest(token);
}

bool ServerAPI_Tovi::SaveUser(ToviUserItem user) {
  TokenChain& chain = Tokens();
  std::lock_guard hold(chain.lock);
  // `user` is a by-value copy, so the caller's own record keeps the token it had.
  user.token = chain.Newest(user.token);
  try {
    SaveToviUserTask(user);
    return true;
  } catch (const std::exception& e) {
    VLOG("account save not queued: %s", e.what());
    return false;
  }
}

std::wstring ServerAPI_Tovi::CreateDestination() {
  Json::Value root;
  std::string body = tovi::BodyCreateDestination(static_cast<int64_t>(time(nullptr)));
  // The login calls run before there is a token: they send an empty one, and Auth::None keeps Call
  // away from the chain.
  if (!Post("v3/user/createDestination", body, L"", Auth::None, root)) return kError;
  return Reading("v3/user/createDestination", kError, [&] {
    return tovi::HasMember(root, "destination") ? Utf8ToWide(root["destination"].asString()) : kError;
  });
}

std::wstring ServerAPI_Tovi::GetLoginUrl(const std::wstring& destination) {
  const Settings& s = GetSettings();
  return tovi::LoginUrl(s.ToviAccountHost, destination, s.ToviAppId);
}

std::wstring ServerAPI_Tovi::CheckDestination(const std::wstring& destination) {
  Json::Value root;
  if (!Post("v3/user/checkDestination", tovi::BodyCheckDestination(destination), L"", Auth::None, root)) return kError;
  return Reading("v3/user/checkDestination", kError, [&] {
    // Any status but 100 is reported as "error", just like a failed request.
    if (!tovi::HasMember(root, "status") || root["status"].asInt() != 100) return kError;
    return Utf8ToWide(root["token"].asString());
  });
}

bool ServerAPI_Tovi::GetUserInfo(ToviUserItem& user, const std::wstring& token) {
  if (token.empty()) return false;
  Json::Value root;
  std::wstring renewed = token;
  std::string body;
  if (!Call("v3/user/info", nullptr, token, Auth::Token, root, &renewed, &body)) return false;
  return Reading("v3/user/info", false, [&] {
    if (!tovi::HasMember(root, "identity")) return false;
    // Filled as a copy and moved over at the end, so an exception halfway leaves the caller's
    // record unchanged.
    ToviUserItem filled = user;
    filled.userid = root["identity"].asInt();
    filled.username = Utf8ToWide(root["name"].asString());
    filled.info = Utf8ToWide(body);
    filled.logtime = static_cast<int64_t>(time(nullptr));
    filled.token = renewed;
    filled.token_sig.clear();
    // Both members are converted before the nested quota request, so one of the wrong kind fails
    // the call without sending it.
    int64_t spaceUsed = root["spaceUsed"].asInt64();
    bool vip = root["vip"].asInt() >= 1;
    // With 3 of 5 tasks available and "vip" at 1 the text is "3/5", the formatted size and "VIP",
    // separated by two spaces. A failed quota call gives an empty text, and the line then starts
    // with the size.
    std::wstring text = GetOfflineQuota(renewed);
    if (!text.empty()) text += L"  ";
    text += FormatSize(spaceUsed);
    if (vip) text += L"  VIP";
    filled.display_text = std::move(text);
    // The quota reply may have replaced the token again.
    filled.token = NewestToken(renewed);
    user = std::move(filled);
    return true;
  });
}

std::wstring ServerAPI_Tovi::GetOfflineQuota(const std::wstring& token) {
  Json::Value root;
  if (!Post("v3/offline/quota", tovi::BodyOfflineQuota(TimeStampMs()), token, Auth::Token, root)) return L"";
  // Reading deduces its return type from the failure value, hence std::wstring() and not a bare
  // L"".
  return Reading("v3/offline/quota", std::wstring(), [&] {
    // The presence of "dailyUsed" marks a usable quota reply; its value is not used.
    if (!tovi::HasMember(root, "dailyUsed")) return std::wstring();
    return std::to_wstring(root["available"].asInt()) + L"/" + std::to_wstring(root["dailyQuota"].asInt());
  });
}

int32_t ServerAPI_Tovi::GetOfflineAvailable(const std::wstring& token) {
  Json::Value root;
  if (!Post("v3/offline/quota", tovi::BodyOfflineQuota(TimeStampMs()), token, Auth::Token, root)) return 0;
  // A result of 0 can mean a failed call as well as a used-up quota.
  return Reading("v3/offline/quota", 0,
                 [&] { return tovi::HasMember(root, "dailyUsed") ? root["available"].asInt() : 0; });
}

void ServerAPI_Tovi::ReadFileEntry(const Json::Value& object, CloudFileEntry& entry) {
  tovi::ReadFileEntry(object, entry);
}

void ServerAPI_Tovi::ReadOfflineEntry(const Json::Value& object, CloudFileEntry& entry) {
  tovi::ReadOfflineEntry(object, entry);
}

bool ServerAPI_Tovi::GetFileList(std::vector<CloudFileEntry>& entries, CloudFileEntry& parent,
                                 const std::wstring& token, const std::wstring& folderPath) {
  if (token.empty()) return false;
  Json::Value root;
  if (!Post("v3/files/list", tovi::BodyFileList(folderPath), token, Auth::Token, root)) return false;
  // Read into copies, so that a reply of the wrong shape leaves the caller's data as it was.
  CloudFileEntry readParent = parent;
  std::vector<CloudFileEntry> list;
  bool read = Reading("v3/files/list", false, [&] {
    // Without a "parent" member the copy keeps the values the caller passed in, and the checks for
    // an empty list below then work on those.
    if (tovi::HasMember(root, "parent")) ReadFileEntry(root["parent"], readParent);
    if (tovi::HasMember(root, "dataList")) {
      const Json::Value& items = root["dataList"];
      // A "dataList" of another kind fails the call, while a missing one counts as an empty list.
      if (!items.isArray()) return false;
      list.reserve(items.size());
      for (const Json::Value& item : items) ReadFileEntry(item, list.emplace_back());
    }
    return true;
  });
  if (!read) return false;
  // An empty list gets a row that explains it: one text for a folder, another for a parent that is
  // no folder and has no path. A parent that is no folder but has a path adds no row, and the call
  // still succeeds.
  if (list.empty()) {
    if (readParent.directory) {
      list.push_back(tovi::PlaceholderEntry(L"这是一个空的文件夹，里面没有任何文件"));
    } else if (readParent.path.empty()) {
      readParent.directory = true;
      list.push_back(tovi::PlaceholderEntry(L"文件已经被删除"));
    }
  }
  parent = std::move(readParent);
  // Appended behind whatever the caller already holds; the vector is not cleared.
  entries.insert(entries.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return true;
}

std::wstring ServerAPI_Tovi::GetDownloadAddress(const std::wstring& token, const std::wstring& path) {
  if (token.empty()) return kError;
  Json::Value root;
  if (!Post("v3/file/download", tovi::BodyDownload(path), token, Auth::Token, root)) return kError;
  return Reading("v3/file/download", kError, [&] {
    if (!tovi::HasMember(root, "identity")) return kError;
    std::string address = root["downloadAddress"].asString();
    // Only a reply with neither path nor address means the file is gone. A path without an address
    // is an "error".
    if (root["path"].asString().empty() && address.empty()) return std::wstring(L"404");
    return address.empty() ? kError : Utf8ToWide(address);
  });
}

bool ServerAPI_Tovi::TrashFile(const std::wstring& token, const std::wstring& path) {
  if (token.empty()) return false;
  Json::Value root;
  if (!Post("v3/file/trash", tovi::BodyTrash(path), token, Auth::Token, root)) return false;
  // The member's presence decides the result; its count is not read.
  return Reading("v3/file/trash", false, [&] { return tovi::HasMember(root, "successCount"); });
}

std::wstring ServerAPI_Tovi::ParseOfflineLink(const std::wstring& token, const std::wstring& linkText) {
  Json::Value root;
  if (!Post("v3/offline/parse", tovi::BodyOfflineParse(linkText), token, Auth::Token, root)) return kError;
  return Reading("v3/offline/parse", kError, [&] {
    // "info" must be present although only "hash" is returned, and an empty hash also counts as a
    // failure.
    if (!tovi::HasMember(root, "info")) return kError;
    std::wstring hash = Utf8ToWide(root["hash"].asString());
    return hash.empty() ? kError : hash;
  });
}

int32_t ServerAPI_Tovi::AddOfflineTask(const std::wstring& token, const std::wstring& hash) {
  return SuccessCount("v3/offline/add", tovi::BodyOfflineAdd(hash), token);
}

int32_t ServerAPI_Tovi::DeleteOfflineTask(const std::wstring& token, const std::wstring& taskIdentity) {
  // Without a token no request is sent.
  if (token.empty()) return 0;
  return SuccessCount("v3/offline/delete", tovi::BodyOfflineDelete(taskIdentity), token);
}

bool ServerAPI_Tovi::GetOfflineList(std::vector<CloudFileEntry>& entries, const std::wstring& token) {
  if (token.empty()) return false;
  Json::Value root;
  if (!Post("v3/offline/list", tovi::kBodyOfflineList, token, Auth::Token, root)) return false;
  std::vector<CloudFileEntry> list;
  bool read = Reading("v3/offline/list", false, [&] {
    // Stricter than GetFileList: a reply without "dataList" fails here, and only an empty array
    // leads to the placeholder row.
    if (!tovi::HasMember(root, "dataList")) return false;
    const Json::Value& items = root["dataList"];
    if (!items.isArray()) return false;
    list.reserve(items.size());
    for (const Json::Value& item : items) ReadOfflineEntry(item, list.emplace_back());
    return true;
  });
  if (!read) return false;
  if (list.empty()) list.push_back(tovi::PlaceholderEntry(L"没有离线任务"));
  entries.insert(entries.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return true;
}
