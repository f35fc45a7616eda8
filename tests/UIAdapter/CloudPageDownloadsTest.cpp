// Cloud downloads end to end in the real main window: its dispatcher, timer and six pages, the
// real workers and download engine, a real database, and the stand-in Tovi service serving the
// files. The user works the pages with mouse events only.
#include <filesystem>
#include <set>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "DAL/ToviTestUtil.h"
#include "UIAdapter/AdapterListView.h"
#include "UIAdapter/AdapterTreeView.h"
#include "UIAdapter/AddNewTreeAdapter.h"
#include "UIAdapter/UIDowned.h"
#include "UIAdapter/UIDowning.h"
#include "UIAdapter/UISetting.h"
#include "UIAdapter/UserListAdapter.h"
#include "Utils/AppContext.h"
#include "Utils/Hash.h"
#include "Utils/Log.h"
#include "Utils/ThreadPool.h"
#include "app/MainDlg.h"
#include "app/NotifyTimer.h"
#include "app/PageCalls.h"
#include "ariac/DownloadFile.h"
#include "ariac/DownloadManager.h"
#include "peers/FileHost.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/ToviPeer.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
constexpr int32_t kUser = 901;
// How long one step may take on a loaded two-core machine: the account and its root, a folder's
// tree, an offline request, or one download, which first waits for the window's 3-second
// scheduler tick. A hung step still ends well inside the test's time-out.
constexpr seconds kStep{45};

class CloudPageDownloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }

  void SetUp() override {
    dir_.WriteSettings(tovitest::SettingsFor(server_));
    LogInit(dir_.dataDir());
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    CreateNotifyCenter(QtDeliveryScheduler());
    // Connected already, so the window's timer schedules downloads and asks no link server.
    AppContext::Instance().connected = true;
    downDir_ = dir_.dir() + "下载/";
    tovitest::StoreAccount(tovi_, kUser, "ivy", "tok-ivy", 1);
  }

  void TearDown() override {
    EXPECT_TRUE(DownloadManager::Instance().StopAllAndWait(std::chrono::seconds(20)));
    // A share's empty folders are made on the disk lane, inside dir_.
    EXPECT_TRUE(g_auxPool.WaitIdle(std::chrono::seconds(60)));
    Settle();
    window_.reset();
    SetUserPage(nullptr);
    DeleteNotifyCenter();
    LogFlush();
    EXPECT_EQ(testsupport::ReadLogs(dir_.dataDir()).find("tok-ivy"), std::string::npos);
    LogShutdown();
    DBHelper::Instance().Close();
    AppContext::Instance().connected = false;
    AppContext::Instance().verify_tovi_hash = false;
  }

  // The program's window with every page, the download folder chosen and the file check set
  // on the settings page; waits for the account's root folder.
  void Start(bool fileCheck) {
    window_ = std::make_unique<CMainDlg>(false, DefaultPageCalls(), DefaultPageInits());
    window_->OnInitDialog();
    window_->show();
    UISetting::Instance().SetDownPath(Utf8ToWide(downDir_));
    ASSERT_NO_FATAL_FAILURE(SetFileCheck(fileCheck));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return UIUser::Instance().CurrentUserId() == kUser && !UIUser::Instance().Adapter()->Rows().empty(); },
        kStep))
        << "account " << UIUser::Instance().CurrentUserId() << ", " << UIUser::Instance().Adapter()->Rows().size()
        << " rows, message '" << Text("user_txt_msg").toStdString() << "'";
  }
  void SetFileCheck(bool on) {
    auto* combo = window_->findChild<QComboBox*>("setting_cmb_filehash");
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(on ? 1 : 0);
    ASSERT_EQ(AppContext::Instance().verify_tovi_hash.load(), on);
  }

  template <class T>
  T* Find(const char* name) {
    return window_->findChild<T*>(name);
  }
  void Click(const char* name) {
    auto* w = Find<QWidget>(name);
    ASSERT_NE(w, nullptr) << name;
    QTest::mouseClick(w, Qt::LeftButton);
  }
  QString Text(const char* name) {
    auto* label = Find<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing>");
  }
  QString CurrentPage() { return Find<QStackedWidget>("menutabctrl")->currentWidget()->objectName(); }

  // On the cloud page: hover the row named `name` and press its download button.
  void DownloadRow(const std::wstring& name) {
    Click("menuitem_user");
    ASSERT_EQ(CurrentPage(), "page_user");
    const auto& rows = UIUser::Instance().Adapter()->Rows();
    int position = -1;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].name == name) position = static_cast<int>(i);
    ASSERT_GE(position, 0);
    QWidget* row = UIUser::Instance().ListView()->RowAt(position);
    ASSERT_NE(row, nullptr);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(row, &enter);
    auto* down = row->findChild<QToolButton*>("user_btn_down");
    ASSERT_TRUE(down && down->isVisible());
    QTest::mouseClick(down, Qt::LeftButton);
  }

  // On the add-link page, once the cloud tree is there: queue every checked file.
  void QueueTree(size_t nodes) {
    auto* view = Find<AdapterTreeView>("addnew_tree_view");
    auto tree = [&] { return dynamic_cast<AddNewTreeAdapter*>(view->adapter()); };
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return CurrentPage() == "page_addnew" && Find<QWidget>("addnew_div_files")->isVisible() && tree() &&
                 tree()->Count() == nodes;
        },
        kStep))
        << CurrentPage().toStdString() << ", files shown " << Find<QWidget>("addnew_div_files")->isVisible() << ", "
        << (tree() ? std::to_string(tree()->Count()) : "no") << " nodes, result '"
        << Text("addnew_txt_result").toStdString() << "'";
    const QString info = Text("addnew_txt_linkinfo");
    EXPECT_TRUE(info.startsWith("创建于 ") && info.endsWith("   临时有效")) << info.toStdString();
    Click("addnew_btn_downselect");
    EXPECT_EQ(CurrentPage(), "page_downing");
  }

  // The content hash the service would announce for `content`.
  std::string HashOf(const std::string& content) {
    const std::string scratch = dir_.dir() + "hash.tmp";
    EXPECT_TRUE(testsupport::WriteFile(scratch, content));
    std::string hash = WideToUtf8(ToviFileHash(Utf8ToWide(scratch)));
    fs::remove(scratch);
    return hash;
  }

  static const std::vector<DowningItem>& Queue() { return UIDowning::Instance().Adapter()->Rows(); }
  static const std::vector<DownedItem>& Finished() { return UIDowned::Instance().Adapter()->Rows(); }
  // What the queue shows when a wait gives up: each row's name, state, status and progress,
  // then how many are finished.
  static std::string QueueState() {
    std::string out;
    for (const DowningItem& r : Queue())
      out += WideToUtf8(r.server_filename) + " " + WideToUtf8(r.down_state) + " '" + WideToUtf8(r.status_text) + "' " +
             std::to_string(r.down_prog) + "%; ";
    return out + std::to_string(Finished().size()) + " finished";
  }
  static std::vector<DownedItem> StoredFinished() {
    std::vector<DownedItem> rows;
    DBHelper::Instance().GetDownedList(rows);
    return rows;
  }
  static QString RowText(AdapterListView* view, int position, const char* name) {
    QWidget* row = view->RowAt(position);
    auto* label = row ? row->findChild<QLabel*>(name) : nullptr;
    return label ? label->text() : QStringLiteral("<missing>");
  }
  static void Settle() {
    g_dbPool.enqueue([] {}).wait();
    testsupport::SpinFor(std::chrono::milliseconds(80));
    g_dbPool.enqueue([] {}).wait();
  }
  // Every file under the download folder, by path relative to it.
  std::set<std::string> FilesArrived() {
    std::set<std::string> out;
    if (!fs::exists(downDir_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(downDir_))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), downDir_).string());
    return out;
  }

  testsupport::TempProgramDir dir_;
  peers::PeerServer server_;
  peers::ToviPeer tovi_{server_};
  std::string downDir_;
  std::unique_ptr<CMainDlg> window_;
};

TEST_F(CloudPageDownloads, AFolderQueuedFromTheCloudPageArrivesWholeAndVerified) {
  // Over 4 MiB, so the content hash spans two blocks.
  const std::string big = *peers::MakeBlob(5 * 1024 * 1024 + 123, 31);
  const std::string small = "第一季的说明 1\n";  // its hash holds a '-', as the id's separator
  tovi_.AddFolder(kUser, "/剧集");
  tovi_.AddFolder(kUser, "/剧集/第一季");
  tovi_.AddFolder(kUser, "/剧集/空夹");  // listed with the service's placeholder row, which names no file
  tovi_.AddFile(kUser, "/剧集/a.bin", big, HashOf(big));
  tovi_.AddFile(kUser, "/剧集/第一季/说明.txt", small, HashOf(small));
  tovi_.AddFile(kUser, "/剧集/空.txt", "", HashOf(""));
  tovi_.AddFile(kUser, "/别的.bin", "not queued", HashOf("not queued"));
  ASSERT_NE(HashOf(small).find('-'), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Start(true));

  ASSERT_NO_FATAL_FAILURE(DownloadRow(L"剧集"));
  ASSERT_NO_FATAL_FAILURE(QueueTree(7));  // 剧集, a.bin, 第一季, 说明.txt, 空夹 and its placeholder, 空.txt
  EXPECT_EQ(Queue().size(), 3u);
  // Started one at a time, each on a tick after the one before has ended.
  ASSERT_TRUE(testsupport::WaitUntil([] { return Queue().empty() && Finished().size() == 3; }, 3 * kStep))
      << QueueState();

  EXPECT_EQ(FilesArrived(), (std::set<std::string>{"剧集/a.bin", "剧集/第一季/说明.txt", "剧集/空.txt"}));
  EXPECT_TRUE(testsupport::ReadFile(downDir_ + "剧集/a.bin") == big);
  EXPECT_EQ(testsupport::ReadFile(downDir_ + "剧集/第一季/说明.txt"), small);
  EXPECT_EQ(fs::file_size(downDir_ + "剧集/空.txt"), 0u);

  // The finished page and the database both hold the three, each at its file.
  Settle();
  Click("menuitem_downed");
  QApplication::processEvents();
  QStringList shown;
  for (int i = 0; i < 3; ++i) shown << RowText(UIDowned::Instance().ListView(), i, "listitem_filename");
  shown.sort();
  EXPECT_EQ(shown.join("|").toStdString(), "a.bin|空.txt|说明.txt");
  auto stored = StoredFinished();
  ASSERT_EQ(stored.size(), 3u);
  for (const DownedItem& d : stored) {
    EXPECT_TRUE(d.down_id.starts_with(L"tovi-901-")) << WideToUtf8(d.down_id);
    EXPECT_TRUE(fs::exists(WideToUtf8(d.down_file))) << WideToUtf8(d.down_file);
  }
  std::vector<DowningItem> queued;
  DBHelper::Instance().GetDowningList(queued);
  EXPECT_TRUE(queued.empty());
}

TEST_F(CloudPageDownloads, AWrongContentHashIsAFailedCheckNotAFinishedFile) {
  const std::string bytes = *peers::MakeBlob(300 * 1024, 5);
  tovi_.AddFile(kUser, "/坏.bin", bytes, HashOf("something else"));
  ASSERT_NO_FATAL_FAILURE(Start(true));

  ASSERT_NO_FATAL_FAILURE(DownloadRow(L"坏.bin"));
  ASSERT_NO_FATAL_FAILURE(QueueTree(1));
  ASSERT_EQ(Queue().size(), 1u);
  const std::wstring id = Queue()[0].share_fsid;
  ASSERT_TRUE(testsupport::WaitUntil([] { return !Queue().empty() && Queue()[0].down_state == L"error"; }, kStep))
      << QueueState();
  EXPECT_EQ(RowText(UIDowning::Instance().ListView(), 0, "listitem_state"), "sha校验失败");
  Settle();
  EXPECT_TRUE(Finished().empty());
  EXPECT_TRUE(StoredFinished().empty());
  std::vector<DowningItem> queued;
  DBHelper::Instance().GetDowningList(queued);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].down_state, L"stop");
  // Neither the bad bytes under the final name nor the temporary file stay behind.
  EXPECT_TRUE(FilesArrived().empty()) << *FilesArrived().begin();

  // With the check off the same file is taken as it comes.
  ASSERT_NO_FATAL_FAILURE(SetFileCheck(false));
  auto* start = UIDowning::Instance().ListView()->RowAt(0)->findChild<QToolButton*>("downing_btn_start");
  ASSERT_TRUE(start && start->isEnabled());
  QTest::mouseClick(start, Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Queue().empty() && Finished().size() == 1; }, kStep))
      << QueueState();
  EXPECT_TRUE(testsupport::ReadFile(downDir_ + "坏.bin") == bytes);
  EXPECT_TRUE(Finished()[0].down_id.starts_with(id + L"_"));
}

TEST_F(CloudPageDownloads, OfflineQuotaUsedUpIsShownOnTheAddLinkPage) {
  tovi_.AddFile(kUser, "/a.txt", "abc");
  tovi_.SetQuota(5, 5);
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // The account line carries the quota the service reports.
  EXPECT_EQ(Text("user_txt_info"), "0/5  1.50KB");

  Click("menuitem_addnew");
  ASSERT_EQ(CurrentPage(), "page_addnew");
  Find<QLineEdit>("addnew_input_link")->setText("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  Click("addnew_btn_link");
  auto* result = Find<QLabel>("addnew_txt_result");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return result->isVisible(); }, kStep))
      << CurrentPage().toStdString() << ", result '" << result->text().toStdString() << "'";
  EXPECT_EQ(result->text(), "添加离线任务失败，这个账号的离线次数用光了");
  EXPECT_EQ(result->textFormat(), Qt::PlainText);
  EXPECT_TRUE(result->styleSheet().contains("#ff4d4f")) << result->styleSheet().toStdString();
  EXPECT_TRUE(tovi_.Tasks(kUser).empty());
  // Shown for about four seconds, then cleared; no jump to the cloud page.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !result->isVisible(); }, std::chrono::seconds(8)));
  EXPECT_EQ(CurrentPage(), "page_addnew");
}

}  // namespace
