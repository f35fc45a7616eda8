// The search page against the stand-in link server: the page posts the search, the event is
// dispatched to the search task as the main window does, and the worker's rows come back to the
// page; a result's download button posts its link for the add-link page.
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

#include "DAL/HttpHelper.h"
#include "DAL/LinkServerWork.h"
#include "HomeTestUtil.h"
#include "Utils/AppContext.h"
#include "Utils/TextHelper.h"
#include "peers/LinkServerStandIn.h"
#include "peers/TestCerts.h"
#include "support/TestSupport.h"

namespace hometest {
namespace {

constexpr uint8_t kEnvelopeKey = 0x29;

class HomeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }

  void SetUp() override {
    dir_.WriteSettings(peers::CaBundleSetting() + link_.SettingsLines() +
                       "EnvelopeKey=" + std::to_string(kEnvelopeKey) + "\n");
    AppContext::Instance().SetApiBase(Utf8ToWide(link_.BaseAddress()));
    // The main window's dispatcher row for a search.
    home_ = std::make_unique<HomePage>([](const EventUI& e) {
      if (e.type == static_cast<int32_t>(EventUIType::SearchShare)) SearchShareTask(e.text1);
    });
    QString sheet;
    for (const char* name : {":/qss/style.qss", ":/qss/home.qss"}) {
      QFile file(QString::fromLatin1(name));
      if (file.open(QIODevice::ReadOnly)) sheet += QString::fromUtf8(file.readAll());
    }
    home_->page->setStyleSheet(QStringLiteral("QWidget#page_home { background: white; }") + sheet);
  }

  // Types the keyword, presses Return and waits for the worker's rows.
  void Search(const QString& keyword) {
    home_->Input()->setText(keyword);
    QTest::keyClick(home_->Input(), Qt::Key_Return);
    ASSERT_TRUE(UIHome::Instance().Searching());
    // A watchdog, not a time limit: a failed reply is retried, and a loaded machine is slow.
    ASSERT_TRUE(testsupport::WaitUntil([] { return !UIHome::Instance().Searching(); }, std::chrono::seconds(90)));
    QCoreApplication::processEvents();
  }

  // With VARNEL_SCREENSHOTS set, the page is saved there as <name>.png.
  void Screenshot(const char* name) {
    const QString dir = qEnvironmentVariable("VARNEL_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    home_->page->grab().save(dir + "/" + name + ".png");
  }

  testsupport::TempProgramDir dir_;
  peers::LinkServerStandIn link_{kEnvelopeKey};
  std::unique_ptr<HomePage> home_;
};

TEST_F(HomeEndToEnd, ResultsAreListedAndTheDownloadButtonPostsTheLink) {
  link_.SetSearch("电影", R"([
    {"Link":"https://pan.baidu.com/s/1aBc","UserName":"张三","UserID":"42","FileName":"电影 [1080p].mkv","FileSize":1610612736},
    {"Link":"https://pan.baidu.com/s/1dEf","UserName":"李四","UserID":"7","FileName":"<b>预告</b>.mp4","FileSize":0},
    {"Link":"https://pan.baidu.com/s/1gHi","UserName":"王五","UserID":"9","FileName":"花絮\n幕后.zip","FileSize":52428800}
  ])");
  Search(QStringLiteral("电影"));
  const peers::Request request = link_.server().Requests().at(0);
  EXPECT_EQ(request.path, "/api/submitesearch");
  EXPECT_EQ(peers::DecodedQueryValue(request, "key"), "电影");
  ASSERT_EQ(home_->Adapter()->getCount(), 3);
  EXPECT_FALSE(home_->Find("home_list_null")->isVisible());
  QWidget* first = home_->Row(0);
  EXPECT_EQ(HomePage::FileName(first), QStringLiteral("电影 [1080p].mkv"));
  EXPECT_EQ(HomePage::Label(first, "listitem_filesize"), ToQ(FormatSize(1610612736)));
  EXPECT_EQ(HomePage::Label(first, "listitem_filetime"), QStringLiteral("张三"));
  EXPECT_EQ(HomePage::FileName(home_->Row(1)), QStringLiteral("<b>预告</b>.mp4"));
  EXPECT_EQ(HomePage::Label(home_->Row(1), "listitem_filesize"), QString());
  EXPECT_EQ(HomePage::FileName(home_->Row(2)), QStringLiteral("花絮 幕后.zip"));  // the line break reads as a space
  QTest::mouseClick(home_->Row(2), Qt::LeftButton);
  Screenshot("home-results");

  HomePage::Hover(first);
  QTest::mouseClick(first->findChild<QAbstractButton*>("home_btn_down"), Qt::LeftButton);
  auto opened = home_->Delivered(EventUIType::OpenSearchResult);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].value, 1);
  EXPECT_EQ(opened[0].text1, L"https://pan.baidu.com/s/1aBc");
}

// Red pixels of the row's file name.
int RedPixels(QWidget* row) {
  const QImage image =
      HomePage::Child(row, "listitem_filename")->grab().toImage().convertToFormat(QImage::Format_RGB32);
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n += c.red() > 200 && c.green() < 90 && c.blue() < 90;
    }
  return n;
}

TEST_F(HomeEndToEnd, NothingFoundAndFailuresShowOneMessageRowWithTheKeywordInRed) {
  const struct {
    const char* name;
    std::optional<peers::Response> reply;
    QString row;
  } cases[] = {
      {"nothing found", std::nullopt, QStringLiteral("搜索不到[无此文件]相关的文件，请换个关键字试试")},
      {"server message", link_.Fail("搜索太频繁"), QStringLiteral("搜索[无此文件]时发生错误[搜索太频繁],请重试")},
      {"no reply", peers::Response::Drop(), QStringLiteral("搜索[无此文件]时发生错误[网络错误],请重试")},
  };
  for (const auto& c : cases) {
    link_.SetReply("/api/submitesearch", c.reply);
    Search(QStringLiteral("无此文件"));
    ASSERT_EQ(home_->Adapter()->getCount(), 1) << c.name;
    QWidget* row = home_->Row(0);
    EXPECT_EQ(HomePage::FileName(row), c.row) << c.name;
    EXPECT_GT(RedPixels(row), 30) << c.name;
    HomePage::Hover(row);
    EXPECT_FALSE(HomePage::Child(row, "home_btn_down")->isVisible()) << c.name;
    HomePage::Leave(row);
    if (!c.reply) Screenshot("home-no-results");
  }
  // A plain result has no red at all.
  link_.SetReply("/api/submitesearch", std::nullopt);
  link_.SetSearch(
      "k",
      R"([{"Link":"https://pan.baidu.com/s/1","UserName":"u","UserID":"1","FileName":"普通文件.txt","FileSize":1}])");
  Search(QStringLiteral("k"));
  EXPECT_EQ(RedPixels(home_->Row(0)), 0);
  EXPECT_TRUE(home_->Delivered(EventUIType::OpenSearchResult).empty());
}

}  // namespace
}  // namespace hometest
