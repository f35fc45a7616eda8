// The cloud account page in a plain host widget, against the stand-in Tovi service: a real
// database, the real workers on the work pool, the notify center delivered by Qt timers and a
// small dispatcher for the page's events. The log is checked for credentials after each test.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "DAL/DBHelper.h"
#include "DAL/ToviTestUtil.h"
#include "DAL/HttpHelper.h"
#include "DAL/ToviWork.h"
#include "UIAdapter/UserListAdapter.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/ToviPeer.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

namespace usertest {

struct Posted {
  EventUIType type;
  int32_t value;
  std::wstring text1;
  std::wstring text2;
};

class UserPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }

  void SetUp() override {
    dir_.WriteSettings(tovitest::SettingsFor(server_));
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    LogInit(dir_.dataDir());
    CreateNotifyCenter([](int delayMs) {
      QMetaObject::invokeMethod(
          qApp, [delayMs] { QTimer::singleShot(delayMs, qApp, [] { NotifyCenterDeliver(); }); },
          Qt::QueuedConnection);
    });
    SubscribeEventUI([this](const EventUI& e) { Dispatch(e); });
  }

  void TearDown() override {
    Settle();
    SetUserPage(nullptr);
    UnsubscribeEventUI();
    DeleteNotifyCenter();
    delete host_;
    host_ = nullptr;
    LogFlush();
    std::string logs = testsupport::ReadLogs(dir_.dataDir());
    for (const std::string& secret : secrets_) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    LogShutdown();
    DBHelper::Instance().Close();
  }

  // The dispatcher's rows for this page; every event is recorded too.
  void Dispatch(const EventUI& e) {
    const auto type = static_cast<EventUIType>(e.type);
    posted_.push_back({type, e.value, e.text1, e.text2});
    switch (type) {
      case EventUIType::OpenToviLogin:
        if (openLogin_) UIUser::Instance().OpenLogin();
        break;
      case EventUIType::CheckToviLogin: UIUser::Instance().CheckLogin(); break;
      case EventUIType::LoadToviUser: LoadToviUserTask(e.value, e.text1); break;
      case EventUIType::LoadToviList: LoadToviListTask(e.value, e.text1); break;
      case EventUIType::TrashToviFile: TrashToviFileTask(e.value, e.text1); break;
      case EventUIType::DeleteToviOffline: DeleteToviOfflineTask(e.value, e.text1); break;
      default: break;
    }
  }

  // Builds the host and runs the page's Init (again, as at a program start).
  void Start() {
    delete host_;
    host_ = new QWidget;
    host_->resize(900, 640);
    auto* layout = new QVBoxLayout(host_);
    userName_ = new QLabel(host_);
    userName_->setObjectName("addnew_txt_username");
    layout->addWidget(userName_);
    page_ = new QWidget(host_);
    page_->setObjectName("page_user");
    layout->addWidget(page_, 1);
    UIUser::Instance().Init(page_);
    host_->show();
    QApplication::processEvents();
  }

  // An account known to the service and stored in the database.
  void StoreAccount(int32_t id, const std::string& name, const std::string& token, int64_t logtime,
                    const std::string& phone = "") {
    tovitest::StoreAccount(tovi_, id, name, token, logtime, phone);
    secrets_.push_back(token);
  }

  // Lets the workers and the database pool finish and their results arrive.
  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      Drain(g_workPool);
      Drain(g_dbPool);
      testsupport::SpinFor(std::chrono::milliseconds(60));
    }
  }
  // Every task queued on `pool` before this call has ended (one waiting task per worker).
  static void Drain(ThreadPool& pool) {
    auto workers = static_cast<std::ptrdiff_t>(pool.WorkerCount());
    auto all = std::make_shared<std::latch>(workers);
    std::vector<std::future<void>> done;
    for (std::ptrdiff_t i = 0; i < workers; ++i) done.push_back(pool.enqueue([all] { all->arrive_and_wait(); }));
    for (auto& d : done) d.wait();
  }
  // The account's root folder is shown.
  bool WaitLoaded(int32_t userid) {
    return testsupport::WaitUntil([&] {
      return Page().CurrentUserId() == userid && !page_->findChild<QWidget*>("user_div_loading")->isVisibleTo(page_);
    });
  }

  static UIUser& Page() { return UIUser::Instance(); }
  static UserListAdapter& List() { return *UIUser::Instance().Adapter(); }
  QLabel* Label(const char* name) const { return page_->findChild<QLabel*>(name); }
  QString Text(const char* name) const { return Label(name) ? Label(name)->text() : "<missing>"; }
  QStringList Accounts() const {
    QStringList out;
    QComboBox* combo = Page().AccountList();
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
  }
  std::vector<Posted> PostedOf(EventUIType type) const {
    std::vector<Posted> out;
    for (const Posted& p : posted_)
      if (p.type == type) out.push_back(p);
    return out;
  }
  bool WaitForRows(size_t count) {
    return testsupport::WaitUntil([&] { return List().Rows().size() == count; }, std::chrono::seconds(10));
  }

  testsupport::TempProgramDir dir_;
  peers::PeerServer server_;
  peers::ToviPeer tovi_{server_};
  QWidget* host_ = nullptr;
  QWidget* page_ = nullptr;
  QLabel* userName_ = nullptr;
  std::vector<Posted> posted_;
  std::vector<std::string> secrets_;
  bool openLogin_ = false;
};

}  // namespace usertest
