// The search page: searching state, share-link refusal, result rows, selection, the download
// button, on a real page with the notify center on the Qt event loop.
#include <QTest>

#include "HomeTestUtil.h"
#include "Utils/Log.h"
#include "support/TestSupport.h"

namespace hometest {
namespace {

using testsupport::WaitUntil;

// Drives the search page with simulated keys, clicks and hovers, then checks its widgets and the
// events it posts. Each test builds its own HomePage, which sets up the notify center and binds
// the UIHome singleton to a new page. A search posts SearchShare and leaves the page in its
// searching state; the tests then call ShowResults themselves, as the answer that ends this state
// and fills the list. Posted events arrive through the Qt event loop, so they are read through
// Delivered, which waits for them first.
TEST(Home, ReturnEnterAndTheButtonSearchAlike) {
  HomePage home;
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"Return", [&] { QTest::keyClick(home.Input(), Qt::Key_Return); }},
      {"keypad Enter", [&] { QTest::keyClick(home.Input(), Qt::Key_Enter); }},
      {"button", [&] { QTest::mouseClick(home.Button(), Qt::LeftButton); }},
  };
  for (const auto& c : cases) {
    // The recorder keeps events across cases, so without this the second case would count two
    // searches instead of one.
    home.events.clear();
    home.Input()->setText(QStringLiteral("电影 合集"));
    c.act();
    auto posted = home.Delivered(EventUIType::SearchShare);
    // An assert, because the next lines index the first element and would read past an empty
    // vector.
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].value, 0) << c.name;
    EXPECT_EQ(posted[0].text1, L"电影 合集") << c.name;
    EXPECT_TRUE(UIHome::Instance().Searching()) << c.name;
    EXPECT_FALSE(home.Input()->isEnabled()) << c.name;
    EXPECT_FALSE(home.Button()->isEnabled()) << c.name;
    EXPECT_TRUE(home.Find("home_list_searching")->isVisible()) << c.name;
    // While searching, nothing more can be started.
    QTest::keyClick(home.Input(), Qt::Key_Return);
    // Delivered does not clear the record, so a count that is still 1 means the second Return
    // added nothing.
    EXPECT_EQ(home.Delivered(EventUIType::SearchShare).size(), 1u) << c.name;

    // Results end the searching state and enable the input again, which the next case needs to
    // send its own key or click.
    UIHome::Instance().ShowResults({Result(L"a.mkv")});
    EXPECT_FALSE(UIHome::Instance().Searching()) << c.name;
    EXPECT_TRUE(home.Input()->isEnabled()) << c.name;
    EXPECT_TRUE(home.Button()->isEnabled()) << c.name;
    EXPECT_FALSE(home.Find("home_list_searching")->isVisible()) << c.name;
    EXPECT_EQ(home.Adapter()->getCount(), 1) << c.name;
  }
  // Other keys only type.
  home.events.clear();
  // The last case ended with results, so the input is enabled here and it is the keys themselves
  // that start no search.
  QTest::keyClick(home.Input(), Qt::Key_A);
  QTest::keyClick(home.Input(), Qt::Key_Escape);
  EXPECT_TRUE(home.Delivered(EventUIType::SearchShare).empty());
}

TEST(Home, TheSearchingIconMoves) {
  HomePage home;
  auto* icon = home.Find<QLabel>("home_icon_searching");
  home.Input()->setText(QStringLiteral("k"));
  ASSERT_TRUE(UIHome::Instance().OnSearch());
  // A pixmap's cache key changes when its content is replaced, so comparing keys detects a new
  // frame without comparing pixels.
  const qint64 first = icon->pixmap().cacheKey();
  ASSERT_FALSE(icon->pixmap().isNull());
  EXPECT_TRUE(WaitUntil([&] { return icon->pixmap().cacheKey() != first; }, std::chrono::seconds(2)));
  UIHome::Instance().ShowResults({});
  // Taken after the results arrived: the same key 100 ms later shows that the animation has
  // stopped, not just that the icon is hidden.
  const qint64 stopped = icon->pixmap().cacheKey();
  testsupport::SpinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(icon->pixmap().cacheKey(), stopped);
  // Frames differ as the magnifier goes round, with or without a skin.
  const QImage a = SearchMoveFrame({}, {96, 96}, 0).toImage();
  // Both frames have the same size and the same empty first argument, so the step from 0 to 0.25
  // alone must change the picture.
  const QImage b = SearchMoveFrame({}, {96, 96}, 0.25).toImage();
  EXPECT_NE(a, b);
}

TEST(Home, ShareLinksAreRefusedInTheInputAndClearTheList) {
  HomePage home;
  const struct {
    QString keyword;
    bool posted;
  } cases[] = {
      {QStringLiteral("https://pan.baidu.com/s/1AbC"), false},
      {QStringLiteral("链接 yun.baidu.com/s/xyz 提取码"), false},
      {QStringLiteral("pan.baidu.com 电影"), true},
      {QStringLiteral("/s/"), true},
      {QString(), true},  // an empty keyword goes to the server as well
  };
  for (const auto& c : cases) {
    // An old row goes in first, so that a count of 0 below proves the list was cleared, also for a
    // refused keyword. The call also ends the search that a posted case before it left running.
    UIHome::Instance().ShowResults({Result(L"old.mkv")});
    home.events.clear();
    home.Input()->setText(c.keyword);
    // The table separates the two parts of a share link: the host without "/s/" is searched, "/s/"
    // without the host is searched, and both together are refused even in the middle of other
    // text.
    EXPECT_EQ(UIHome::Instance().OnSearch(), c.posted) << c.keyword.toStdString();
    auto posted = home.Delivered(EventUIType::SearchShare);
    EXPECT_EQ(home.Adapter()->getCount(), 0) << c.keyword.toStdString();
    EXPECT_TRUE(home.Find("home_list_null")->isVisible()) << c.keyword.toStdString();
    if (c.posted) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].text1, FromQ(c.keyword));
    } else {
      EXPECT_TRUE(posted.empty());
      // The refusal replaces the typed text with this message, and the input stays enabled so that
      // the user can type again at once.
      EXPECT_EQ(home.Input()->text(), QStringLiteral("这里是搜索，不可以填 分享链接"));
      EXPECT_FALSE(UIHome::Instance().Searching());
      EXPECT_TRUE(home.Input()->isEnabled());
    }
  }
}

TEST(Home, RowsShowTheResultAndAMessageRowHasNoButton) {
  HomePage home;
  // The second item is written out in field order: link, user, an unused text here, name, size.
  // With an empty link and the message in the name field it becomes a message row.
  UIHome::Instance().ShowResults({Result(L"<b>电影</b>.mkv", L"https://pan.baidu.com/s/1a", L"张三", L"1.5GB"),
                                  {L"", L"", L"", L"搜索不到[k]相关的文件，请换个关键字试试", L""}});
  EXPECT_FALSE(home.Find("home_list_null")->isVisible());
  QWidget* result = home.Row(0);
  QWidget* message = home.Row(1);
  ASSERT_TRUE(result && message);
  // The tags must come through as literal characters, because a file name is text and not markup.
  EXPECT_EQ(HomePage::FileName(result), QStringLiteral("<b>电影</b>.mkv"));
  EXPECT_EQ(HomePage::Label(result, "listitem_filesize"), QStringLiteral("1.5GB"));
  EXPECT_EQ(HomePage::Label(result, "listitem_filetime"), QStringLiteral("张三"));
  // A QLabel left on automatic format would render a user name that looks like HTML, so the plain
  // format is checked as well as the text.
  EXPECT_EQ(result->findChild<QLabel*>("listitem_filetime")->textFormat(), Qt::PlainText);
  EXPECT_EQ(HomePage::FileName(message), QStringLiteral("搜索不到[k]相关的文件，请换个关键字试试"));

  for (QWidget* row : {result, message}) {
    const bool hasLink = row == result;
    // Hovering swaps the user name for the button area, and leaving swaps them back; both
    // directions are checked on both kinds of row.
    HomePage::Hover(row);
    EXPECT_FALSE(HomePage::Child(row, "listitem_filetime")->isVisible());
    EXPECT_TRUE(HomePage::Child(row, "listitem_btns")->isVisible());
    // A message row shows an empty button area in the user name's place.
    EXPECT_EQ(HomePage::Child(row, "home_btn_down")->isVisible(), hasLink);
    HomePage::Leave(row);
    EXPECT_TRUE(HomePage::Child(row, "listitem_filetime")->isVisible());
    EXPECT_FALSE(HomePage::Child(row, "listitem_btns")->isVisible());
  }
  EXPECT_EQ(HomePage::Child(result, "home_btn_down")->toolTip(), QStringLiteral("下载"));
}

// A name's line breaks and tabs read as spaces (the colour text draws one line); any other
// control character stays visibly replaced.
TEST(Home, LineBreaksInANameAreSpacesOtherControlsStayMarked) {
  HomePage home;
  UIHome::Instance().ShowResults({Result(L"第一行\r\n第二行\t[完]\x01.mp4", L"https://pan.baidu.com/s/1a", L"张\n三", L"1KB")});
  QWidget* row = home.Row(0);
  ASSERT_NE(row, nullptr);
  // Each character is replaced by itself: "\r\n" gives two spaces, the tab gives one, and \x01
  // becomes U+FFFD.
  EXPECT_EQ(HomePage::FileName(row), QString::fromWCharArray(L"第一行  第二行 [完]\xfffd.mp4"));
  // The user name follows a different rule from the file name: its line feed becomes U+FFFD, not a
  // space.
  EXPECT_EQ(HomePage::Label(row, "listitem_filetime"), QString::fromWCharArray(L"张\xfffd三"));
}

TEST(Home, TheSelectionMovesOnClickAndOutlivesANewSearch) {
  HomePage home;
  // Looks the row up by position at each call, so the answer is about the widget that shows this
  // position now.
  auto checked = [&](int position) { return home.Row(position)->property("checked").toBool(); };
  UIHome::Instance().ShowResults({Result(L"a"), Result(L"b"), Result(L"c")});
  // -1 stands for no selection.
  EXPECT_EQ(home.Adapter()->Selected(), -1);
  QTest::mouseClick(home.Row(1), Qt::LeftButton);
  EXPECT_EQ(home.Adapter()->Selected(), 1);
  EXPECT_TRUE(checked(1));
  QTest::mouseClick(home.Row(2), Qt::LeftButton);
  EXPECT_FALSE(checked(1));
  EXPECT_TRUE(checked(2));
  // A click on the file name (which lets the mouse through) selects the row too.
  QTest::mouseClick(HomePage::Child(home.Row(0), "listitem_filename"), Qt::LeftButton);
  EXPECT_TRUE(checked(0));

  home.Input()->setText(QStringLiteral("k"));
  UIHome::Instance().OnSearch();
  UIHome::Instance().ShowResults({Result(L"x"), Result(L"y")});
  // The selection is a position, not an item: row 0 was clicked in the old list, so row 0 of the
  // new list is checked.
  EXPECT_TRUE(checked(0));
  EXPECT_FALSE(checked(1));
  QTest::mouseClick(home.Row(1), Qt::LeftButton);
  UIHome::Instance().ShowResults({Result(L"only")});
  // Position 1 does not exist in a list of one row. No row is checked, but the adapter keeps the
  // 1, and the mark returns once the list has two rows again.
  EXPECT_FALSE(checked(0));
  EXPECT_EQ(home.Adapter()->Selected(), 1);
  UIHome::Instance().ShowResults({Result(L"x"), Result(L"y")});
  EXPECT_TRUE(checked(1));
}

TEST(Home, TheDownloadButtonPostsItsOwnRowsLink) {
  HomePage home;
  std::vector<SearchResultItem> rows;
  // Each link ends in its row's own number, so a posted link tells which row it came from.
  for (int i = 0; i < 200; ++i)
    rows.push_back(Result(L"f" + std::to_wstring(i), L"https://pan.baidu.com/s/" + std::to_wstring(i)));
  rows[151].Link.clear();  // a row without a link hands nothing over
  UIHome::Instance().ShowResults(rows);
  // Rows are recycled as the list scrolls: the button must name the row it now shows.
  home.List()->ScrollToPosition(150);
  // Lets pending events run after the scroll, before the rows are looked up.
  QCoreApplication::processEvents();
  for (int position : {150, 151, 152}) {
    QWidget* row = home.Row(position);
    ASSERT_TRUE(row) << position;
    HomePage::Hover(row);
    auto* down = row->findChild<QAbstractButton*>("home_btn_down");
    if (position == 151) {
      EXPECT_FALSE(down->isVisible());
      // The button is hidden here and cannot be clicked, so the handler is called directly to show
      // that an empty link posts nothing.
      home.Adapter()->OnDownClick(position);
    } else {
      QTest::mouseClick(down, Qt::LeftButton);
    }
    HomePage::Leave(row);
  }
  auto opened = home.Delivered(EventUIType::OpenSearchResult);
  // Three rows were tried and two events are expected, for 150 and 152; row 151 has no link.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].value, 1);
  EXPECT_EQ(opened[0].text1, L"https://pan.baidu.com/s/150");
  EXPECT_EQ(opened[1].text1, L"https://pan.baidu.com/s/152");
  // With 200 results, fewer than 20 row widgets may exist, which confirms that the rows checked
  // above were recycled ones.
  EXPECT_LT(home.List()->BuiltRows(), 20);
}

TEST(Home, ARowThatCannotBeFilledIsLogged) {
  testsupport::TempProgramDir dir;
  // The log goes into the temporary folder, which is declared first and so outlives the page and
  // the logging.
  LogInit(dir.dataDir());
  HomePage home;
  UIHome::Instance().ShowResults({Result(L"a")});
  // The list holds one item, so position 7 is out of range; row 0 only lends its widget to be
  // filled.
  home.Adapter()->getView(7, home.Row(0));
  // The line must have reached the file before ReadLogs looks for it.
  LogFlush();
  EXPECT_NE(testsupport::ReadLogs(dir.dataDir()).find("home getview error"), std::string::npos);
  LogShutdown();
}

}  // namespace
}  // namespace hometest
