// The cloud workers against the stand-in Tovi service, with the real database and pools, and
// their results observed on the pages through the driven UI loop.
#include "DAL/ToviWork.h"

#include <algorithm>
#include <functional>

#include "DAL/ServerAPI_Tovi.h"
#include "ToviTestUtil.h"
#include "Utils/EventUI.h"

using peers::Response;

namespace {

// Runs the cloud workers on the test's own thread and checks three sides of each: the requests the
// service received, the rows left in the database, and the calls the pages recorded. Page calls
// arrive through the UI loop, so a test pumps it with CallsAfter before comparing them. Tests
// drain g_dbPool before they read back what a worker saved. The last test queues the Task forms on
// the work pool instead, where jobs may overlap.
class ToviWorkTest : public tovitest::ToviFixture {
 protected:
  // Delivers queued callbacks until the pages saw `count` calls.
  std::vector<std::wstring> CallsAfter(size_t count) {
    // The count is a running total for the whole test, as the recorder is not reset: a test that
    // waited for 3 calls waits for 6 after three more. A timeout is recorded and the calls seen so
    // far are still returned.
    EXPECT_TRUE(ui_.PumpUntil([&] { return pages_.CallCount() >= count; })) << "only " << pages_.CallCount();
    ui_.PumpFor(std::chrono::milliseconds(60));  // nothing more may follow
    return pages_.Calls();
  }
  using Calls = std::vector<std::wstring>;
};

// Counts the nodes on every level, message rows included.
size_t CountNodes(const std::vector<ShareFileNode>& nodes) {
  size_t n = nodes.size();
  for (auto& c : nodes) n += CountNodes(c.children);
  return n;
}

// An empty list has depth 0 and a list of leaves depth 1; each further level of children adds one.
size_t Depth(const std::vector<ShareFileNode>& nodes) {
  size_t d = 0;
  for (auto& c : nodes) d = std::max(d, 1 + Depth(c.children));
  return d;
}

TEST_F(ToviWorkTest, LoginLoadsTheAccountSavesItAndListsTheRoot) {
  tovi_.AddAccount(42, "ann", "tok-42", 1536, 1);
  Secret("tok-42");
  tovi_.AddFolder(42, "/docs");
  tovi_.AddFile(42, "/a.txt", "abc");
  // The account exists at the service but not in the database, so the token is passed in and the
  // id, given as 0, has to come from the reply.
  LoadToviUserWork(0, L"tok-42");
  // ShowMessage with loading set and no text is recorded as "message loading " with its trailing
  // space. In the list call 1536 bytes read 1.50KB and the final 2 counts the entries, /docs and
  // /a.txt.
  EXPECT_EQ(CallsAfter(2), (Calls{L"message loading ", L"list 42 [3/5  1.50KB  VIP] / 2"}));
  tovitest::DrainPool(g_dbPool);
  ToviUserItem stored;
  ASSERT_TRUE(DBHelper::Instance().GetToviUserInfo(42, stored));
  EXPECT_EQ(stored.username, L"ann");
  EXPECT_EQ(stored.token, L"tok-42");
  EXPECT_EQ(pages_.Lists().at(0).second.at(0).name, L"docs");
}

TEST_F(ToviWorkTest, TheNewestTokenWinsInTheRecordTheDatabaseAndEveryLaterRequest) {
  StoreAccount(40, "nia", "tok-40");
  tovi_.RefuseReplacedTokens(true);
  tovi_.AddFolder(40, "/f");
  tovi_.AddFolder(40, "/f/g");
  tovi_.AddFile(40, "/f/g/x.bin", "x");
  tovi_.RenewOnNextReply("tok-40", "Bearer tok-40b");   // the user-info reply
  // This renewal is tied to tok-40b, so tok-40c is handed out only if the quota request already
  // carried the token from the user-info reply.
  tovi_.RenewOnNextReply("tok-40b", "Bearer tok-40c");  // the quota reply, within the same call
  Secret("tok-40b");
  Secret("tok-40c");
  LoadToviUserWork(40, L"");
  EXPECT_EQ(CallsAfter(2), (Calls{L"message loading ", L"list 40 [3/5  1.50KB] / 1"}));
  EXPECT_EQ(To("/v3/files/list").at(0).Header("Authorization"), "Bearer tok-40c");
  tovitest::DrainPool(g_dbPool);
  EXPECT_EQ(DBHelper::Instance().GetToviUserToken(40), L"tok-40c");  // the account save came last

  // A listing reply renews the token; the walk below was handed the old one (as a job that read
  // it before the database had the new one): each of its listings sends the new one.
  tovi_.RenewOnNextReply("tok-40c", "Bearer tok-40d");
  Secret("tok-40d");
  // Leaves only the direct listing and the walk's own listings to be counted below.
  server_.ClearRequests();
  std::vector<CloudFileEntry> entries;
  CloudFileEntry parent;
  ASSERT_TRUE(ServerAPI_Tovi::GetFileList(entries, parent, L"tok-40c", L"/"));
  ToviFolderWalk walk;
  std::vector<ShareFileNode> nodes;
  // The walk starts from the root's entries, so it lists /f and /f/g itself; x.bin is a file and
  // costs no request.
  CollectToviFolder(nodes, 40, L"tok-40c", entries, walk);
  auto lists = To("/v3/files/list");
  ASSERT_EQ(lists.size(), 3u);  // /, /f, /f/g
  EXPECT_EQ(lists[1].Header("Authorization"), "Bearer tok-40d");
  EXPECT_EQ(lists[2].Header("Authorization"), "Bearer tok-40d");
  EXPECT_EQ(nodes.at(0).children.at(0).children.at(0).server_filename, L"x.bin");
  tovitest::DrainPool(g_dbPool);
  EXPECT_EQ(DBHelper::Instance().GetToviUserToken(40), L"tok-40d");
}

TEST_F(ToviWorkTest, LoadedAccountWhoseListingFailsStillGetsItsListThenTheNetworkMessage) {
  StoreAccount(3, "bob", "tok-3");
  // Replaces the service's own answer for this path, so the account loads normally and only the
  // listing fails.
  server_.Route("POST", "/v3/files/list", [](const peers::Request&) { return Response::Text(500, "x"); });
  LoadToviUserWork(3, L"");
  // The account summary is still shown, with an empty path and 0 entries, and the error comes
  // after it.
  EXPECT_EQ(CallsAfter(3), (Calls{L"message loading ", L"list 3 [3/5  1.50KB]  0", L"message 网络错误，请刷新重试"}));
  // An empty token argument makes the worker use the token saved for the account.
  EXPECT_EQ(To("/v3/user/info").at(0).Header("Authorization"), "Bearer tok-3");  // the stored token
}

TEST_F(ToviWorkTest, RefusedTokensEmptyTheListAndNameTheAccount) {
  LoadToviUserWork(0, L"refused-token");  // a login: no account record, so no name
  EXPECT_EQ(CallsAfter(3), (Calls{L"message loading ", L"list 0 []  0", L"message 令牌失效需要重新登录  "}));

  StoreAccount(4, "carol", "tok-4", "13900000000");
  tovi_.RevokeToken("tok-4");
  LoadToviUserWork(4, L"");
  auto calls = CallsAfter(6);
  // The account is named as phone(name) when its stored info has a phone.
  EXPECT_EQ(calls.back(), L"message 令牌失效需要重新登录  13900000000(carol)");
  // Index 4 is the second call of the second run, after the three calls of the login.
  EXPECT_EQ(calls[4], L"list 4 []  0");
}

TEST_F(ToviWorkTest, ListsOfFoldersAndOfflineTasks) {
  LoadToviListWork(9, L"/");  // no stored account
  EXPECT_EQ(CallsAfter(2), (Calls{L"message loading ", L"message 账号错误，请重新选择Tovi账号"}));
  // Without a stored token the worker reports the error before it sends anything.
  EXPECT_EQ(server_.RequestCount(), 0u);

  StoreAccount(5, "dan", "tok-5");
  tovi_.AddFolder(5, "/a");
  tovi_.AddFile(5, "/a/b.txt", "b");
  tovi_.AddTask(5, {.name = "movie", .textLink = "magnet:?m", .progress = 40, .status = 1});
  LoadToviListWork(5, L"/a");
  // The path "offline" asks for the task list instead of a folder.
  LoadToviListWork(5, L"offline");
  auto calls = CallsAfter(6);
  EXPECT_EQ(calls[3], L"list 5 [filelist] /a 1");
  EXPECT_EQ(calls[5], L"list 5 [filelist] offline 1");
  // Lists holds only the ShowList calls, so index 1 is the task list; the progress of 40 arrives
  // in mtime.
  CloudFileEntry task = pages_.Lists().at(1).second.at(0);
  EXPECT_EQ(task.parent, "offline");
  EXPECT_EQ(task.mtime, 40);

  // The status is 200 and the text is valid JSON, but an array is not the expected object, so it
  // is reported like a network error.
  server_.Route("POST", "/v3/offline/list", [](const peers::Request&) { return Response::Text(200, "[]"); });
  LoadToviListWork(5, L"offline");
  EXPECT_EQ(CallsAfter(8).back(), L"message 网络错误，请刷新重试");
}

// The page hears of every outcome: a row goes only when the service has done it.
TEST_F(ToviWorkTest, TrashAndDeleteSendOnlyWhatTheyHaveAndSayHowItWent) {
  StoreAccount(6, "eve", "tok-6");
  tovi_.AddFile(6, "/old.txt", "o");
  tovi_.AddTask(6, {.identity = "t-1", .name = "x"});
  // An empty path or identity sends no request, yet the page is still told to remove the row with
  // the empty key.
  TrashToviFileWork(6, L"");
  DeleteToviOfflineWork(6, L"");
  // An account without a token gives the failure message and leaves the row in place.
  TrashToviFileWork(99, L"/old.txt");  // no token
  EXPECT_EQ(server_.RequestCount(), 0u);
  TrashToviFileWork(6, L"/old.txt");
  DeleteToviOfflineWork(6, L"t-1");
  EXPECT_EQ(tovi_.Trashed(6), std::vector<std::string>{"/old.txt"});
  EXPECT_TRUE(tovi_.Tasks(6).empty());
  EXPECT_EQ(To("/v3/offline/delete").at(0).body, R"({"deleteFile":false,"taskIdentity":["t-1"]})");
  for (const char* path : {"/v3/file/trash", "/v3/offline/delete"})
    server_.Route("POST", path, [](const peers::Request&) { return Response::Text(500, "busy"); });
  TrashToviFileWork(6, L"/new.txt");
  DeleteToviOfflineWork(6, L"t-2");
  // The workers ran one after another, so the order is fixed: two empty keys, the unknown account,
  // two successes, then the two 500 replies.
  EXPECT_EQ(CallsAfter(7), (Calls{L"removed 6 file ", L"removed 6 task ", L"message 删除失败，请稍后重试",
                                  L"removed 6 file /old.txt", L"removed 6 task t-1",
                                  L"message 删除失败，请稍后重试", L"message 删除失败，请稍后重试"}));
}

TEST_F(ToviWorkTest, FolderTreeForTheAddLinkPage) {
  StoreAccount(7, "fay", "tok-7");
  tovi_.AddFolder(7, "/music");
  tovi_.AddFolder(7, "/music/empty");
  tovi_.AddFolder(7, "/music/live");
  tovi_.AddFile(7, "/music/live/one.flac", std::string(2048, 'x'), "h1");
  tovi_.AddFile(7, "/music/cover.jpg", "jpg", "h2");
  ListToviFolderWork(7, L"/music", L"dir");
  auto calls = CallsAfter(1);
  ASSERT_EQ(calls.size(), 1u);
  // The time in the middle of the text varies, so only its first two digits and the fixed text on
  // both sides are compared. The final 1 counts the root nodes.
  EXPECT_TRUE(calls[0].starts_with(L"tree Tovi 创建于 20")) << WideToUtf8(calls[0]);
  EXPECT_TRUE(calls[0].ends_with(L"   临时有效 1")) << WideToUtf8(calls[0]);
  auto trees = pages_.Trees();
  const ShareFileNode& root = trees.at(0).at(0);
  EXPECT_EQ(root.server_filename, L"music");
  // Node paths start at the requested folder's own name without a leading slash, so
  // /music/live/one.flac becomes music/live/one.flac.
  EXPECT_EQ(root.path, L"music");
  EXPECT_TRUE(root.isdir);
  ASSERT_EQ(root.children.size(), 3u);
  const ShareFileNode& empty = root.children[0];
  // An empty folder gets one message row as its child instead of no children.
  ASSERT_EQ(empty.children.size(), 1u);
  EXPECT_EQ(empty.children[0].server_filename, L"这是一个空的文件夹，里面没有任何文件");
  EXPECT_FALSE(empty.children[0].isdir);
  EXPECT_EQ(empty.children[0].share_fsid, L"0");  // a message row the page never queues
  const ShareFileNode& one = root.children[1].children.at(0);
  EXPECT_EQ(one.path, L"music/live/one.flac");
  EXPECT_EQ(one.size, 2048);
  EXPECT_EQ(one.size_text, L"2.00KB");
  // The id is made of the account id, an identity from the service and the hash, so the account
  // can be read back from the item alone.
  EXPECT_TRUE(one.share_fsid.starts_with(L"tovi-7-f")) << WideToUtf8(one.share_fsid);
  EXPECT_TRUE(one.share_fsid.ends_with(L"-h1"));
  EXPECT_EQ(one.local_mtime, 1594688700u);
  EXPECT_EQ(one.time_text, Utf8ToWide(FormatTime(1594688700u, true)));
  EXPECT_EQ(root.children[2].server_filename, L"cover.jpg");
  EXPECT_EQ(To("/v3/files/list").size(), 3u);  // /music, /music/empty, /music/live
}

TEST_F(ToviWorkTest, FolderTreeOfAMissingFolderAFileAFailedListingAndARefusedToken) {
  StoreAccount(8, "gus", "tok-8", "13700000000");
  tovi_.AddFile(8, "/solo.bin", "s", "hs");
  ListToviFolderWork(8, L"/gone", L"dir");
  ListToviFolderWork(8, L"/solo.bin", L"file");
  server_.Route("POST", "/v3/files/list", [](const peers::Request&) { return Response::Text(500, "busy"); });
  ListToviFolderWork(8, L"/solo.bin", L"file");  // the listing fails: no deleted file, no tree
  // The listing route still answers 500 to any token, so the different message in the fourth call
  // cannot come from the listing reply.
  tovi_.RevokeToken("tok-8");
  ListToviFolderWork(8, L"/solo.bin", L"file");
  auto calls = CallsAfter(4);
  EXPECT_EQ(calls[2], L"tree Tovi 解析失败：网络错误，请刷新重试 0");
  EXPECT_EQ(calls[3], L"tree Tovi 解析失败：令牌失效需要重新登录  13700000000(gus) 0");
  auto trees = pages_.Trees();
  // A missing target still yields a tree: a folder node carrying the message, with one message row
  // inside.
  const ShareFileNode& gone = trees.at(0).at(0);
  EXPECT_EQ(gone.server_filename, L"文件已经被删除");
  EXPECT_TRUE(gone.isdir);
  ASSERT_EQ(gone.children.size(), 1u);
  EXPECT_EQ(gone.children[0].server_filename, L"文件已经被删除");
  EXPECT_EQ(gone.children[0].share_fsid, L"0");
  const ShareFileNode& solo = trees.at(1).at(0);
  EXPECT_EQ(solo.server_filename, L"solo.bin");
  EXPECT_FALSE(solo.isdir);
  EXPECT_TRUE(solo.children.empty());
  EXPECT_TRUE(solo.share_fsid.ends_with(L"-hs"));
}

TEST_F(ToviWorkTest, FolderCyclesAndDeepDrivesEndWithinTheBounds) {
  StoreAccount(9, "hal", "tok-9");
  tovi_.AddFolder(9, "/loop");
  tovi_.AddFolder(9, "/loop/inner");
  // AddNode lets an entry's path differ from the folder that lists it, so these three lead back to
  // /loop itself, up to the root, and to /loop again spelled with a trailing slash.
  tovi_.AddNode(9, {.listedIn = "/loop", .path = "/loop", .name = "self", .directory = true});
  tovi_.AddNode(9, {.listedIn = "/loop/inner", .path = "/", .name = "root", .directory = true});
  tovi_.AddNode(9, {.listedIn = "/loop/inner", .path = "/loop/", .name = "up", .directory = true});
  ListToviFolderWork(9, L"/loop", L"dir");
  CallsAfter(1);
  EXPECT_EQ(To("/v3/files/list").size(), 2u);  // /loop and /loop/inner only
  // The nodes are loop, inner, self, root and up: entries that lead back are kept as nodes but not
  // opened.
  EXPECT_EQ(CountNodes(pages_.Trees().at(0)), 5u);

  // 1,000 folders deep: one listing per level down to the depth bound, and one answer.
  server_.ClearRequests();
  std::string path;
  // The += makes each folder the child of the one before: /d0, /d0/d1, /d0/d1/d2 and so on.
  for (int i = 0; i < 1000; ++i) tovi_.AddFolder(9, path += "/d" + std::to_string(i));
  ListToviFolderWork(9, L"/d0", L"dir");
  CallsAfter(2);
  // The starting folder is one level by itself and each listing adds one below it, hence the bound
  // plus one.
  EXPECT_EQ(Depth(pages_.Trees().at(1)), size_t(ToviFolderWalk::kMaxDepth) + 1);
  EXPECT_EQ(To("/v3/files/list").size(), size_t(ToviFolderWalk::kMaxDepth));
}

TEST_F(ToviWorkTest, CollectStopsAtTheRequestAndNodeBounds) {
  StoreAccount(10, "ivy", "tok-10");
  tovi_.AddFolder(10, "/x");
  std::vector<CloudFileEntry> entries(3);
  for (auto& e : entries) {
    e.directory = true;
    e.path = L"/x";
  }
  ToviFolderWalk walk;
  // Leaves room for exactly one more request, while three folders ask to be listed.
  walk.requests = ToviFolderWalk::kMaxRequests - 1;
  std::vector<ShareFileNode> nodes;
  CollectToviFolder(nodes, 10, L"tok-10", entries, walk);
  // All three folders appear as nodes, though only one listing was sent.
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_EQ(To("/v3/files/list").size(), 1u);
  EXPECT_EQ(walk.requests, ToviFolderWalk::kMaxRequests);

  ToviFolderWalk full;
  // Leaves room for two nodes, but the list has three entries: the whole list is left out, not cut
  // after the second.
  full.nodes = ToviFolderWalk::kMaxNodes - 2;
  std::vector<ShareFileNode> none;
  CollectToviFolder(none, 10, L"tok-10", entries, full);
  EXPECT_TRUE(none.empty());
}

TEST_F(ToviWorkTest, OfflineTaskResults) {
  StoreAccount(11, "jo", "tok-11");
  pages_.currentUser = 11;
  std::vector<EventUI> events;
  // The callback holds a reference to the local vector, so it is unsubscribed before the test
  // returns.
  SubscribeEventUI([&](const EventUI& e) { events.push_back(e); });

  tovi_.SetQuota(5, 0);
  AddToviOfflineWork(11, L"magnet:?xt=urn:btih:abc");
  AddToviOfflineWork(11, L"not a link");
  AddToviOfflineWork(12, L"magnet:?x");  // no stored account
  // With all 5 used, the service turns the add request down, which gives the message about used-up
  // attempts.
  tovi_.SetQuota(5, 5);
  AddToviOfflineWork(11, L"magnet:?xt=urn:btih:abc");
  tovi_.SetQuota(5, 0);
  // A 200 reply with a successCount of 0 still counts as a failed add.
  server_.Route("POST", "/v3/offline/add",
                [](const peers::Request&) { return Response::Text(200, R"({"successCount":0})"); });
  AddToviOfflineWork(11, L"magnet:?xt=urn:btih:abc");
  // The success makes three calls and each of the four failures two, a result and its clearing: 3
  // + 4 * 2 = 11.
  auto calls = CallsAfter(11);
  UnsubscribeEventUI();
  const std::wstring added = L"添加离线任务成功！\n5秒后自动跳转到离线任务列表";
  EXPECT_EQ(calls, (Calls{L"result " + added, L"clear " + added, L"show user",
                          L"result 格式化链接出错，请重新填写", L"clear 格式化链接出错，请重新填写",
                          L"result 账号错误，请重新选择Tovi账号", L"clear 账号错误，请重新选择Tovi账号",
                          L"result 添加离线任务失败，这个账号的离线次数用光了",
                          L"clear 添加离线任务失败，这个账号的离线次数用光了",
                          L"result 添加离线任务失败，请稍后重试", L"clear 添加离线任务失败，请稍后重试"}));
  // Only the successful add asks for the task list to be opened.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, static_cast<int32_t>(EventUIType::LoadToviList));
  EXPECT_EQ(events[0].value, 11);
  EXPECT_EQ(events[0].text1, L"offline");
  // The account that is not stored stops before parsing, which leaves four of the five attempts.
  EXPECT_EQ(To("/v3/offline/parse").size(), 4u);
  EXPECT_EQ(To("/v3/offline/add").size(), 3u);  // none for the link the service refused
}

TEST_F(ToviWorkTest, OfflineResultHoldsTheWorkerForTwoPauses) {
  // The fixture shortens the pause to 1; here the full 2000 is measured, and TearDown sets that
  // same value again.
  SetOfflineResultPauseForTesting(2000);
  auto start = std::chrono::steady_clock::now();
  PostOfflineResult(L"添加离线任务失败，请稍后重试");
  // The call blocks its thread for both pauses, 2 * 2000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(CallsAfter(2), (Calls{L"result 添加离线任务失败，请稍后重试", L"clear 添加离线任务失败，请稍后重试"}));
}

TEST_F(ToviWorkTest, RefreshRenewsEveryStoredAccount) {
  RefreshToviAccountsWork();  // none stored
  EXPECT_EQ(server_.RequestCount(), 0u);
  StoreAccount(20, "kim", "tok-20");
  StoreAccount(21, "lee", "tok-21");
  tovi_.RevokeToken("tok-21");
  tovi_.RenewOnNextReply("tok-20", "Bearer tok-20b");
  Secret("tok-20b");
  RefreshToviAccountsWork();
  tovitest::DrainPool(g_dbPool);
  ToviUserItem kim, lee;
  ASSERT_TRUE(DBHelper::Instance().GetToviUserInfo(20, kim));
  ASSERT_TRUE(DBHelper::Instance().GetToviUserInfo(21, lee));
  EXPECT_EQ(kim.token, L"tok-20b");
  // StoreAccount saved the id, 20, as the logtime, so a value above 1000 shows that the refresh
  // wrote a new one.
  EXPECT_GT(kim.logtime, 1000);
  EXPECT_TRUE(kim.info.find(L"\"identity\":20") != std::wstring::npos);
  EXPECT_EQ(lee.logtime, 21);  // unchanged
  ui_.PumpFor(std::chrono::milliseconds(60));
  // The refresh is silent: even the refused token of the second account brings no message.
  EXPECT_TRUE(pages_.Calls().empty());
}

TEST_F(ToviWorkTest, WorkersAnswerRepliesOfTheWrongKind) {
  StoreAccount(30, "max", "tok-30");
  // Valid JSON in which each member has the wrong type, so reading it can throw; the workers have
  // to turn that into a message instead of letting it end the job.
  const char* hostile = R"({"identity":[1],"parent":{"directory":"yes"},"dataList":{"a":1},"successCount":"x"})";
  for (const char* path : {"/v3/user/info", "/v3/files/list", "/v3/offline/list", "/v3/offline/parse"})
    server_.Route(std::string(path) == "/v3/user/info" ? "GET" : "POST", path, [hostile](const peers::Request&) { return Response::Text(200, hostile); });
  LoadToviUserTask(30, L"");
  // Draining after each of the first four jobs keeps them apart; the remaining four are queued
  // together.
  tovitest::DrainPool(g_workPool);
  LoadToviListTask(30, L"/");
  tovitest::DrainPool(g_workPool);
  LoadToviListTask(30, L"offline");
  tovitest::DrainPool(g_workPool);
  ListToviFolderTask(30, L"/", L"dir");
  tovitest::DrainPool(g_workPool);
  AddToviOfflineTask(30, L"magnet:?x");
  TrashToviFileTask(30, L"/x");
  DeleteToviOfflineTask(30, L"t");
  RefreshToviAccountsTask();
  // The jobs ran side by side: compare what each showed, not the order.
  auto calls = CallsAfter(12);
  // Unreadable user info is reported like a refused token, and without a phone the account is
  // named by "max" alone. Trash and delete keep the service's own answers, and the refresh adds no
  // call.
  Calls expected{L"message loading ", L"list 30 []  0", L"message 令牌失效需要重新登录  max",
                          L"message loading ", L"message 网络错误，请刷新重试", L"message loading ",
                          L"message 网络错误，请刷新重试", L"tree Tovi 解析失败：令牌失效需要重新登录  max 0",
                          L"result 格式化链接出错，请重新填写", L"clear 格式化链接出错，请重新填写",
                          L"removed 30 file /x", L"message 删除失败，请稍后重试"};  // no task "t"
  // Both sides are sorted, so the comparison still checks how often each call was made, though not
  // when.
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

}  // namespace
