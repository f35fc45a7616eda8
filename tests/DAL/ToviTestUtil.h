// The Tovi tests' fixture: a program folder whose settings point the client at a stand-in
// Tovi service, the database open in it, the log written there (and checked for credentials
// after every test), and recording pages on a driven UI loop.
#pragma once
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "DAL/Pages.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/ToviPeer.h"
#include "support/TestSupport.h"

namespace tovitest {

// Settings pointing the client at `server` for the API and the web login, trusting the test CA.
inline std::string SettingsFor(const peers::PeerServer& server) {
  return peers::CaBundleSetting() + "ToviApiHost=" + server.HostPort() + "\nToviAccountHost=" + server.HostPort() +
         "\nToviAppId=VarnelTest01\n";
}

// An account known to the service `tovi` and stored in the database.
inline void StoreAccount(peers::ToviPeer& tovi, int32_t id, const std::string& name, const std::string& token,
                         int64_t logtime, const std::string& phone = "") {
  tovi.AddAccount(id, name, token, 1536, 0, phone);
  ToviUserItem item;
  item.userid = id;
  item.username = Utf8ToWide(name);
  item.token = Utf8ToWide(token);
  item.logtime = logtime;
  if (!phone.empty()) item.info = Utf8ToWide(R"({"phone":")" + phone + R"("})");
  ASSERT_TRUE(DBHelper::Instance().SaveToviUser(item));
}

// What the pages were asked to show, in order, as one text per call.
class RecordingPages : public IUserPage, public IAddNewPage, public IMainPage {
 public:
  void ShowMessage(bool loading, const std::wstring& text) override {
    Add(L"message " + std::wstring(loading ? L"loading " : L"") + text);
  }
  void ShowList(int32_t userid, const std::wstring& kind, const CloudFileEntry& parent,
                const std::vector<CloudFileEntry>& entries) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(L"list " + std::to_wstring(userid) + L" [" + kind + L"] " + parent.path + L" " +
                     std::to_wstring(entries.size()));
    lists_.push_back({parent, entries});
  }
  int32_t CurrentUserId() override { return currentUser; }
  void RemoveRow(int32_t userid, bool task, const std::wstring& key) override {
    Add(L"removed " + std::to_wstring(userid) + (task ? L" task " : L" file ") + key);
  }
  void ShowFileList(const std::wstring& source, const std::wstring& text,
                    const std::vector<ShareFileNode>& nodes) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(L"tree " + source + L" " + text + L" " + std::to_wstring(nodes.size()));
    trees_.push_back(nodes);
  }
  void ShowResult(const std::wstring& text) override { Add(L"result " + text); }
  void ClearResult(const std::wstring& text) override { Add(L"clear " + text); }
  void ShowUser() override { Add(L"show user"); }
  void OpenUrl(const std::wstring& url) override { Add(L"open " + url); }

  std::vector<std::wstring> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t CallCount() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<std::pair<CloudFileEntry, std::vector<CloudFileEntry>>> Lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  std::vector<std::vector<ShareFileNode>> Trees() {
    std::lock_guard lock(mutex_);
    return trees_;
  }

  int32_t currentUser = 0;

 private:
  void Add(std::wstring call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::wstring> calls_;
  std::vector<std::pair<CloudFileEntry, std::vector<CloudFileEntry>>> lists_;
  std::vector<std::vector<ShareFileNode>> trees_;
};

// Waits until every task queued on `pool` before this call has ended: one task per worker,
// each waiting for the others, so all of them run only once the earlier tasks are done.
inline void DrainPool(ThreadPool& pool, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto workers = static_cast<std::ptrdiff_t>(pool.WorkerCount());
  auto all = std::make_shared<std::latch>(workers);
  std::vector<std::future<void>> done;
  for (std::ptrdiff_t i = 0; i < workers; ++i) done.push_back(pool.enqueue([all] { all->arrive_and_wait(); }));
  for (auto& d : done) ASSERT_EQ(d.wait_for(limit), std::future_status::ready) << "pool overran";
}

class ToviFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }

  void SetUp() override {
    dir_.WriteSettings(peers::CaBundleSetting() + "ToviApiHost=" + server_.HostPort() +
                       "\nToviAccountHost=account.test\nToviAppId=VarnelTest01\n");
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    LogInit(dir_.dataDir());
    SetUserPage(&pages_);
    SetAddNewPage(&pages_);
    SetMainPage(&pages_);
    SetOfflineResultPauseForTesting(1);
  }

  void TearDown() override {
    DrainPool(g_workPool);
    DrainPool(g_dbPool);
    SetUserPage(nullptr);
    SetAddNewPage(nullptr);
    SetMainPage(nullptr);
    SetOfflineResultPauseForTesting(2000);
    LogFlush();
    std::string logs = testsupport::ReadLogs(dir_.dataDir());
    for (const std::string& secret : secrets_) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    LogShutdown();
    DBHelper::Instance().Close();
  }

  // Requests to one path, in arrival order.
  std::vector<peers::Request> To(const std::string& path) const {
    std::vector<peers::Request> out;
    for (auto& r : server_.Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Texts that must never reach the log.
  void Secret(std::string text) { secrets_.push_back(std::move(text)); }

  // An account known to the service and stored in the database.
  void StoreAccount(int32_t id, const std::string& name, const std::string& token, const std::string& phone = "") {
    tovitest::StoreAccount(tovi_, id, name, token, id, phone);
    Secret(token);
  }

  testsupport::TempProgramDir dir_;
  testsupport::ManualUiLoop ui_;
  peers::PeerServer server_;
  peers::ToviPeer tovi_{server_};
  RecordingPages pages_;
  std::vector<std::string> secrets_;
};

}  // namespace tovitest
