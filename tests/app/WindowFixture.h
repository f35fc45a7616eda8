// A main window on a real database, notify center and Qt event loop.
#pragma once
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/EventUI.h"
#include "Utils/TextHelper.h"
#include "app/MainDlg.h"
#include "app/NotifyTimer.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

inline QString StyleClassOf(QWidget& root, const char* name) { return StyleClass(root.findChild<QWidget*>(name)); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(prog_.dataDir()) + L"datav1.db"));
    CreateNotifyCenter(QtDeliveryScheduler());
    // Process-wide state, so it is reset here and again in TearDown to keep one test's value from
    // reaching the next.
    AppContext::Instance().connected = false;
  }
  void TearDown() override {
    // The window goes first, while the notify center and database it was built on still exist.
    window_.reset();
    DeleteNotifyCenter();
    DBHelper::Instance().Close();
    AppContext::Instance().connected = false;
  }

  // Events the window posts land here instead of in its dispatcher.
  void CaptureEvents() {
    SubscribeEventUI([this](const EventUI& ev) { posted_.push_back(ev.type); });
  }

  CMainDlg& MakeWindow(bool tray = true, PageCalls calls = {}, PageInits inits = {}) {
    // A second call builds the new window before the old one is destroyed, and references returned
    // earlier then dangle.
    window_ = std::make_unique<CMainDlg>(tray, std::move(calls), std::move(inits));
    return *window_;
  }

  // Holds the database file, which TearDown closes before this member is destroyed.
  testsupport::TempProgramDir prog_;
  std::unique_ptr<CMainDlg> window_;
  std::vector<int32_t> posted_;
};
