// The cloud account page without the web engine: accounts, browsing, rows, buttons.
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>

#include "UIAdapter/SkinAnimation.h"
#include "UIAdapter/UserPageFixture.h"

namespace usertest {
namespace {

// An empty path and "/" both read as the root. One level down the name follows the root, and from
// two levels on everything between is folded into "...", so "/a/b/c" shows only c. ParentPath cuts
// the last part and stops at "/", which is its own parent.
TEST(UserPageTexts, PathLineAndFolderAbove) {
  struct Case {
    std::wstring path, text, parent;
  } cases[] = {
      {L"", L"/网盘根目录", L"/"},
      {L"/", L"/网盘根目录", L"/"},
      {L"/a", L"/网盘根目录 > a", L"/"},
      {L"/a/b", L"/网盘根目录 > ... > b", L"/a"},
      {L"/a/b/c", L"/网盘根目录 > ... > c", L"/a/b"},
      {L"offline", L"/离线任务列表", L"/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UIUser::PathText(c.path), c.text) << c.path;
    // "offline" is a list and not a folder path, so the parent given in its row is not compared.
    if (c.path != L"offline") {
      EXPECT_EQ(UIUser::ParentPath(c.path), c.parent) << c.path;
    }
  }
}

TEST(UserPageTexts, OfflineAndFileTimes) {
  CloudFileEntry task;
  task.parent = "offline";
  task.ctime = 0;
  // For an offline task mtime holds the percentage done and not a time, so 40 reads as "40%
  // downing".
  task.mtime = 40;
  EXPECT_TRUE(UserListAdapter::TimeText(task).starts_with(L"40% downing\n"));
  // Either sign of completion is enough: version 1000 wins although mtime still says 40, and
  // further down mtime 100 wins although version is 0.
  task.version = 1000;
  EXPECT_TRUE(UserListAdapter::TimeText(task).starts_with(L"100% success\n"));
  task.version = 0;
  task.mtime = 100;
  EXPECT_TRUE(UserListAdapter::TimeText(task).starts_with(L"100% success\n"));
  CloudFileEntry file;
  // A file's ctime is in milliseconds since 1970. This value falls in mid-November 2023 in every
  // time zone, so the test checks only the length and the year and does not depend on the local
  // zone.
  file.ctime = 1700000000123;
  std::wstring time = UserListAdapter::TimeText(file);
  EXPECT_EQ(time.size(), 16u);
  EXPECT_EQ(time.substr(0, 4), L"2023");
}

TEST_F(UserPageTest, NoAccountAsksForALoginAndThePressOpensIt) {
  Start();
  EXPECT_EQ(Text("user_txt_msg"), "请先登录你的Tovi账号");
  EXPECT_TRUE(Label("user_txt_msg")->isVisibleTo(page_));
  EXPECT_EQ(Accounts(), QStringList{"登录一个新账号"});
  // The login entry is the only one and already current, so choosing it could not change the
  // selection. The press itself has to post the event. openLogin_ is false here, so the fixture
  // records the event without opening the login window.
  QTest::mouseClick(Page().AccountList(), Qt::LeftButton);
  Settle();
  EXPECT_EQ(PostedOf(EventUIType::OpenToviLogin).size(), 1u);
  EXPECT_EQ(userName_->text(), "未选择");
}

// The loading sign is the skin "skin_loading", turning exactly while a load is under way.
TEST_F(UserPageTest, LoadingSignTurnsExactlyWhileLoading) {
  Start();
  auto* sign = Label("user_div_loading");
  ASSERT_NE(sign, nullptr);
  EXPECT_FALSE(SkinAnimationRunning(sign));
  // ShowMessage is called directly, so the sign is driven without any request whose answer could
  // end the loading state midway.
  Page().ShowMessage(true, L"");
  ASSERT_TRUE(sign->isVisible());
  EXPECT_TRUE(SkinAnimationRunning(sign));
  // More than 20 nearly opaque pixels with strong green must be drawn, so an empty or fully
  // transparent pixmap fails even if the animation counts as running.
  EXPECT_GT(testsupport::CountPixels(sign->pixmap().toImage(),
                                     [](QColor c) { return c.alpha() > 200 && c.green() > 150; }),
            20);
  // The current frame is kept for comparison. A different image within two seconds shows that the
  // label is really repainted.
  const QImage first = sign->pixmap().toImage();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return sign->pixmap().toImage() != first; }, std::chrono::seconds(2)));
  // A list (or any message without loading) ends it.
  Page().ShowList(0, L"", CloudFileEntry{}, {});
  EXPECT_FALSE(sign->isVisible());
  EXPECT_FALSE(SkinAnimationRunning(sign));
  // The second start checks that a stopped animation can run again on the same label.
  Page().ShowMessage(true, L"");
  EXPECT_TRUE(SkinAnimationRunning(sign));
  Page().ShowMessage(false, L"网络错误");
  EXPECT_FALSE(SkinAnimationRunning(sign));
}

TEST_F(UserPageTest, StoredAccountsOldestFirstAndTheNewestLoaded) {
  // The third number is the login time and the list ascends by it: carol (1000), bob (2000), alice
  // (3000), then the login entry. Bob's phone number goes before his name, which moves into
  // brackets. The single load posted at the start is for carol, the first entry.
  StoreAccount(301, "alice", "tok-a", 3000);
  StoreAccount(302, "bob", "tok-b", 2000, "13800001111");
  StoreAccount(303, "carol", "tok-c", 1000);
  tovi_.AddFolder(301, "/docs");
  tovi_.AddFile(301, "/readme.txt", "hello");
  Start();
  Settle();
  EXPECT_EQ(Accounts(), (QStringList{"carol", "13800001111(bob)", "alice", "登录一个新账号"}));
  auto loads = PostedOf(EventUIType::LoadToviUser);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].value, 303);
  EXPECT_TRUE(loads[0].text1.empty());
  EXPECT_EQ(userName_->text(), "carol");

  // Choosing alice loads her drive.
  Page().SelectAccount(2, true);
  // Carol's drive was given nothing, so two rows can only be alice's folder and file.
  ASSERT_TRUE(WaitForRows(2));
  EXPECT_EQ(Page().CurrentUserId(), 301);
  EXPECT_EQ(userName_->text(), "alice");
  EXPECT_NE(Text("user_txt_info"), "请登录Tovi的账号");
  EXPECT_EQ(Text("user_txt_path"), "/网盘根目录");
  // The token must not show up in the page's text; the fixture's own check after the test covers
  // only the log.
  EXPECT_FALSE(Text("user_txt_info").contains("tok-a"));
}

TEST_F(UserPageTest, BrowsingFoldersBackAndHome) {
  StoreAccount(401, "dora", "tok-d", 1);
  tovi_.AddFolder(401, "/a");
  tovi_.AddFolder(401, "/a/b");
  tovi_.AddFolder(401, "/a/b/c");
  tovi_.AddFile(401, "/a/b/c/f.bin", "12345");
  tovi_.AddFile(401, "/top.txt", "x");
  Start();
  ASSERT_TRUE(WaitForRows(2));
  ASSERT_TRUE(List().Rows()[0].directory || List().Rows()[1].directory);
  // The root holds /a and top.txt. Their order is not assumed, so the folder's row is looked up.
  int folder = List().Rows()[0].directory ? 0 : 1;

  // A click on a folder row opens it; on its buttons' side it does not.
  QWidget* row = Page().ListView()->RowAt(folder);
  ASSERT_NE(row, nullptr);
  // Twenty pixels from the right edge lies on the buttons' side. Settle gives a wrongly posted
  // load time to be recorded before the list of loads is checked to be empty.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 20, 10));
  Settle();
  EXPECT_TRUE(PostedOf(EventUIType::LoadToviList).empty());
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(30, 10));
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"/a"; }));
  EXPECT_EQ(Text("user_txt_path"), "/网盘根目录 > a");

  // The page is put three levels deep without a request. The path given here is what the back
  // button starts from, so it must lead to /a/b.
  UIUser::Instance().ShowList(401, L"filelist", CloudFileEntry{.path = L"/a/b/c"}, {});
  EXPECT_EQ(Text("user_txt_path"), "/网盘根目录 > ... > c");
  Page().OnDirBack();
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"/a/b"; }));
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_EQ(List().Rows()[0].name, L"c");
  QWidget* c = Page().ListView()->RowAt(0);
  EXPECT_EQ(c->findChild<QLabel*>("listitem_filesize")->text(), "文件夹");
  EXPECT_EQ(c->findChild<QWidget*>("listitem_dot")->property("skin").toString(), "skin_icon_folder");

  Page().OnHome();
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"/"; }));
  Page().OnDirBack();  // "/" stays "/"
  Settle();
  // Going back at the root must not ask for an empty path, so the last load posted still names
  // "/".
  EXPECT_EQ(PostedOf(EventUIType::LoadToviList).back().text1, L"/");
}

TEST_F(UserPageTest, OfflineTasksShowStateAndAreDeleted) {
  StoreAccount(501, "erin", "tok-e", 1);
  tovi_.AddTask(501, {.identity = "t-1", .hash = "h1", .name = "movie.mkv", .size = 1 << 20, .progress = 40});
  tovi_.AddTask(501, {.identity = "t-2", .hash = "h2", .name = "done.iso", .size = 2 << 20, .progress = 100, .status = 1000});
  Start();
  // The root listing is allowed to finish first, so that the rows awaited after the switch are the
  // tasks.
  ASSERT_TRUE(WaitLoaded(501));
  Page().OnOffline();
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"offline"; }));
  ASSERT_TRUE(WaitForRows(2));
  EXPECT_EQ(Text("user_txt_path"), "/离线任务列表");
  QStringList times;
  for (int i = 0; i < 2; ++i) {
    QWidget* row = Page().ListView()->RowAt(i);
    times << row->findChild<QLabel*>("listitem_filetime")->text();
    // isVisibleTo(row) tells whether the button is hidden within its row, even if the row itself
    // is scrolled out of view.
    EXPECT_FALSE(row->findChild<QToolButton*>("user_btn_down")->isVisibleTo(row));
  }
  EXPECT_TRUE(times.filter("40% downing\n").size() == 1) << times.join("|").toStdString();
  EXPECT_TRUE(times.filter("100% success\n").size() == 1) << times.join("|").toStdString();

  // The back button does nothing in the offline list.
  const size_t lists = PostedOf(EventUIType::LoadToviList).size();
  Page().OnDirBack();
  Settle();
  // The count is compared only after Settle, so a load posted late by the back button would be
  // seen.
  EXPECT_EQ(PostedOf(EventUIType::LoadToviList).size(), lists);

  int running = List().Rows()[0].identity == "t-1" ? 0 : 1;
  List().OnDeleteClick(running);
  // The task disappears from the service before its answer is handled on the page, so Settle is
  // needed before the rows are counted.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tovi_.Tasks(501).size() == 1; }));
  Settle();
  ASSERT_EQ(List().Rows().size(), 1u);
  EXPECT_EQ(List().Rows()[0].identity, "t-2");
  auto deletes = PostedOf(EventUIType::DeleteToviOffline);
  ASSERT_EQ(deletes.size(), 1u);
  // In the offline list a delete is posted with the task's identity, where a file's delete carries
  // its path.
  EXPECT_EQ(deletes[0].text1, L"t-1");
}

TEST_F(UserPageTest, RowButtonsDownloadTrashAndThePlaceholder) {
  StoreAccount(601, "finn", "tok-f", 1);
  tovi_.AddFolder(601, "/pics");
  tovi_.AddFile(601, "/a.txt", "abc");
  Start();
  ASSERT_TRUE(WaitForRows(2));
  ASSERT_TRUE(WaitLoaded(601));
  // The fixture only records AddToviEntry, so no download starts. Each event carries the account
  // in value, the path in text1 and "dir" or "file" in text2.
  for (int i = 0; i < 2; ++i) List().OnDownClick(i);
  Settle();
  auto downs = PostedOf(EventUIType::AddToviEntry);
  ASSERT_EQ(downs.size(), 2u);
  for (const Posted& d : downs) {
    EXPECT_EQ(d.value, 601);
    EXPECT_EQ(d.text2, d.text1 == L"/pics" ? L"dir" : L"file") << d.text1;
  }
  int file = List().Rows()[0].directory ? 1 : 0;
  List().OnDeleteClick(file);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tovi_.Trashed(601).size() == 1; }));
  EXPECT_EQ(tovi_.Trashed(601)[0], "/a.txt");
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_EQ(List().Rows()[0].path, L"/pics");

  // The empty offline list's placeholder row is a file row: trash with an empty path.
  Page().OnOffline();
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"offline"; }));
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_EQ(List().Rows()[0].name, L"没有离线任务");
  List().OnDeleteClick(0);
  Settle();
  auto trash = PostedOf(EventUIType::TrashToviFile);
  // The first event was for /a.txt and the second is for the placeholder. The placeholder's row
  // goes too, while the service's trash still holds one file.
  ASSERT_EQ(trash.size(), 2u);
  EXPECT_EQ(trash[1].text1, L"");
  EXPECT_TRUE(List().Rows().empty());  // it named nothing on the service
  EXPECT_EQ(tovi_.Trashed(601).size(), 1u);
}

// The row goes when the service says the file is trashed or the task deleted; a refusal keeps
// it and says so on the page.
TEST_F(UserPageTest, ARowGoesOnlyWhenTheServiceHasDeletedIt) {
  StoreAccount(651, "gia", "tok-g", 1);
  tovi_.AddFile(651, "/keep.txt", "abc");
  tovi_.AddTask(651, {.identity = "t-9", .hash = "h9", .name = "movie.mkv", .progress = 40});
  Start();
  ASSERT_TRUE(WaitForRows(1));
  ASSERT_TRUE(WaitLoaded(651));
  // Both kinds of delete are now answered with status 500, while the listings still work, so the
  // page can switch to the offline list below.
  for (const char* path : {"/v3/file/trash", "/v3/offline/delete"})
    server_.Route("POST", path, [](const peers::Request&) { return peers::Response::Text(500, "busy"); });
  List().OnDeleteClick(0);
  Settle();
  ASSERT_EQ(List().Rows().size(), 1u);
  EXPECT_EQ(List().Rows()[0].path, L"/keep.txt");
  EXPECT_EQ(Text("user_txt_msg"), "删除失败，请稍后重试");
  EXPECT_TRUE(Label("user_txt_msg")->isVisibleTo(page_));
  // Plain text keeps QLabel from treating a message that looks like markup as rich text.
  EXPECT_EQ(Label("user_txt_msg")->textFormat(), Qt::PlainText);

  Page().OnOffline();
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"offline"; }));
  ASSERT_TRUE(WaitForRows(1));
  List().OnDeleteClick(0);
  Settle();
  ASSERT_EQ(List().Rows().size(), 1u);
  EXPECT_EQ(List().Rows()[0].identity, "t-9");
  EXPECT_EQ(Text("user_txt_msg"), "删除失败，请稍后重试");
  EXPECT_EQ(tovi_.Tasks(651).size(), 1u);

  // A slow yes: the row is still there until the answer comes.
  server_.Route("POST", "/v3/offline/delete", [](const peers::Request&) {
    // This route reports success without removing the stored task. A fresh listing would still
    // contain t-9, so the row can go only because of the answer itself.
    peers::Response slow = peers::Response::Text(200, R"({"successCount":1})");
    slow.headerDelay = std::chrono::milliseconds(400);
    return slow;
  });
  // The count is taken before the click, so the wait ends once the delete has reached the server,
  // while its answer is still held back.
  const size_t before = server_.RequestCount();
  List().OnDeleteClick(0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.RequestCount() > before; }));
  // 100 ms is well within the 400 ms delay. A row removed at the click instead of at the answer
  // would already be missing here.
  testsupport::SpinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(List().Rows().size(), 1u);
  EXPECT_TRUE(WaitForRows(0));
}

TEST_F(UserPageTest, RefusedTokenEmptiesTheListAndLogoutOfTheOnlyAccount) {
  StoreAccount(701, "gus", "tok-g", 1);
  tovi_.AddFile(701, "/a.txt", "abc");
  Start();
  ASSERT_TRUE(WaitForRows(1));
  ASSERT_TRUE(WaitLoaded(701));
  // The same refused token is reported differently by each load: refreshing the folder gives the
  // network error, choosing the account gives the invalid token message. Both empty the list, and
  // the account stays selected until the logout.
  tovi_.RevokeToken("tok-g");
  Page().OnRefresh();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Text("user_txt_msg").contains("网络错误"); }));
  EXPECT_TRUE(List().Rows().empty());
  Page().SelectAccount(0, true);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Text("user_txt_msg").contains("令牌失效"); }));
  EXPECT_TRUE(List().Rows().empty());
  EXPECT_EQ(Page().CurrentUserId(), 701);

  Page().OnLogout();
  Settle();
  EXPECT_EQ(Accounts(), QStringList{"登录一个新账号"});
  EXPECT_EQ(Page().CurrentUserId(), 0);
  // Logging out of the last account leaves only the login entry and must not open the login by
  // itself.
  EXPECT_TRUE(PostedOf(EventUIType::OpenToviLogin).empty());
  ToviUserItem gone;
  EXPECT_FALSE(DBHelper::Instance().GetToviUserInfo(701, gone));
}

TEST_F(UserPageTest, RenewedTokenKeepsTheAccountAcrossARestart) {
  StoreAccount(801, "hana", "tok-h", 1);
  tovi_.AddFile(801, "/a.txt", "abc");
  tovi_.RenewOnNextReply("tok-h", "Bearer tok-h2");
  // StoreAccount registered only the first token for the log check, so the renewed one is added by
  // hand.
  secrets_.push_back("tok-h2");
  Start();
  ASSERT_TRUE(WaitForRows(1));
  // The renewed token must be in the database before the old one is revoked. The second start
  // reads the account from there, and only tok-h2 can still load the drive.
  Settle();
  tovi_.RevokeToken("tok-h");
  Start();  // the program again, on the same database
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_EQ(Page().CurrentUserId(), 801);
  EXPECT_FALSE(Text("user_txt_msg").contains("令牌失效"));
}

}  // namespace
}  // namespace usertest
