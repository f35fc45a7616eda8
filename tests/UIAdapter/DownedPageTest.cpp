// The finished page on a real database: newest on top, entries added as downloads finish,
// opening files that are gone, and deleting entries without touching files.
#include <QDesktopServices>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "UIAdapter/PagesFixture.h"

namespace {

using pagetest::PagesTest;

// Takes the desktop's file openings (the shell is not ours to start in a test).
class Opened : public QObject {
  Q_OBJECT
 public:
  // Qt keeps one handler per scheme for the whole process and calls it by the name given here, so
  // Open has to remain a slot with exactly this spelling. From here on, openUrl calls for file
  // URLs land in paths.
  Opened() { QDesktopServices::setUrlHandler("file", this, "Open"); }
  // The handler is registered with a pointer to this object, so it has to be removed before the
  // object goes away.
  ~Opened() override { QDesktopServices::unsetUrlHandler("file"); }
  QStringList paths;
 public slots:
  void Open(const QUrl& url) { paths << url.toLocalFile(); }
};

// Entries are saved with Item, the page is read by row through Name, and Stored reads the database
// directly, so a test can tell what is shown from what is kept.
class DownedPageTest : public PagesTest {
 protected:
  // Each call takes the next stamp_, so the order of the Item calls decides age: the entry built
  // last is the newest. For L"a" the id is "a_1" and the file "a.mp4". With onDisk false the entry
  // names a file that was never written.
  DownedItem Item(const std::wstring& id, bool onDisk = true) {
    DownedItem item;
    item.down_id = id + L"_1";
    item.server_filename = id + L".mp4";
    item.sizestr = L"1.00MB";
    item.down_time = ++stamp_;
    item.down_timestr = L"2026-12-15 11:00";
    item.down_dir = Utf8ToWide(downDir_);
    item.down_file = item.down_dir + item.server_filename;
    if (onDisk) {
      EXPECT_TRUE(testsupport::WriteFile(WideToUtf8(item.down_file), "done"));
    }
    return item;
  }
  QString Name(int position) { return Text(DownedRow(position), "listitem_filename"); }
  std::vector<DownedItem> Stored() {
    std::vector<DownedItem> rows;
    DBHelper::Instance().GetDownedList(rows);
    return rows;
  }
};

TEST_F(DownedPageTest, NewestOnTopAndFinishedDownloadsAppearInFinishingOrder) {
  // Saved before Start, so these two come from the page's initial load; the later ones arrive
  // through events.
  DBHelper::Instance().SaveDowned(Item(L"first"));
  DBHelper::Instance().SaveDowned(Item(L"second"));
  Start();
  EXPECT_EQ(Name(0), "second.mp4");
  EXPECT_EQ(Name(1), "first.mp4");
  EXPECT_EQ(Text(DownedRow(0), "listitem_filesize"), "1.00MB");
  EXPECT_TRUE(downed_->findChild<QWidget*>("downed_list_null")->isHidden());
  // Selects "second" at row 0, to be followed as rows are inserted above it.
  Downed().OnItemClick(0, DownedRow(0));

  DBHelper::Instance().SaveDowned(Item(L"third"));
  DBHelper::Instance().SaveDowned(Item(L"fourth"));
  // The event carries only the id, which must match the stored down_id, including the "_1" that
  // Item appends.
  PostEventUI(EventUIType::DownedAdded, 0, L"third_1");
  PostEventUI(EventUIType::DownedAdded, 0, L"fourth_1");
  PostEventUI(EventUIType::DownedAdded, 0, L"unknown_1");  // not stored: nothing changes
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Downed().Rows().size() == 4; }));
  // The wait above ends as soon as four rows exist; this extra time lets a wrong fifth row for
  // "unknown_1" show up before the count is checked again.
  testsupport::SpinFor(std::chrono::milliseconds(60));
  EXPECT_EQ(Downed().Rows().size(), 4u);
  EXPECT_EQ(Name(0), "fourth.mp4");
  EXPECT_EQ(Name(1), "third.mp4");
  EXPECT_EQ(Name(2), "second.mp4");
  // Two rows went in above the selection, so its index moves from 0 to 2.
  EXPECT_EQ(Downed().Selected(), 2);  // still "second"
  EXPECT_TRUE(DownedRow(2)->property("selected").toBool());
}

TEST_F(DownedPageTest, OpeningAFileThatIsGoneMarksItOnceAndTheFolderStillOpens) {
  Opened opened;
  // Built first and therefore older, so "gone" is row 1 and "here" is row 0.
  DBHelper::Instance().SaveDowned(Item(L"gone", false));
  DBHelper::Instance().SaveDowned(Item(L"here"));
  Start();
  const QString dir = QString::fromStdString(downDir_);

  Downed().OnOpenFile(0);  // "here"
  EXPECT_EQ(Name(0), "here.mp4");
  QTest::mouseClick(Button(DownedRow(1), "downed_btn_file"), Qt::LeftButton);
  EXPECT_EQ(Name(1), "[文件已被删除]gone.mp4");
  // A second try on the same row must not put the mark in front of the name twice.
  Downed().OnOpenFile(1);
  EXPECT_EQ(Name(1), "[文件已被删除]gone.mp4");
  // The stored list runs oldest first, the reverse of the page, so "gone" is at index 0 here.
  EXPECT_EQ(Stored()[0].server_filename, L"gone.mp4");  // shown only

  QTest::mouseClick(Button(DownedRow(1), "downed_btn_dir"), Qt::LeftButton);
  // A double click on the name opens the file; on the button area it does nothing.
  QWidget* row = DownedRow(0);
  // 100 pixels from the right edge falls on the button area, while x = 40 below falls on the name.
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(row->width() - 100, 20));
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(40, 20));
  std::vector<std::string> paths;
  // Both sides go through cleanPath, so a trailing slash on the folder makes no difference to the
  // comparison.
  for (auto& p : opened.paths) paths.push_back(QDir::cleanPath(p).toStdString());
  const std::string folder = QDir::cleanPath(dir).toStdString();
  // Three openings in order: OnOpenFile(0), the folder button of "gone", and the double click on
  // the name. The two tries at the missing file and the double click on the button area add
  // nothing.
  EXPECT_EQ(paths, (std::vector<std::string>{folder + "/here.mp4", folder, folder + "/here.mp4"}));
}

// A bare desktop: no file manager on a bus, no launcher for Qt, no portal. "打开文件夹" says on
// the page that nothing can open the folder, until something can.
TEST_F(DownedPageTest, AFolderNothingCanOpenIsSaidSoOnThePage) {
  // An empty directory: as PATH it offers no program to launch, and the bus address points at a
  // socket in it that does not exist.
  QTemporaryDir noPrograms;
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + noPrograms.filePath("no-bus").toLocal8Bit());
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", noPrograms.path().toLocal8Bit());
  DBHelper::Instance().SaveDowned(Item(L"here"));
  Start();
  auto* message = downed_->findChild<QLabel*>("downed_txt_msg");
  ASSERT_NE(message, nullptr);
  // isVisibleTo asks whether the label would show if the page were shown, so the result does not
  // depend on the page being the current one.
  EXPECT_FALSE(message->isVisibleTo(downed_));
  QTest::mouseClick(Button(DownedRow(0), "downed_btn_dir"), Qt::LeftButton);
  qputenv("PATH", path);
  EXPECT_TRUE(message->isVisibleTo(downed_));
  EXPECT_EQ(message->text(), "无法打开文件夹：这个桌面上没有可以打开文件夹的程序");
  EXPECT_EQ(message->textFormat(), Qt::PlainText);

  // With a handler for file URLs in place the same click now succeeds, which must also take the
  // message away.
  Opened opened;
  QTest::mouseClick(Button(DownedRow(0), "downed_btn_dir"), Qt::LeftButton);
  EXPECT_EQ(opened.paths.size(), 1);
  EXPECT_FALSE(message->isVisibleTo(downed_));
}

TEST_F(DownedPageTest, HoverShowsTheButtonsInPlaceOfTheTime) {
  DBHelper::Instance().SaveDowned(Item(L"a"));
  Start();
  QWidget* row = DownedRow(0);
  EXPECT_TRUE(row->findChild<QWidget*>("listitem_filetime")->isVisible());
  EXPECT_FALSE(row->findChild<QWidget*>("listitem_btns")->isVisible());
  QEvent enter(QEvent::Enter), leave(QEvent::Leave);
  // sendEvent delivers at once, so the row has already switched when the next line runs; no real
  // pointer is moved.
  QApplication::sendEvent(row, &enter);
  EXPECT_FALSE(row->findChild<QWidget*>("listitem_filetime")->isVisible());
  EXPECT_TRUE(row->findChild<QWidget*>("listitem_btns")->isVisible());
  QApplication::sendEvent(row, &leave);
  EXPECT_TRUE(row->findChild<QWidget*>("listitem_filetime")->isVisible());
  EXPECT_FALSE(row->findChild<QWidget*>("listitem_btns")->isVisible());
}

TEST_F(DownedPageTest, DeletingEntriesKeepsTheFilesAndSurvivesARestart) {
  // Built in the order a, b, c, so the page shows c, b, a from the top.
  auto a = Item(L"a"), b = Item(L"b"), c = Item(L"c");
  for (auto& item : {a, b, c}) DBHelper::Instance().SaveDowned(item);
  Start();
  // Highlights "a" at row 2, below the row about to be deleted; the index has to drop to 1 with
  // it.
  Downed().OnItemClick(2, DownedRow(2));
  QTest::mouseClick(Button(DownedRow(1), "downed_btn_delete"), Qt::LeftButton);  // "b"
  Settle();
  ASSERT_EQ(Downed().Rows().size(), 2u);
  EXPECT_EQ(Name(0), "c.mp4");
  EXPECT_EQ(Name(1), "a.mp4");
  // The highlight stays on "a", which moved up.
  EXPECT_EQ(Downed().Selected(), 1);
  EXPECT_TRUE(DownedRow(1)->property("selected").toBool());
  EXPECT_FALSE(DownedRow(0)->property("selected").toBool());
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(WideToUtf8(b.down_file)));
  // Deleting the highlighted entry leaves nothing highlighted.
  QTest::mouseClick(Button(DownedRow(1), "downed_btn_delete"), Qt::LeftButton);  // "a"
  EXPECT_EQ(Downed().Selected(), -1);
  EXPECT_FALSE(DownedRow(0)->property("selected").toBool());

  // Nothing is highlighted at this point, and clearing the whole list must keep it at -1.
  downed_->findChild<QPushButton*>("downed_btn_deleteall")->click();
  EXPECT_EQ(Downed().Selected(), -1);
  Settle();
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(Downed().Rows().empty());
  for (auto& item : {a, b, c}) EXPECT_TRUE(std::filesystem::exists(WideToUtf8(item.down_file)));

  // Starting again loads the page from the emptied table, so a deletion made only on screen would
  // bring rows back here.
  Start();
  QWidget* empty = downed_->findChild<QWidget*>("downed_list_null");
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->findChild<QLabel*>("downed_null_text")->text(), "没有已经下载完的文件");
  // An empty list has no row widget even at position 0.
  EXPECT_EQ(UIDowned::Instance().ListView()->RowAt(0), nullptr);
}

}  // namespace

#include "DownedPageTest.moc"
