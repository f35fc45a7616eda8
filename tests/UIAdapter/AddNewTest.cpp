// The add-link page: link normalising, submitting, the panels, the share tree's check rules,
// summary and collection.
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>

#include "AddNewFixture.h"
#include "DAL/Pages.h"
#include "UIAdapter/SkinAnimation.h"
#include "ariac/FileIo.h"
#include "support/PowerCutDisk.h"

namespace addnewtest {
namespace {

const addnew::Hosts kHosts{L"pan.baidu.com", L"yun.baidu.com", L"baidu.com"};

TEST(FormatLink, Table) {
  const struct {
    const char* name;
    std::wstring text, code;  // pasted text, code input before
    bool result;
    std::wstring link, codeAfter;
  } cases[] = {
      {"code after 提取码", L"https://pan.baidu.com/s/1AbC-d_+x 提取码: x9Yz 复制这段内容", L"", true,
       L"https://pan.baidu.com/s/1AbC-d_+x", L"x9Yz"},
      {"密码 and a full-width colon", L"https://pan.baidu.com/s/1AbC 密码：x9Yz", L"", false,
       L"https://pan.baidu.com/s/1AbC", L"x9Yz"},
      {"ends at the key", L"https://pan.baidu.com/s/1AbCdEf", L"", false, L"https://pan.baidu.com/s/1AbCdEf", L""},
      {"query after the key", L"https://pan.baidu.com/s/1AbC?pwd=x9Yz", L"", false, L"https://pan.baidu.com/s/1AbC",
       L""},
      {"init address", L"https://pan.baidu.com/share/init?surl=AbC", L"", false, L"https://pan.baidu.com/s/1AbC", L""},
      {"second host", L"https://yun.baidu.com/s/1AbC", L"", false, L"https://pan.baidu.com/s/1AbC", L""},
      {"word after a space", L"https://pan.baidu.com/s/1AbC abcdef", L"", false, L"https://pan.baidu.com/s/1AbC",
       L"abcd"},
      {"two code characters", L"https://pan.baidu.com/s/1AbC 提取码: ab", L"old", false,
       L"https://pan.baidu.com/s/1AbC", L"old"},
      {"code with a foreign character", L"https://pan.baidu.com/s/1AbC 提取码: ab_1", L"", false,
       L"https://pan.baidu.com/s/1AbC", L""},
      {"typed code stays", L"https://pan.baidu.com/s/1AbC wxyz", L"mine", false, L"https://pan.baidu.com/s/1AbC",
       L"mine"},
      {"typed code replaced by 提取码", L"https://pan.baidu.com/s/1AbC 提取码:wxyz", L"mine", true,
       L"https://pan.baidu.com/s/1AbC", L"wxyz"},
      {"fsid text", L"fsid=123&x", L"", true, L"fsid=123&x", L""},
      {"no share marker", L"magnet:?xt=urn:btih:abc", L"", false, L"before", L""},
      {"empty key", L"https://pan.baidu.com/s/?x", L"", false, L"", L""},
      {"empty", L"", L"", false, L"before", L""},
  };
  for (const auto& c : cases) {
    addnew::FormatResult r = addnew::FormatLinkText(c.text, L"before", c.code, kHosts);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.link, c.link) << c.name;
    EXPECT_EQ(r.code, c.codeAfter) << c.name;
  }
}

TEST(ClipboardCandidate, Table) {
  EXPECT_EQ(addnew::ClipboardCandidate(L"1AbCdEf\r\n", kHosts), L"pan.baidu.com/s/1AbCdEf");
  EXPECT_EQ(addnew::ClipboardCandidate(L"https://pan.baidu.com/s/1AbCdEf\t", kHosts), L"https://pan.baidu.com/s/1AbCdEf");
  EXPECT_EQ(addnew::ClipboardCandidate(L"hello world", kHosts), L"");
  EXPECT_EQ(addnew::ClipboardCandidate(L"1" + std::wstring(40, L'a'), kHosts), L"");
  EXPECT_EQ(addnew::ClipboardCandidate(L"", kHosts), L"");
}

class AddNewPageTest : public AddNewFixture {};

TEST_F(AddNewPageTest, InitShowsTheLinkFormAndRegistersThePage) {
  EXPECT_TRUE(Shown("addnew_div_link"));
  EXPECT_FALSE(Shown("addnew_div_network"));
  EXPECT_FALSE(Shown("addnew_div_files"));
  EXPECT_FALSE(Shown("addnew_txt_result"));
  EXPECT_EQ(GetAddNewPage(), &ui());
  EXPECT_NE(GetCaptchaDialog(), nullptr);
  EXPECT_EQ(Find<QLineEdit>("addnew_input_link")->placeholderText(), "只能输入一条链接(磁力，电驴，百度分享链接)");
  EXPECT_EQ(Find<QPushButton>("addnew_btn_link")->text(), "提  交");
  // Page gone: nothing is registered any more.
  host_.reset();
  EXPECT_EQ(GetAddNewPage(), nullptr);
  EXPECT_EQ(GetCaptchaDialog(), nullptr);
  ui().Reset();  // harmless without a page
}

TEST_F(AddNewPageTest, SubmittingPostsTheRightEvents) {
  // An offline link goes to the cloud account.
  SetInput("addnew_input_link", L"magnet:?xt=urn:btih:abc");
  ui().SubmitLink(false);
  EXPECT_TRUE(Shown("addnew_div_network"));
  // A six-character code is cut to four, in the input and in the text.
  ui().Reset();
  SetInput("addnew_input_link", L"https://pan.baidu.com/s/1AbC");
  SetInput("addnew_input_pwd", L"abcdef");
  ui().SubmitLink(true);
  EXPECT_EQ(Text("addnew_input_pwd"), L"");  // posting empties it
  // Return with the same text twice: the second is ignored; the button always posts.
  for (int i = 0; i < 2; ++i) {
    SetInput("addnew_input_link", L"https://pan.baidu.com/s/1XyZ");
    SetInput("addnew_input_pwd", L"wxyz");
    ui().SubmitLink(false);
  }
  SetInput("addnew_input_pwd", L"wxyz");
  ui().SubmitLink(true);
  // fsid texts always go.
  for (int i = 0; i < 2; ++i) {
    SetInput("addnew_input_link", L"fsid=1");
    ui().SubmitLink(false);
  }
  // An empty link does nothing, and so does refresh.
  ui().Reset();
  ui().SubmitLink(true);
  ui().OnRefresh();
  Deliver();
  const std::vector<std::tuple<EventUIType, int, std::wstring>> expected = {
      {EventUIType::AddToviOffline, 0, L"magnet:?xt=urn:btih:abc"},
      {EventUIType::ParseShareLink, 0, L"https://pan.baidu.com/s/1AbC 提取码: abcd"},
      {EventUIType::ParseShareLink, 0, L"https://pan.baidu.com/s/1XyZ 提取码: wxyz"},
      {EventUIType::ParseShareLink, 0, L"https://pan.baidu.com/s/1XyZ 提取码: wxyz"},
      {EventUIType::ParseShareLink, 0, L"fsid=1"},
      {EventUIType::ParseShareLink, 0, L"fsid=1"},
  };
  ASSERT_EQ(events_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events_[i].type, static_cast<int32_t>(std::get<0>(expected[i]))) << i;
    EXPECT_EQ(events_[i].value, std::get<1>(expected[i])) << i;
    EXPECT_EQ(events_[i].text1, std::get<2>(expected[i])) << i;
  }
}

// The busy panel's sign is the "search_move" animation (the search skin going round), as on the
// search page; a reset stops it.
TEST_F(AddNewPageTest, BusyPanelRunsSearchMoveOnTheNetworkIcon) {
  auto* icon = Find<QLabel>("addnew_icon_network");
  ui().ShowBusy();
  EXPECT_TRUE(SkinAnimationRunning(icon));
  EXPECT_GT(testsupport::CountPixels(icon->pixmap().toImage(),
                                     [](QColor c) { return c.alpha() == 255 && c.name() == "#01c96c"; }),
            20);
  const QImage first = icon->pixmap().toImage();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return icon->pixmap().toImage() != first; }, std::chrono::seconds(2)));
  ui().Reset();
  EXPECT_FALSE(SkinAnimationRunning(icon));
  EXPECT_TRUE(icon->pixmap().isNull());
}

TEST_F(AddNewPageTest, ReturnKeyAndSearchHandOffSubmitOnce) {
  // The dispatcher's hand-off of a search result, twice.
  const std::wstring result = L"https://pan.baidu.com/s/1Hand 提取码: h4nd";
  for (int i = 0; i < 2; ++i) {
    ui().Reset();
    if (ui().FormatLink(result)) ui().SubmitLink(false);
  }
  EXPECT_EQ(Text("addnew_input_link"), L"https://pan.baidu.com/s/1Hand");
  EXPECT_EQ(Text("addnew_input_pwd"), L"h4nd");  // filled, not posted
  QTest::keyClick(Find<QLineEdit>("addnew_input_link"), Qt::Key_Return);  // still the same text
  QTest::mouseClick(Find<QPushButton>("addnew_btn_link"), Qt::LeftButton);
  Deliver();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].text1, L"https://pan.baidu.com/s/1Hand 提取码: h4nd");
  EXPECT_EQ(events_[1].text1, L"https://pan.baidu.com/s/1Hand 提取码: h4nd");
}

TEST_F(AddNewPageTest, HoverTakesEachClipboardTextOnce) {
  QGuiApplication::clipboard()->setText("1HoverKey");
  ui().OnLinkHover();
  EXPECT_EQ(Text("addnew_input_link"), L"pan.baidu.com/s/1HoverKey");
  SetInput("addnew_input_link", L"edited");
  ui().OnLinkHover();
  EXPECT_EQ(Text("addnew_input_link"), L"edited");
  QGuiApplication::clipboard()->setText("https://pan.baidu.com/s/1Other 提取码: ot12");
  ui().OnLinkHover();
  EXPECT_EQ(Text("addnew_input_link"), L"https://pan.baidu.com/s/1Other");
  EXPECT_EQ(Text("addnew_input_pwd"), L"ot12");
}

TEST_F(AddNewPageTest, ToviEntryAsksForTheFolder) {
  SetInput("addnew_input_link", L"x");
  ui().AddToviEntry(7, L"/docs", L"dir");
  EXPECT_EQ(Text("addnew_input_link"), L"");
  EXPECT_TRUE(Shown("addnew_div_network"));
  Deliver();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, static_cast<int32_t>(EventUIType::ListToviFolder));
  EXPECT_EQ(events_[0].value, 7);
  EXPECT_EQ(events_[0].text1, L"/docs");
  EXPECT_EQ(events_[0].text2, L"dir");
}

TEST_F(AddNewPageTest, ResultsArriveOnTheUiThreadInOrder) {
  // A list, then an error for a second submission: the error replaces the list.
  std::thread worker([] {
    PostShareFileList(L"分享 ok", {File(L"1", L"/a.txt", 10)});
    PostShareLinkError(L"打开分享链接失败：此链接分享内容可能因为涉及侵权");
  });
  worker.join();
  Deliver();
  EXPECT_TRUE(Shown("addnew_div_files"));
  EXPECT_FALSE(Shown("addnew_div_link"));
  EXPECT_TRUE(Shown("addnew_btn_refresh"));
  EXPECT_EQ(Text("addnew_txt_linkinfo"), L"打开分享链接失败：此链接分享内容可能因为涉及侵权");
  EXPECT_TRUE(Find<QLabel>("addnew_txt_linkinfo")->styleSheet().contains("#ff4d4f"));
  EXPECT_EQ(Adapter()->Count(), 0u);
  EXPECT_EQ(Text("addnew_filetree_state"), L"已勾选  0 / 0 个文件  共 0B / 0B");
  // A cloud tree has no refresh and a green line.
  std::thread([] { PostToviFileList(L"创建于 今天   临时有效", {File(L"tovi-1-i-h", L"a", 1)}); }).join();
  Deliver();
  EXPECT_FALSE(Shown("addnew_btn_refresh"));
  EXPECT_TRUE(Find<QLabel>("addnew_txt_linkinfo")->styleSheet().contains("#5bc091"));
  EXPECT_EQ(Adapter()->Count(), 1u);
}

TEST_F(AddNewPageTest, OfflineFailureShowsRedThenClearsAndStays) {
  // What the page showed after each result, however the passes fall.
  struct Recorder : IAddNewPage {
    QLabel* result = nullptr;
    QWidget* page = nullptr;
    std::vector<std::tuple<std::wstring, bool, bool>> shown;  // text, visible, red
    void ShowFileList(const std::wstring& s, const std::wstring& t, const std::vector<ShareFileNode>& n) override {
      UIAddNew::Instance().ShowFileList(s, t, n);
    }
    void ShowResult(const std::wstring& text) override {
      UIAddNew::Instance().ShowResult(text);
      Record();
    }
    void ClearResult(const std::wstring& text) override {
      UIAddNew::Instance().ClearResult(text);
      Record();
    }
    void Record() {
      shown.emplace_back(FromQ(result->text()), result->isVisibleTo(page), result->styleSheet().contains("#ff4d4f"));
    }
  } recorder;
  recorder.result = Find<QLabel>("addnew_txt_result");
  recorder.page = page_;
  SetAddNewPage(&recorder);
  SetOfflineResultPauseForTesting(50);
  AppContext::Instance().connected = true;
  UIMain::Instance().SwitchPage("menuitem_addnew");
  std::thread([] { PostOfflineResult(L"添加离线任务失败"); }).join();
  Deliver();
  SetAddNewPage(&ui());
  SetOfflineResultPauseForTesting(2000);
  ASSERT_EQ(recorder.shown.size(), 2u);
  EXPECT_EQ(recorder.shown[0], std::make_tuple(std::wstring(L"添加离线任务失败"), true, true));
  EXPECT_FALSE(std::get<1>(recorder.shown[1]));
  EXPECT_TRUE(Shown("addnew_div_link"));
  EXPECT_EQ(UIMain::Instance().current(), UIMain::PageIndex("menuitem_addnew"));
}

// The user opens a share tree (or types a new link) while an offline result shows: when the
// result's time is up only its own text goes.
TEST_F(AddNewPageTest, TheOfflineResultClearsOnlyItsOwnText) {
  SetOfflineResultPauseForTesting(150);
  auto result = std::async(std::launch::async, [] { PostOfflineResult(L"格式化链接出错，请重新填写"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Shown("addnew_txt_result"); }));
  ui().ShowFileList(L"bd", L"分享", {File(L"11", L"/a.mkv", 100), File(L"12", L"/b.mkv", 200)});
  result.get();
  Deliver();
  EXPECT_TRUE(Shown("addnew_div_files"));
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_EQ(Adapter()->Count(), 2u);

  ui().Reset();
  result = std::async(std::launch::async, [] { PostOfflineResult(L"添加离线任务失败，请稍后重试"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Shown("addnew_txt_result"); }));
  SetInput("addnew_input_link", L"magnet:?xt=urn:btih:next");
  result.get();
  Deliver();
  SetOfflineResultPauseForTesting(2000);
  EXPECT_FALSE(Shown("addnew_txt_result"));
  EXPECT_EQ(Text("addnew_txt_result"), L"");
  EXPECT_EQ(Text("addnew_input_link"), L"magnet:?xt=urn:btih:next");
}

// --- The share tree ---------------------------------------------------------------------------

class ShareTreeTest : public AddNewFixture {
 protected:
  void Show(std::vector<ShareFileNode> nodes) {
    ui().ShowFileList(L"bd", L"分享", nodes);
    ASSERT_NE(Adapter(), nullptr);
  }
  int StateOf(int node) { return Adapter()->GetItem(node).check_state; }
  std::vector<int> States() {
    std::vector<int> out;
    for (size_t i = 0; i < Adapter()->Count(); ++i) out.push_back(StateOf(static_cast<int>(i)));
    return out;
  }
  // Clicks the row of `node` as the user would.
  void ClickRow(int node) {
    TreeRow* row = Tree()->RowOf(node);
    ASSERT_NE(row, nullptr) << node;
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(200, 10));
  }
};

TEST_F(ShareTreeTest, CheckRulesFollowClicks) {
  // 0 folder(1 a, 2 b), 3 empty folder, 4 placeholder "0", 5 folder(6 "0")
  Show({Folder(L"10", L"/d", {File(L"11", L"/d/a", 100), File(L"12", L"/d/b", 200)}), Folder(L"13", L"/e", {}),
        File(L"0", L"/zero", 5), Folder(L"15", L"/z", {File(L"0", L"/z/zero", 7)})});
  EXPECT_EQ(States(), (std::vector<int>{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Text("addnew_filetree_state"), AddNewTreeAdapter::SummaryText(2, 4, 300, 312));
  const struct {
    int click;
    std::vector<int> after;
  } steps[] = {
      {1, {2, 0, 1, 0, 0, 0, 0}},  // one file off: folder partly checked
      {1, {1, 1, 1, 0, 0, 0, 0}},  // back on
      {0, {0, 0, 0, 0, 0, 0, 0}},  // folder off with its files
      {0, {1, 1, 1, 0, 0, 0, 0}},  // and on
      {2, {2, 1, 0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0}},  // a partly checked folder unchecks
      {3, {0, 0, 0, 0, 0, 0, 0}},  // an empty folder stays unchecked
      {4, {0, 0, 0, 0, 0, 0, 0}},  // a "0" file ignores clicks
      {5, {0, 0, 0, 0, 0, 1, 1}},  // but follows its folder
  };
  for (const auto& s : steps) {
    ClickRow(s.click);
    EXPECT_EQ(States(), s.after) << "click " << s.click;
  }
  // The "0" file counts in the summary once checked; it is never queued.
  EXPECT_EQ(Text("addnew_filetree_state"), AddNewTreeAdapter::SummaryText(1, 4, 7, 312));
  // The rows show the states.
  auto* check = Tree()->RowOf(5)->findChild<TriStateCheck*>("check");
  EXPECT_EQ(check->state(), 1);
  ClickRow(0);
  EXPECT_EQ(Tree()->RowOf(0)->findChild<TriStateCheck*>("check")->state(), 1);
  Adapter()->ExpandItem(0, ITreeAdapter::Expand::Collapse);  // never closes
  EXPECT_TRUE(Adapter()->IsExpanded(0));
  EXPECT_EQ(Tree()->VisibleNodes().size(), 7u);
}

// The rows' boxes are the skin's three pictures, not the platform's indicator.
TEST_F(ShareTreeTest, CheckBoxesPaintTheSkinOfTheirState) {
  Show({Folder(L"10", L"/d", {File(L"11", L"/d/a", 100), File(L"12", L"/d/b", 200)}), File(L"13", L"/c", 1)});
  ClickRow(2);  // folder 0 partly checked, file 1 checked, file 2 and 3 as they are
  ClickRow(3);  // file 3 off
  auto picture = [&](int node) {
    auto* check = Tree()->RowOf(node)->findChild<TriStateCheck*>("check");
    EXPECT_EQ(check->size(), QSize(20, 20));
    return check->grab().toImage();
  };
  struct Case {
    int node, state;
    QPoint at;
    const char* colour;
  } cases[] = {
      {0, 2, {10, 4}, "#01c96c"},   // partly checked: the green box
      {0, 2, {10, 10}, "#ffffff"},  // with the white bar across it
      {1, 1, {3, 4}, "#01c96c"},    // checked: green
      {3, 0, {10, 10}, "#ffffff"},  // unchecked: white inside
      {3, 0, {1, 10}, "#c0c4cc"},   // with a grey frame
  };
  for (const Case& c : cases) {
    ASSERT_EQ(StateOf(c.node), c.state) << c.node;
    const QColor got = picture(c.node).pixelColor(c.at);
    const QColor want(c.colour);
    EXPECT_LE(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) + std::abs(got.blue() - want.blue()), 24)
        << "node " << c.node << " at " << c.at.x() << "," << c.at.y() << ": " << got.name().toStdString();
  }
}

TEST_F(ShareTreeTest, NothingCheckedQueuesNothingButStillSwitches) {
  Show({File(L"1", L"/a", 1)});
  ClickRow(0);
  EXPECT_EQ(Text("addnew_filetree_state"), AddNewTreeAdapter::SummaryText(0, 1, 0, 1));
  Find<QLineEdit>("addnew_input_downdir")->setText(ToQ(Utf8ToWide(dir_.dir() + "dl")));
  ui().OnDownloadSelected();
  EXPECT_TRUE(QueuedRows().empty());
  EXPECT_EQ(UIMain::Instance().current(), UIMain::PageIndex("menuitem_downing"));
  EXPECT_TRUE(Shown("addnew_div_link"));
}

TEST_F(ShareTreeTest, NoFolderAndPickerCancelledDoesNothing) {
  Show({File(L"1", L"/a", 1)});
  testsupport::AnswerNext<QFileDialog>([](QFileDialog* dlg) { dlg->reject(); });
  ui().OnDownloadSelected();
  EXPECT_TRUE(Shown("addnew_div_files"));
  EXPECT_EQ(UIMain::Instance().current(), -1);
  EXPECT_TRUE(QueuedRows().empty());
  // The picker's folder becomes the download folder, stored for the next start.
  const std::string picked = dir_.dir() + "picked";
  ASSERT_TRUE(std::filesystem::create_directories(picked));
  testsupport::AnswerNext<QFileDialog>([picked](QFileDialog* dlg) {
    dlg->setDirectory(QString::fromStdString(picked));
    QMetaObject::invokeMethod(dlg, "accept");
  });
  ui().OnDownloadSelected();
  const std::wstring folder = Utf8ToWide(picked + "/");
  EXPECT_EQ(UISetting::Instance().DownPath(), folder);
  ASSERT_EQ(QueuedRows().size(), 1u);
  EXPECT_EQ(QueuedRows()[0].down_dir, folder);
  DrainDb();
  EXPECT_EQ(DBHelper::Instance().GetConfigData("DownPath"), folder);
  std::vector<DowningItem> stored;
  DBHelper::Instance().GetDowningList(stored);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].down_dir, folder);
}

TEST_F(ShareTreeTest, CollectedRowsKeepTreeOrderAndStayInsideTheFolder) {
  const std::string root = dir_.dir() + "dl";
  UISetting::Instance().SetDownPath(Utf8ToWide(root));  // no trailing '/': one is added
  std::vector<ShareFileNode> hostile;
  int i = 0;
  for (const std::wstring& path : testsupport::HostileRelativePaths()) {
    hostile.push_back(File(L"h" + std::to_wstring(i), path, 1));
    hostile.push_back(Folder(L"e" + std::to_wstring(i++), path + L"/empty", {}));
  }
  hostile.push_back(File(L"m", L"/<b>粗</b><img src=x>.txt", 1));
  hostile.push_back(File(L"tovi-3--", L"", 0));  // an empty cloud folder's notice
  hostile.push_back(File(L"0", L"/zero", 0));
  Show({Folder(L"d", L"/..", std::move(hostile))});
  Adapter()->OnItemClick(static_cast<int>(Adapter()->Count()) - 1);  // check the "0" row through...
  Adapter()->OnItemClick(0);                                       // ...its folder: off
  Adapter()->OnItemClick(0);                                       // and on again
  const int64_t before = static_cast<int64_t>(TimeStampMs()) * 10000;
  ui().OnDownloadSelected();
  const auto& rows = QueuedRows();
  ASSERT_EQ(rows.size(), testsupport::HostileRelativePaths().size() + 1);
  const std::wstring folder = Utf8ToWide(root) + L"/";
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].down_dir, folder);
    EXPECT_EQ(rows[r].down_state, L"waiting");
    EXPECT_EQ(rows[r].down_prog, 0);
    EXPECT_GE(rows[r].down_time, before);
    if (r) {
      EXPECT_EQ(rows[r].down_time, rows[r - 1].down_time + 1);
    }
    const std::wstring save = SanitizeSavePath(rows[r].down_dir, rows[r].path);
    EXPECT_TRUE(save.empty() || save.starts_with(folder)) << WideToUtf8(rows[r].path);
  }
  EXPECT_EQ(rows.back().share_fsid, L"m");
  // Every folder made on disk lies below the download folder.
  WaitDiskJobs();
  std::error_code ec;
  const std::filesystem::path top = dir_.dir();
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec); it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_directory()) continue;
    const std::string p = it->path().string();
    EXPECT_TRUE(p.starts_with(root) || p.starts_with(dir_.dataDir().substr(0, dir_.dataDir().size() - 1))) << p;
  }
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

// A download folder that has gone is made again with the share's empty folders: every folder made
// is durable in its parent.
TEST_F(ShareTreeTest, EmptyFoldersAreMadeDurablyWithTheDownloadFolder) {
  struct Syncs : FileIo {
    std::mutex lock;
    std::vector<std::string> folders;
    bool SyncDir(const std::string& dir) override {
      {
        std::lock_guard<std::mutex> hold(lock);
        folders.push_back(dir);
      }
      return FileIo::SyncDir(dir);
    }
  } syncs;
  SetDefaultFileIo(&syncs);
  Show({Folder(L"13", L"/e/f", {}), File(L"11", L"/a.mkv", 100)});
  const std::string top = dir_.dir() + "gone";
  SetInput("addnew_input_downdir", Utf8ToWide(top + "/dl/"));
  ui().OnDownloadSelected();
  WaitDiskJobs();
  SetDefaultFileIo(nullptr);
  EXPECT_EQ(QueuedRows().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(top + "/dl/e/f"));
  EXPECT_EQ(syncs.folders,
            (std::vector<std::string>{dir_.dir().substr(0, dir_.dir().size() - 1), top, top + "/dl", top + "/dl/e"}));
}

// "下载选中" on a disk that hangs: the window's thread runs on while the share's empty folders wait
// for the disk, the rows are queued and the page has moved on; once the disk answers, the folders
// are there.
TEST_F(ShareTreeTest, AHungDiskHoldsNeitherTheClickNorTheWindow) {
  std::filesystem::create_directories(dir_.dir() + "stick");
  testsupport::PowerCutDisk disk(dir_.dir() + "stick/", testsupport::PowerCutDisk::Model::kJournal);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const std::string dl = disk.Root() + "dl/";
  Show({Folder(L"13", L"/e/f", {}), File(L"11", L"/a.mkv", 100)});
  SetInput("addnew_input_downdir", Utf8ToWide(dl));
  // Long enough for a loaded machine; only a click that waits on the disk reaches it.
  disk.Hold(std::chrono::seconds(20));
  QTest::mouseClick(Find<QPushButton>("addnew_btn_downselect"), Qt::LeftButton);
  EXPECT_FALSE(disk.Overran()) << "the click waited for the disk";
  EXPECT_EQ(QueuedRows().size(), 1u);
  EXPECT_EQ(UIMain::Instance().current(), UIMain::PageIndex("menuitem_downing"));
  EXPECT_TRUE(Shown("addnew_div_link"));
  // Served while a request of the page waits in the disk.
  int servedWhileHeld = 0;
  QTimer ticks;
  QObject::connect(&ticks, &QTimer::timeout, [&] { servedWhileHeld += disk.Waiting(); });
  ticks.start(5);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return servedWhileHeld >= 3; }));
  ticks.stop();
  disk.Release();
  WaitDiskJobs();
  EXPECT_FALSE(disk.Overran());
  EXPECT_TRUE(std::filesystem::is_directory(dl + "e/f"));
}

TEST_F(ShareTreeTest, PeerNamesAreNeverMarkup) {
  ShareFileNode file = File(L"1", L"/<b>x</b>", 1);
  file.server_filename = L"<b>x</b>";
  file.size_text = L"<i>1</i>";
  ui().ShowFileList(L"bd", L"<a href='x'>失败</a>", {file});
  EXPECT_EQ(Find<QLabel>("addnew_txt_linkinfo")->textFormat(), Qt::PlainText);
  TreeRow* row = Tree()->RowOf(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->findChild<ElidedLabel*>("listitem_filename")->text(), "<b>x</b>");
  EXPECT_EQ(row->findChild<QLabel*>("listitem_filesize")->textFormat(), Qt::PlainText);
}

TEST_F(ShareTreeTest, LargeAndDeepTreesBuildOnlyVisibleRows) {
  // 100,000 files in 100 folders, and a chain 256 folders deep.
  std::vector<ShareFileNode> top;
  for (int f = 0; f < 100; ++f) {
    std::vector<ShareFileNode> files;
    for (int k = 0; k < 1000; ++k) files.push_back(File(L"f" + std::to_wstring(f * 1000 + k), L"/d/f", 1));
    top.push_back(Folder(L"d" + std::to_wstring(f), L"/d", std::move(files)));
  }
  ShareFileNode chain = File(L"leaf", L"/leaf", 1);
  for (int d = 0; d < 256; ++d) chain = Folder(L"c" + std::to_wstring(d), L"/c", {std::move(chain)});
  top.push_back(std::move(chain));
  Show(std::move(top));
  EXPECT_EQ(Tree()->VisibleNodes().size(), 100100u + 257u);
  EXPECT_LE(Tree()->RowWindowCount(), Tree()->viewport()->height() / 36 + 2);
  EXPECT_EQ(Text("addnew_filetree_state"), AddNewTreeAdapter::SummaryText(100001, 100001, 100001, 100001));
  ClickRow(0);
  EXPECT_EQ(Text("addnew_filetree_state"), AddNewTreeAdapter::SummaryText(99001, 100001, 99001, 100001));
  // Scroll to the deepest row: it is built and indented.
  Tree()->verticalScrollBar()->setValue(Tree()->verticalScrollBar()->maximum());
  const int leaf = Tree()->VisibleNodes().back().first;
  ASSERT_NE(Tree()->RowOf(leaf), nullptr);
  EXPECT_EQ(Tree()->RowOf(leaf)->x(), 256 * 30);
  // A new tree while scrolled far down starts at the top.
  ui().Reset();
  Show({File(L"1", L"/a", 1)});
  EXPECT_EQ(Tree()->verticalScrollBar()->value(), 0);
  EXPECT_NE(Tree()->RowOf(0), nullptr);
}

TEST_F(ShareTreeTest, LargeTreeFillsInSlicesAndQueuesWhole) {
  auto nodes = std::make_shared<std::vector<ShareFileNode>>();
  for (int k = 0; k < 30000; ++k) nodes->push_back(File(std::to_wstring(k + 1), L"/f", 1));
  UISetting::Instance().SetDownPath(Utf8ToWide(dir_.dir() + "dl/"));
  UIAddNew::SetFillSliceMsForTesting(0);
  ui().ShowFileTree(L"bd", L"大", nodes);
  EXPECT_TRUE(Shown("addnew_div_files"));
  EXPECT_TRUE(ui().Filling());
  EXPECT_FALSE(Tree()->isEnabled());
  EXPECT_LT(Adapter()->Count(), 30000u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !ui().Filling(); }));
  EXPECT_TRUE(Tree()->isEnabled());
  EXPECT_EQ(Adapter()->Count(), 30000u);
  EXPECT_EQ(Text("addnew_filetree_state"), AddNewTreeAdapter::SummaryText(30000, 30000, 30000, 30000));
  // Queueing in the middle of a fill takes the whole tree; a reset stops a fill.
  ui().ShowFileTree(L"bd", L"大", nodes);
  EXPECT_TRUE(ui().Filling());
  ui().OnDownloadSelected();
  EXPECT_EQ(QueuedRows().size(), 30000u);
  ui().ShowFileTree(L"bd", L"大", nodes);
  ui().Reset();
  EXPECT_FALSE(ui().Filling());
  EXPECT_EQ(Adapter()->Count(), 0u);
  UIAddNew::SetFillSliceMsForTesting(12);
  // Through the poster, as a worker hands it over.
  std::thread([nodes] { PostShareFileList(L"大", *nodes); }).join();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Shown("addnew_div_files") && !ui().Filling(); }));
  EXPECT_EQ(Adapter()->Count(), 30000u);
}

}  // namespace
}  // namespace addnewtest
