// The add-link page end to end: the page in a host window, a notify center on a Qt timer, the
// dispatcher's share-link row queueing real work-pool jobs against the stand-in link server and
// netdisk, the captcha dialog, and the queued rows in a real database.
#include <chrono>
#include <filesystem>
#include <future>

#include <QBuffer>
#include <QImage>
#include <QTest>

#include "AddNewFixture.h"
#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "DAL/LinkServerWork.h"
#include "Utils/AppContext.h"
#include "Utils/Log.h"
#include "Utils/ThreadPool.h"
#include "peers/LinkServerStandIn.h"
#include "peers/NetdiskStandIn.h"
#include "peers/TestCerts.h"
#include "trayicon/VCodeDlg.h"

namespace addnewtest {
namespace {

constexpr uint8_t kKey = 0x37;

// Five nodes in display order: row 0 电影, 1 a.mkv, 2 b.mkv, 3 空, 4 c.txt. The three files add up to
// 1536 + 1 + 7 = 1544 bytes, and the tests count on these rows and sums. b.mkv has a path that
// climbs out of its folder, c.txt has markup in its name, and 空 is a folder without files.
const char kTree[] = R"([
  {"share_fsid":"101","isdir":true,"local_mtime":1594700000,"path":"/电影","server_filename":"电影","size":0,
   "zilist":[
     {"share_fsid":"102","isdir":false,"local_mtime":1594700000,"path":"/电影/a.mkv","server_filename":"a.mkv","size":1536},
     {"share_fsid":"103","isdir":false,"local_mtime":1594700000,"path":"/电影/../../b.mkv","server_filename":"b.mkv","size":1},
     {"share_fsid":"106","isdir":true,"local_mtime":1594700000,"path":"/电影/空","server_filename":"空","size":0,"zilist":[]}]},
  {"share_fsid":"104","isdir":false,"local_mtime":1594700000,"path":"/c.txt","server_filename":"<b>c</b>.txt","size":7}
])";

class AddNewEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }

  void SetUp() override {
    const std::string host = netdisk_.server().HostPort();  // "127.0.0.1:port"
    dir_.WriteSettings(peers::CaBundleSetting() + link_.SettingsLines() + netdisk_.SettingsLines() +
                       "NetdiskDomain=" + host.substr(host.find('.') + 1) + "\nEnvelopeKey=" + std::to_string(kKey) +
                       "\n");
    LogInit(dir_.dataDir());
    AppContext::Instance().SetApiBase(Utf8ToWide(link_.BaseAddress()));
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    // Serves a real PNG, because the captcha test expects the dialog to hold a pixmap that is not
    // null.
    netdisk_.server().Route("GET", "/genimage", [](const peers::Request&) {
      QImage image(90, 30, QImage::Format_RGB32);
      image.fill(Qt::darkYellow);
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, "PNG");
      return peers::Response::Text(200, bytes.toStdString());
    });
    // The dispatcher's share-link row.
    SubscribeEventUI([](const EventUI& e) {
      if (e.type == static_cast<int32_t>(EventUIType::ParseShareLink)) ParseShareLinkTask(e.text1, e.value == 1);
    });
    AppContext::Instance().connected = false;
    // The pages' controllers need the open database, so the window is built after Open().
    host_ = BuildAddNewHost(QSize(660, 600));
    page_ = host_->findChild<QWidget*>("page_addnew");
    host_->show();
    // With no download folder set, the download button would open a folder picker. The trailing
    // '/' lets the tests compare the path directly with down_dir.
    UISetting::Instance().SetDownPath(Utf8ToWide(dir_.dir() + "下载/"));
  }

  void TearDown() override {
    // Disk jobs create folders inside dir_, so they finish before anything is taken down. Queued
    // database writes are drained before Close() for the same reason.
    WaitDiskJobs();
    host_.reset();
    UnsubscribeEventUI();
    DrainDb();
    DBHelper::Instance().Close();
    LogShutdown();
  }

  // A share the link server does not hold yet, on the netdisk as `key`.
  void AddShare(const std::string& key, const std::string& linkText, peers::StandInNetdiskShare onNetdisk,
                const std::string& pwd = "") {
    // The key without its first character is the surl, so "1coded" gives "coded"; tests that set
    // .surl on the netdisk share follow the same rule. linkText is spelled as the page posts it:
    // the link alone, or the link followed by " 提取码: " and the code.
    netdisk_.AddShare(key, onNetdisk);
    peers::StandInShare s;
    s.bdlink = netdisk_.ShareLink(key);
    s.surl = key.substr(1);
    s.pwd = pwd;
    s.bdclnd = "ls-" + key;
    s.link = "分享 " + key + " 创建于 2020-07-14";
    s.filelistJson = kTree;
    link_.AddShare(linkText, s);
  }

  std::wstring Link(const std::string& key) { return Utf8ToWide(netdisk_.ShareLink(key)); }

  void Submit(const std::wstring& link, const std::wstring& code) {
    auto* input = page_->findChild<QLineEdit*>("addnew_input_link");
    input->setText(ToQ(link));
    page_->findChild<QLineEdit*>("addnew_input_pwd")->setText(ToQ(code));
    QTest::mouseClick(page_->findChild<QPushButton*>("addnew_btn_link"), Qt::LeftButton);
  }

  // Visibility is asked relative to the page, so the answer does not depend on which tab is
  // current. Errors are shown in this panel too, which makes it the end signal for success and
  // failure alike.
  bool FilesShown() { return page_->findChild<QWidget*>("addnew_div_files")->isVisibleTo(page_); }
  std::wstring LinkInfo() { return FromQ(page_->findChild<QLabel*>("addnew_txt_linkinfo")->text()); }
  AddNewTreeAdapter* Adapter() {
    return dynamic_cast<AddNewTreeAdapter*>(page_->findChild<AdapterTreeView*>("addnew_tree_view")->adapter());
  }
  // Waits until exactly one dialog is open and has shown an image. Null means that no single
  // dialog was open at the last look.
  static VCodeDlg* WaitDialog() {
    VCodeDlg* found = nullptr;
    testsupport::WaitUntil([&] {
      auto open = VCodeAsker::Instance().OpenDialogs();
      found = open.size() == 1 ? open[0] : nullptr;
      return found && found->imagesShown() > 0;
    });
    return found;
  }
  static void Answer(VCodeDlg* dialog, const char* code) {
    dialog->findChild<QLineEdit*>("input_code")->setText(code);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btn_code"), Qt::LeftButton);
  }

  testsupport::TempProgramDir dir_;
  peers::LinkServerStandIn link_{kKey};
  peers::NetdiskStandIn netdisk_;
  QtNotifyCenter center_;
  std::unique_ptr<QWidget> host_;
  QWidget* page_ = nullptr;
};

TEST_F(AddNewEndToEnd, OpenShareCheckedPartlyQueuesExactlyThoseFiles) {
  AddShare("1open", WideToUtf8(Link("1open")), {});
  Submit(Link("1open"), L"");
  EXPECT_TRUE(page_->findChild<QWidget*>("addnew_div_network")->isVisibleTo(page_));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesShown(); }));
  EXPECT_EQ(LinkInfo(), L"分享 1open 创建于 2020-07-14");
  AddNewTreeAdapter* tree = Adapter();
  ASSERT_EQ(tree->Count(), 5u);  // 电影, a, b, 空, c
  // Folders count neither as files nor in the size, hence 3 files out of 5 rows.
  EXPECT_EQ(FromQ(page_->findChild<QLabel*>("addnew_filetree_state")->text()),
            AddNewTreeAdapter::SummaryText(3, 3, 1544, 1544));
  // Uncheck b.mkv by clicking its row.
  auto* view = page_->findChild<AdapterTreeView*>("addnew_tree_view");
  QTest::mouseClick(view->RowOf(2), Qt::LeftButton, {}, QPoint(150, 10));
  // State 2 is partly checked: a.mkv is still on and b.mkv is off.
  EXPECT_EQ(tree->GetItem(0).check_state, 2);
  QTest::mouseClick(page_->findChild<QPushButton*>("addnew_btn_downselect"), Qt::LeftButton);
  EXPECT_EQ(UIMain::Instance().current(), UIMain::PageIndex("menuitem_downing"));
  EXPECT_EQ(QueuedRows().size(), 2u);
  // The rows are in the downloading list at once, but their database writes run on a pool and must
  // finish before the read.
  DrainDb();
  std::vector<DowningItem> stored;
  DBHelper::Instance().GetDowningList(stored);
  ASSERT_EQ(stored.size(), 2u);
  const std::wstring folder = Utf8ToWide(dir_.dir() + "下载/");
  EXPECT_EQ(stored[0].share_fsid, L"102");
  EXPECT_EQ(stored[1].share_fsid, L"104");
  for (const DowningItem& row : stored) {
    EXPECT_EQ(row.down_dir, folder);
    EXPECT_EQ(row.down_state, L"waiting");
    EXPECT_TRUE(SanitizeSavePath(row.down_dir, row.path).starts_with(folder));
  }
  // Consecutive times keep the rows in tree order.
  EXPECT_EQ(stored[1].down_time, stored[0].down_time + 1);
  // The share's empty folder, made on the disk lane.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::is_directory(dir_.dir() + "下载/电影/空"); }));
}

TEST_F(AddNewEndToEnd, CodedShareWithRightAndWrongCode) {
  AddShare("1coded", WideToUtf8(Link("1coded")) + " 提取码: ab12", {.code = "ab12", .surl = "coded"}, "ab12");
  // The link server hands out zz99 while the netdisk accepts only ab12, so the code is refused at
  // the netdisk.
  AddShare("1wrong", WideToUtf8(Link("1wrong")) + " 提取码: zz99", {.code = "ab12", .surl = "wrong"}, "zz99");
  Submit(Link("1coded"), L"ab12");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesShown(); }));
  EXPECT_EQ(Adapter()->Count(), 5u);
  EXPECT_EQ(link_.ReceivedSekey(netdisk_.ShareLink("1coded")), "pwd=ab12 sekey=" + netdisk_.LastRandsk());
  // Clears the first result, so that the wait below can only be met by the second.
  UIAddNew::Instance().Reset();
  Submit(Link("1wrong"), L"zz99");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesShown(); }));
  EXPECT_EQ(LinkInfo(), L"打开分享链接失败：提取码错误");
  EXPECT_TRUE(page_->findChild<QLabel*>("addnew_txt_linkinfo")->styleSheet().contains("#ff4d4f"));
  EXPECT_EQ(Adapter()->Count(), 0u);
}

TEST_F(AddNewEndToEnd, CaptchaWrongAsksAgainRightGoesOnClosedEnds) {
  AddShare("1cap", WideToUtf8(Link("1cap")) + " 提取码: ab12",
           {.code = "ab12", .surl = "cap", .captcha = true, .captchaCode = "x7y8"}, "ab12");
  Submit(Link("1cap"), L"ab12");
  VCodeDlg* dialog = WaitDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->imageControl()->pixmap().isNull());
  Answer(dialog, "bad1");
  // Without this wait, WaitDialog() could return the answered dialog, which already shows an
  // image.
  ASSERT_TRUE(testsupport::WaitUntil([] { return VCodeAsker::Instance().OpenDialogs().empty(); }));
  dialog = WaitDialog();  // asked again, with a fresh image
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(netdisk_.CaptchasIssued(), 2);
  Answer(dialog, "x7y8");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesShown(); }));
  EXPECT_EQ(Adapter()->Count(), 5u);

  // Closing the dialog ends the job with the designed message.
  UIAddNew::Instance().Reset();
  // No captchaCode is set, since this captcha is closed and never answered.
  AddShare("1cap2", WideToUtf8(Link("1cap2")) + " 提取码: ab12", {.code = "ab12", .surl = "cap2", .captcha = true},
           "ab12");
  Submit(Link("1cap2"), L"ab12");
  dialog = WaitDialog();
  ASSERT_NE(dialog, nullptr);
  QTest::mouseClick(dialog->findChild<QPushButton*>("btn_close"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesShown(); }));
  EXPECT_EQ(LinkInfo(), L"打开分享链接失败：提取码错误");
}

TEST_F(AddNewEndToEnd, ExpiredAndCancelledSharesShowTheirTexts) {
  const struct {
    const char* key;
    peers::SharePageKind page;
    const wchar_t* text;
  } cases[] = {{"1gone", peers::SharePageKind::Expired, L"打开分享链接失败：该分享文件已过期"},
               {"1cancel", peers::SharePageKind::Cancelled, L"打开分享链接失败：分享的文件已经被取消"}};
  for (const auto& c : cases) {
    // Each case starts from the empty form, or the previous case's panel would end the wait early.
    UIAddNew::Instance().Reset();
    AddShare(c.key, WideToUtf8(Link(c.key)), {.page = c.page});
    Submit(Link(c.key), L"");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesShown(); })) << c.key;
    EXPECT_EQ(LinkInfo(), c.text);
    EXPECT_EQ(Adapter()->Count(), 0u);
    EXPECT_EQ(FromQ(page_->findChild<QLabel*>("addnew_filetree_state")->text()),
              AddNewTreeAdapter::SummaryText(0, 0, 0, 0));
  }
}

TEST_F(AddNewEndToEnd, ExitWithACaptchaOpenLeavesNoWorkerWaiting) {
  AddShare("1exit", WideToUtf8(Link("1exit")) + " 提取码: ab12", {.code = "ab12", .surl = "exit", .captcha = true},
           "ab12");
  // The job on a thread of its own, so the test sees when it returns.
  auto job = std::async(std::launch::async, [&] { ParseShareLinkWork(Link("1exit") + L" 提取码: ab12", false); });
  ASSERT_NE(WaitDialog(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  // page_ dangles from here on, and the reset in TearDown then does nothing.
  host_.reset();  // the window goes: the page unregisters and answers the captcha "closed"
  // wait_for blocks this thread without running its event loop, so the job has to be released by
  // the window's destruction itself and not by an event delivered later.
  EXPECT_EQ(job.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // Also covers the time spent in host_.reset(), which the wait above does not measure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(testsupport::WaitUntil([] { return VCodeAsker::Instance().OpenDialogs().empty(); }));
  EXPECT_EQ(GetCaptchaDialog(), nullptr);
  EXPECT_EQ(GetAddNewPage(), nullptr);
}

}  // namespace
}  // namespace addnewtest
