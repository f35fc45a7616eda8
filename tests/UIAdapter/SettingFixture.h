// A main window stand-in holding the settings page, over a program folder with its database.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "UIAdapter/UISetting.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

// The window that pages find through page->window(): records the commands it is sent.
class MainWindowStub : public QWidget {
  Q_OBJECT
 public:
  std::vector<int> commands;
 public slots:
  void OnCommand(int id) { commands.push_back(id); }
};

class SettingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    AppContext::Instance().verify_tovi_hash = false;
    window_ = std::make_unique<MainWindowStub>();
    window_->resize(960, 640);
    NewPage();
  }
  // A fresh page, as at the next start of the program.
  void NewPage() {
    delete page_;
    page_ = new QWidget(window_.get());
    page_->setObjectName("page_setting");
  }
  void TearDown() override {
    window_.reset();
    DrainDb();
    DBHelper::Instance().Close();
  }
  void InitPage() { UISetting::Instance().Init(page_); }
  static void DrainDb() { g_dbPool.enqueue([] {}).wait(); }
  template <typename T>
  T* Find(const char* name) {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }

  testsupport::TempProgramDir dir_;
  std::unique_ptr<MainWindowStub> window_;
  QWidget* page_ = nullptr;
};

using testsupport::AnswerNext;
