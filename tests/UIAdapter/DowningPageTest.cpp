// The downloading page on a real database: the queue at start, row looks by state, the engine's
// lines, the buttons for one row and for all, and deletion of temporary files.
#include <QTest>

#include <condition_variable>
#include <mutex>

#include "UIAdapter/PagesFixture.h"
#include "ariac/DownloadFile.h"
#include "ariac/DownloadProg.h"
#include "ariac/FileIo.h"
#include "support/Claims.h"

namespace {

using pagetest::PagesTest;

// The engine's disk for a scope, whose every look waits until Release() (or 30 s).
class HangingDisk : public FileIo {
 public:
  HangingDisk() { SetDefaultFileIo(this); }
  ~HangingDisk() override {
    Release();
    SetDefaultFileIo(nullptr);
  }
  bool StatPath(const std::string& path, Stat& st) override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(hold, std::chrono::seconds(30), [&] { return released_; });
    }
    return FileIo::StatPath(path, st);
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class DowningPageTest : public PagesTest {
 protected:
  // The temporary file a download of `row` would write first.
  std::string TempFile(const DowningItem& row) {
    DownloadFile scratch;
    scratch.SetTargetPath(SanitizeSavePath(row.down_dir, row.path));
    scratch.BuildTempName(0);
    return WideToUtf8(scratch.temp_path);
  }
  // A partial download's temporary file, with the saved map that makes it the row's.
  static std::string MapKey(const DowningItem& row) { return ProgressKey(row.share_fsid, row.size, 0, 1, 0); }
  std::string MakeTempFile(const DowningItem& row) {
    const std::string path = TempFile(row);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(testsupport::WriteFile(path, "partial"));
    EXPECT_FALSE(testsupport::ClaimTemporaryFile(path, row.size, MapKey(row), L"001").empty());
    return path;
  }
  std::wstring StoredState(const std::wstring& id) {
    for (auto& row : StoredQueue())
      if (row.share_fsid == id) return row.down_state;
    return L"(none)";
  }
  void Add(std::vector<DowningItem> rows) { UIDowning::Instance().AddItems(rows); }
};

TEST_F(DowningPageTest, QueueLoadsNewestOnTopAndListedIdsAreNeitherAddedNorStored) {
  DBHelper::Instance().SaveDowningList({Row(L"old", L"waiting"), Row(L"mid", L"stop")});
  Start();
  EXPECT_FALSE(UIDowning::Instance().ListView()->isHidden());
  EXPECT_TRUE(downing_->findChild<QWidget*>("downing_list_null")->isHidden());
  EXPECT_EQ(Text(DowningRow(0), "listitem_filename"), "mid.bin");
  EXPECT_EQ(Text(DowningRow(1), "listitem_filename"), "old.bin");

  Downing().OnItemClick(1, DowningRow(1));  // "old" selected
  auto renamed = Row(L"mid");
  renamed.server_filename = L"renamed";
  Add({renamed, Row(L"new"), Row(L"new")});
  Settle();
  ASSERT_EQ(Downing().Rows().size(), 3u);
  EXPECT_EQ(Text(DowningRow(0), "listitem_filename"), "new.bin");
  EXPECT_EQ(Text(DowningRow(1), "listitem_filename"), "mid.bin");
  EXPECT_EQ(Downing().Selected(), 2);  // still "old"
  auto stored = StoredQueue();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].server_filename, L"mid.bin");
  EXPECT_EQ(stored[2].share_fsid, L"new");

  // Removing rows above or at the selection moves it up.
  Downing().RemoveItem(L"new");
  EXPECT_EQ(Downing().Selected(), 1);
  Downing().RemoveItem(L"nothing");
  EXPECT_EQ(Downing().Selected(), 1);
}

TEST_F(DowningPageTest, RowLookFollowsTheState) {
  struct Case {
    const wchar_t* state;
    const wchar_t* status;
    const char* text;
    bool speedIcon, start, stop, remove, failed;
  } cases[] = {
      {L"waiting", L"", "列队中", false, false, true, false, false},
      {L"waiting", L"拉取中 3/9", "拉取中 3/9", false, false, true, false, false},
      {L"downing", L"1.50mb/s", "1.50mb/s", true, false, true, false, false},
      {L"downing", L"800.00kb/s", "800.00kb/s", false, false, true, false, false},
      {L"downing", L"1.20gb/s", "1.20gb/s", false, false, true, false, false},
      {L"stop", L"whatever", "已暂停", false, true, false, true, false},
      {L"error", L"crc校验失败", "crc校验失败", false, true, false, true, true},
      {L"disable", L"", "操作中", false, false, false, false, false},
  };
  std::vector<DowningItem> rows;
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto row = Row(L"id" + std::to_wstring(k), cases[k].state);
    row.status_text = cases[k].status;
    row.down_prog = 40;
    rows.insert(rows.begin(), row);  // case k shows at position k
  }
  Start();
  Downing().AddItems(rows);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const auto& c = cases[k];
    QWidget* row = DowningRow(static_cast<int>(k));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(Text(row, "listitem_state"), QString::fromUtf8(c.text));
    EXPECT_EQ(row->findChild<QWidget*>("listitem_speed")->isVisible(), c.speedIcon);
    EXPECT_EQ(Button(row, "downing_btn_start")->isEnabled(), c.start);
    EXPECT_EQ(Button(row, "downing_btn_stop")->isEnabled(), c.stop);
    EXPECT_EQ(Button(row, "downing_btn_delete")->isEnabled(), c.remove);
    for (const char* name : {"listitem_dot", "listitem_prog", "listitem_state"})
      EXPECT_EQ(row->findChild<QWidget*>(name)->property("state").toString(), c.failed ? "hover" : "normal") << name;
    EXPECT_EQ(Text(row, "listitem_fileprog"), "40%");
    EXPECT_EQ(Text(row, "listitem_filesizedowned"), "0B / ");
    const QWidget* bar = row->findChild<QWidget*>("listitem_prog");
    EXPECT_NEAR(bar->width(), row->width() * 0.4, 2);
  }
}

TEST_F(DowningPageTest, ProgressLinesUpdateTheRowAndStoreStops) {
  Start();
  Add({Row(L"a")});
  struct Case {
    std::wstring line;
    const char* state;  // shown
    const char* prog;
    const char* time;
    const char* done;
  } cases[] = {
      {L"a,downing,预分配硬盘空间中,0,0,00:00:00", "预分配硬盘空间中", "0%", "2026-12-15 10:00", "0B / "},
      {L"a,downing,1.50mb/s,42,1536,00:01:05", "1.50mb/s", "42%", "00:01:05", "1.50KB / "},
      {L"a,downing,CRC校验中 耐心等,0,0,00:00:00", "CRC校验中 耐心等", "42%", "00:01:05", "1.50KB / "},
      {L"a,downing,2.00kb/s,x,y7,00:00:09", "2.00kb/s", "0%", "00:00:09", "0B / "},
      {L"a,downing,1.00kb/s,50,2048", "2.00kb/s", "0%", "00:00:09", "0B / "},  // five fields: ignored
      {L"a,error,链接失效,请重新获取,0,0,00:00:00", "链接失效", "0%", "", "0B / "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.line));
    UIDowning::Instance().OnProgress(c.line);
    QWidget* row = DowningRow(0);
    EXPECT_EQ(Text(row, "listitem_state"), QString::fromUtf8(c.state));
    EXPECT_EQ(Text(row, "listitem_fileprog"), c.prog);
    EXPECT_EQ(Text(row, "listitem_filetime"), QString::fromUtf8(c.time));
    EXPECT_EQ(Text(row, "listitem_filesizedowned"), c.done);
  }
  Settle();
  EXPECT_EQ(StoredState(L"a"), L"stop");
  // A failed row: start and delete enabled; starting keeps the error text until the next line.
  EXPECT_TRUE(Button(DowningRow(0), "downing_btn_start")->isEnabled());
  QTest::mouseClick(Button(DowningRow(0), "downing_btn_start"), Qt::LeftButton);
  EXPECT_EQ(Downing().Rows()[0].down_state, L"waiting");
  EXPECT_EQ(Downing().Rows()[0].status_text, L"链接失效");
  EXPECT_EQ(Text(DowningRow(0), "listitem_state"), "列队中");

  // A line for an id without a row still stores the stop.
  DBHelper::Instance().SaveDowningList({Row(L"ghost")});
  UIDowning::Instance().OnProgress(L"ghost,stop,已暂停,0,0,00:00:00");
  Settle();
  EXPECT_EQ(StoredState(L"ghost"), L"stop");
}

TEST_F(DowningPageTest, StopAllShowsWaitingRowsStoppedAtOnceAndTheRunningOneWhenTheEngineAnswers) {
  Start();
  Add({Row(L"w1"), Row(L"w2"), Row(L"run")});
  UIDowning::Instance().OnProgress(L"run,downing,1.00mb/s,10,100,00:00:10");
  Settle();

  downing_->findChild<QPushButton*>("downing_btn_stopall")->click();
  EXPECT_EQ(Text(DowningRow(0), "listitem_state"), "操作中");
  EXPECT_EQ(Text(DowningRow(1), "listitem_state"), "已暂停");
  EXPECT_EQ(Text(DowningRow(2), "listitem_state"), "已暂停");
  g_dbPool.enqueue([] {}).wait();
  EXPECT_EQ(StoredState(L"w1"), L"stop");
  EXPECT_EQ(StoredState(L"w2"), L"stop");
  EXPECT_EQ(StoredState(L"run"), L"waiting");

  // No download of "run" exists here: the manager answers with the stop line itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Text(DowningRow(0), "listitem_state") == "已暂停"; }));
  Settle();
  EXPECT_EQ(StoredState(L"run"), L"stop");

  downing_->findChild<QPushButton*>("downing_btn_startall")->click();
  for (int p = 0; p < 3; ++p) EXPECT_EQ(Text(DowningRow(p), "listitem_state"), "列队中");
  Settle();
  EXPECT_EQ(StoredState(L"run"), L"waiting");
}

// A row started with its own button (or a double click) is stored queued at once, so a quit
// before the download's first progress save brings it back queued, not paused.
TEST_F(DowningPageTest, StartingOneRowStoresItQueuedAtOnce) {
  Start();
  Add({Row(L"s1", L"stop"), Row(L"s2", L"stop")});
  Settle();
  ASSERT_EQ(StoredState(L"s1"), L"stop");
  QTest::mouseClick(Button(DowningRow(1), "downing_btn_start"), Qt::LeftButton);  // "s1"
  QWidget* row = DowningRow(0);                                                   // "s2"
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(30, 20));
  Settle();
  EXPECT_EQ(StoredState(L"s1"), L"waiting");
  EXPECT_EQ(StoredState(L"s2"), L"waiting");

  AppContext::Instance().connected = false;  // nothing starts them meanwhile
  Start();
  ASSERT_EQ(Downing().Rows().size(), 2u);
  for (int p = 0; p < 2; ++p) EXPECT_EQ(Text(DowningRow(p), "listitem_state"), "列队中");
}

TEST_F(DowningPageTest, DoubleClickTogglesExceptOnTheButtonArea) {
  Start();
  Add({Row(L"s", L"stop")});
  QWidget* row = DowningRow(0);
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(row->width() - 150, 20));
  EXPECT_EQ(Downing().Rows()[0].down_state, L"stop");
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(row->width() - 201, 20));
  EXPECT_EQ(Downing().Rows()[0].down_state, L"waiting");
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_EQ(Downing().Rows()[0].down_state, L"disable");
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(30, 20));  // pending: nothing
  EXPECT_EQ(Downing().Rows()[0].down_state, L"disable");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Downing().Rows()[0].down_state == L"stop"; }));
}

TEST_F(DowningPageTest, DeletingRemovesRowsAndTheirTemporaryFilesButNotOthers) {
  Start();
  auto stopped = Row(L"stopped", L"stop", L"sub/dir/one.bin");
  auto failed = Row(L"failed", L"error");
  auto waiting = Row(L"waiting", L"waiting");
  auto single = Row(L"single", L"stop", L"two/x.bin");
  auto moved = Row(L"moved", L"stop", L"three/y.bin");  // its folder has gone since
  Add({moved, stopped, failed, waiting, single});
  const std::string stoppedTemp = MakeTempFile(stopped), failedTemp = MakeTempFile(failed),
                    waitingTemp = MakeTempFile(waiting), singleTemp = MakeTempFile(single);
  MakeTempFile(moved);
  std::filesystem::remove_all(downDir_ + "three");
  Settle();

  // One row: it goes at once, its files on the disk lane with its emptied folders, so a disk
  // that hangs (a dead share, a busy FUSE driver) does not hold the window.
  {
    HangingDisk disk;
    QTest::mouseClick(Button(DowningRow(0), "downing_btn_delete"), Qt::LeftButton);
    EXPECT_EQ(Downing().Rows().size(), 4u);
    EXPECT_TRUE(disk.WaitEntered());
    EXPECT_TRUE(std::filesystem::exists(singleTemp));
    disk.Release();
    ASSERT_TRUE(g_auxPool.WaitIdle(std::chrono::seconds(30)));
    g_dbPool.enqueue([] {}).wait();  // the map deletions it queued go through the disk too
  }
  EXPECT_FALSE(std::filesystem::exists(singleTemp));
  EXPECT_FALSE(std::filesystem::exists(downDir_ + "two"));

  downing_->findChild<QPushButton*>("downing_btn_deleteall")->click();
  ASSERT_EQ(Downing().Rows().size(), 1u);
  EXPECT_EQ(Downing().Rows()[0].share_fsid, L"waiting");
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return !std::filesystem::exists(stoppedTemp) && !std::filesystem::exists(failedTemp); }));
  EXPECT_FALSE(std::filesystem::exists(downDir_ + "sub"));
  EXPECT_TRUE(std::filesystem::exists(waitingTemp));
  Settle();
  for (const auto* row : {&stopped, &failed, &single}) {
    EXPECT_EQ(DBHelper::Instance().GetConfigData(MapKey(*row)), L"") << WideToUtf8(row->share_fsid);
  }
  // Its folder may be on a stick that is out: the map stays for a later start.
  EXPECT_NE(DBHelper::Instance().GetConfigData(MapKey(moved)), L"");
  EXPECT_NE(DBHelper::Instance().GetConfigData(MapKey(waiting)), L"");
  auto stored = StoredQueue();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].share_fsid, L"waiting");

  // The last row gone: the empty view with its text.
  Downing().RemoveItem(L"waiting");
  QWidget* empty = downing_->findChild<QWidget*>("downing_list_null");
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->findChild<QLabel*>("downing_null_text")->text(), "没有正在下载的文件");
  // Re-adding an id that was deleted works again.
  Add({Row(L"stopped")});
  EXPECT_EQ(Downing().Rows().size(), 1u);
  EXPECT_FALSE(empty->isVisible());
}

TEST_F(DowningPageTest, HostileNamesShowAsPlainOneLineText) {
  Start();
  std::vector<DowningItem> rows;
  int n = 0;
  std::vector<std::wstring> names = testsupport::HostileRelativePaths();
  names.push_back(L"<b>粗体</b><img src=x>&amp;.mp4");
  for (const auto& name : names) {
    auto row = Row(L"h" + std::to_wstring(n++), L"error", name);
    row.status_text = L"<a href='http://x'>点我</a>";
    rows.insert(rows.begin(), row);
  }
  Downing().AddItems(rows);
  auto* view = UIDowning::Instance().ListView();
  for (int p = 0; p < static_cast<int>(names.size()); ++p) {
    view->ScrollToPosition(p);
    QWidget* row = DowningRow(p);
    ASSERT_NE(row, nullptr);
    for (auto* label : row->findChildren<QLabel*>()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
      for (QChar c : label->text()) EXPECT_FALSE(c.unicode() < 0x20 || c.unicode() == 0x7f);
    }
    QString expected = QString::fromStdWString(names[static_cast<size_t>(p)]);
    for (auto& c : expected)
      if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QChar(0xfffd);
    EXPECT_EQ(Text(row, "listitem_filename"), expected);
    // A long name never widens the row past the view.
    EXPECT_LE(row->findChild<QWidget*>("downing_btn_delete")->geometry().right(), row->width());
  }
}

}  // namespace
