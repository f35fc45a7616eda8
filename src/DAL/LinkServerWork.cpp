#include "DAL/LinkServerWork.h"

#include <mutex>

#include "DAL/BaiDuYun.h"
#include "DAL/DBHelper.h"
#include "DAL/Pages.h"
#include "DAL/ServerAPI_Add.h"
#include "DAL/ServerAPI_Main.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/WorkQueue.h"

namespace {

constexpr const char* kNoticeDateKey = "adliuliangxianzhi";

void PostServerInfo(const std::wstring& key, const std::wstring& value) {
  PostEventUI2(EventUIType::ServerInfo, 0, key, value);
}

struct ShareLinkOutcome {
  bool ok = false;
  std::wstring text;  // the link text on success, the error text otherwise
  std::vector<ShareFileNode> nodes;
};

ShareLinkOutcome Failed(std::wstring text) { return {false, std::move(text), {}}; }

ShareLinkOutcome ResolveShareLink(const std::wstring& link, bool refresh) {
  AddNewLinkResult r = ServerAPI_Add::AddNewLink(link);
  if (r.state != L"success") return Failed(L"格式化链接失败：" + r.state);
  // A refresh hands the cookie over again before the tree is fetched.
  if (refresh) r.fileliststate = L"notfound";
  if (r.fileliststate == L"notfound") {
    if (!refresh) {
      std::wstring res = BaiDuYun::GetLinkIndexFileList(r.bdlink, r.pwd, r.bdclnd, r.surl);
      if (res != L"success") return Failed(L"打开分享链接失败：" + res);
    }
    std::wstring res = ServerAPI_Add::PostLinkSekey(r.bdlink, r.pwd, r.bdclnd);
    if (res != L"success") return Failed(L"解析链接失败：" + res);
    r.fileliststate = L"cache";
  }
  if (r.fileliststate != L"cache") return Failed(L"解析链接失败：请稍后重试");
  ShareLinkOutcome outcome;
  std::wstring res = ServerAPI_Add::GetLinkDirFileList(r.bdlink, outcome.text, outcome.nodes);
  if (res != L"success") return Failed(L"格式化文件列表失败：" + res);
  outcome.ok = true;
  return outcome;
}

}  // namespace

std::wstring NoticeDateText(const std::tm& local) {
  return std::to_wstring(local.tm_year + 1900) + L"-" + std::to_wstring(local.tm_mon + 1) + L"-" +
         std::to_wstring(local.tm_mday);
}

void ConnectServerWork() {
  AppContext& app = AppContext::Instance();
  if (app.connected) return;
  // An attempt can outlast the timer's period; the next one waits for the following period.
  static std::mutex attemptLock;
  std::unique_lock attempt(attemptLock, std::try_to_lock);
  if (!attempt.owns_lock() || app.connected) return;

  // The page shows the progress text until an answer comes: every way out posts one.
  const auto failed = [] { PostServerInfo(L"fuwu", L"无法连接到服务器，请稍后再试"); };
  RunGuarded(
      "ConnectServer",
      [&] {
        PostServerInfo(L"fuwu", L"正在连接到服务器中...耐心等");
        app.SetApiBase(ServerAPI_Main::GetServerAddress());
        std::wstring newver, github, fuwu, xianzhi;
        if (ServerAPI_Main::CheckUpdate(newver, github, fuwu, xianzhi) != L"success") {
          failed();
          return;
        }
        app.connected = true;
        PostServerInfo(L"github", github);
        PostServerInfo(L"fuwu", fuwu);
        PostServerInfo(L"xianzhi", xianzhi);
        PostServerInfo(L"newver", newver);
        PostServerInfo(L"online", L"");
      },
      [&] {
        if (!app.connected) failed();
      });
}

void TrafficNoticeWork() {
  RunGuarded("TrafficNotice", [] {
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    TrafficNoticeWorkOn(NoticeDateText(local));
  });
}

void TrafficNoticeWorkOn(const std::wstring& today) {
  // The date is saved through the database pool, so a second job of the same day can start
  // before the first one's save is made: remember the day here too.
  static std::mutex noticeLock;
  static std::wstring askedOn;
  std::unique_lock lock(noticeLock, std::try_to_lock);
  if (!lock.owns_lock() || askedOn == today) return;
  if (DBHelper::Instance().GetConfigData(kNoticeDateKey) == today) return;

  std::wstring page = ServerAPI_Main::GetTrafficLimitPage();
  PostOpenUrl(page);  // anything but an http or https address with a host is not opened
  askedOn = today;
  try {
    SaveConfigTask(kNoticeDateKey, today);
  } catch (...) {
    // The database pool has stopped (shut-down): the date is not saved.
  }
}

void ParseShareLinkWork(const std::wstring& link, bool refresh) {
  ShareLinkOutcome outcome;
  // The page waits busy for this job's answer: there must be one.
  RunGuarded(
      "ParseShareLink", [&] { outcome = ResolveShareLink(link, refresh); },
      [&] { outcome = Failed(L"解析链接失败：网络错误"); });
  if (outcome.ok)
    PostShareFileList(outcome.text, std::move(outcome.nodes));
  else
    PostShareLinkError(outcome.text);
}

void SearchShareWork(const std::wstring& keyword) {
  std::vector<SearchResultItem> rows;
  std::wstring r;
  RunGuarded(
      "SearchShare", [&] { r = ServerAPI_Main::SubmitSearch(keyword, rows); },
      [&] {
        rows.clear();
        r = L"网络错误";
      });
  if (r == L"success" && rows.empty())
    rows.push_back({L"", L"", L"", L"搜索不到[" + keyword + L"]相关的文件，请换个关键字试试", L""});
  else if (r != L"success")
    rows = {{L"", L"", L"", L"搜索[" + keyword + L"]时发生错误[" + r + L"],请重试", L""}};
  PostSearchResults(std::move(rows));
}

void ConnectServerTask() {
  QueueWork("ConnectServerTask", [] { ConnectServerWork(); });
}

void SearchShareTask(const std::wstring& keyword) {
  QueueWork("SearchShareTask", [keyword] { SearchShareWork(keyword); });
}

void ParseShareLinkTask(const std::wstring& link, bool refresh) {
  QueueWork("ParseShareLinkTask", [link, refresh] { ParseShareLinkWork(link, refresh); });
}

void OpenRemoteLinkTask() {
  QueueWork("OpenRemoteLinkTask", [] { TrafficNoticeWork(); });
}
