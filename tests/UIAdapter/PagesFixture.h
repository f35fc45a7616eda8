// The two download pages in a plain host widget, on a real database file, with the notify
// center delivered by Qt timers and a small dispatcher for the four events the pages answer.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "DAL/DBHelper.h"
#include "UIAdapter/UIDowned.h"
#include "UIAdapter/UIDowning.h"
#include "Utils/AppContext.h"
#include "Utils/EventUI.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadManager.h"
#include "support/TestSupport.h"
#include "UIAdapter/PagesHost.h"
#include "support/UiTestSupport.h"

namespace pagetest {

// Runs the download pages against a real database in a temporary program folder. SetUp writes the
// settings, opens the database and starts the notify center, but builds no pages: a test calls
// Start() first, and calls it again to imitate a restart that reloads the stored rows. The page
// controllers, the download manager and the database are singletons shared by the process, so
// TearDown has to bring them to rest before the next test.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSettings("");
    ASSERT_TRUE(DBHelper::Instance().Open(Db()));
    StartNotifyCenter();
    AppContext::Instance().connected = true;
    downDir_ = dir_.dir() + "dl/";
    std::filesystem::create_directories(downDir_);
  }
  void TearDown() override {
    // Downloads stop first, because a running one could still post events or queue database writes
    // while the rest is taken down.
    ASSERT_TRUE(DownloadManager::Instance().StopAllAndWait(std::chrono::seconds(20)));
    Settle();
    EXPECT_TRUE(DownloadManager::Instance().IsIdle()) << "a test left the download slot taken";
    // The order matters: delivery ends before the pages are deleted, and the database closes last,
    // after Settle has let the queued writes land.
    UnsubscribeEventUI();
    DeleteNotifyCenter();
    delete host_;
    DBHelper::Instance().Close();
  }
  // Virtual so that a derived fixture can supply other settings; SetUp calls it before anything
  // else.
  virtual void WriteSettings(const std::string& ini) { dir_.WriteSettings(ini); }
  std::wstring Db() const { return Utf8ToWide(dir_.dataDir() + "datav1.db"); }

  // Builds the host with both pages (again, as at a program start).
  void Start() {
    // Deleting the host deletes both pages as its children, and BuildHost then sets downing_ and
    // downed_ to the new ones. On the first call the host is null and the delete does nothing.
    delete host_;
    host_ = BuildHost(downing_, downed_);
    host_->show();
    QApplication::processEvents();
  }

  // Needs Start() to have run, since the adapter pointer is used without a check.
  DowningListAdapter& Downing() { return *UIDowning::Instance().Adapter(); }
  DownedListAdapter& Downed() { return *UIDowned::Instance().Adapter(); }
  QWidget* DowningRow(int position) { return UIDowning::Instance().ListView()->RowAt(position); }
  QWidget* DownedRow(int position) { return UIDowned::Instance().ListView()->RowAt(position); }
  static QString Text(QWidget* row, const char* name) {
    auto* label = row ? row->findChild<QLabel*>(name) : nullptr;
    // A missing row or label gives a visible marker, so a comparison fails with a readable text
    // instead of a crash.
    return label ? label->text() : QStringLiteral("<missing>");
  }
  static QToolButton* Button(QWidget* row, const char* name) { return row ? row->findChild<QToolButton*>(name) : nullptr; }

  // Lets queued database writes land and posted lines be delivered.
  static void Settle() {
    // The empty task waits behind the writes already queued. The spin then delivers events, whose
    // handlers may queue more writes, and the second wait covers those.
    g_dbPool.enqueue([] {}).wait();
    testsupport::SpinFor(std::chrono::milliseconds(80));
    g_dbPool.enqueue([] {}).wait();
  }
  static std::vector<DowningItem> StoredQueue() {
    std::vector<DowningItem> rows;
    DBHelper::Instance().GetDowningList(rows);
    return rows;
  }

  DowningItem Row(const std::wstring& id, const std::wstring& state = L"waiting", const std::wstring& path = L"") {
    DowningItem row;
    row.share_fsid = id;
    // Without a path the name comes from the id, so "w1" becomes "w1.bin".
    row.path = path.empty() ? id + L".bin" : path;
    row.server_filename = row.path;
    row.size = 1000;
    row.sizestr = FormatSize(1000);
    row.down_dir = Utf8ToWide(downDir_);
    row.down_state = state;
    row.down_timestr = L"2026-12-15 10:00";
    // Counts up from 1000, so the first row gets 1001 and later rows get later times.
    row.down_time = ++stamp_;
    return row;
  }

  testsupport::TempProgramDir dir_;
  std::string downDir_;
  int64_t stamp_ = 1000;
  QWidget* host_ = nullptr;
  QWidget* downing_ = nullptr;
  QWidget* downed_ = nullptr;
};

}  // namespace pagetest
