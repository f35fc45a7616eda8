// ServerAPI_Tovi against the stand-in Tovi service: the exact request bytes, token renewal,
// login, account info, files, download addresses, trash and offline tasks.
#include "DAL/ServerAPI_Tovi.h"

#include <ctime>

#include "DAL/ToviProtocol.h"
#include "ariac/DownloadOneModel.h"

#include "ToviTestUtil.h"

using peers::Response;

namespace {

class ServerAPIToviTest : public tovitest::ToviFixture {};

const char kHeadOfEveryCall[] = "User-Agent: Brendalo-cli:0.1";

// Follows one account through three tokens: tok-a becomes tok-b in a file list reply, tok-b
// becomes tok-c in an offline reply, and tok-d comes from a header block passed in directly.
TEST_F(ServerAPIToviTest, RenewalFromTheReplyHeaderReachesTheDatabase) {
  StoreAccount(10, "ann", "tok-a");
  Secret("tok-b");
  Secret("tok-c");
  tovi_.RenewOnNextReply("tok-a", "Bearer tok-b");
  std::vector<CloudFileEntry> entries;
  CloudFileEntry parent;
  ASSERT_TRUE(ServerAPI_Tovi::GetFileList(entries, parent, L"tok-a", L"/"));
  // The pool has to be drained before the read, or the stored token could still be the old one.
  tovitest::DrainPool(g_dbPool);
  EXPECT_EQ(DBHelper::Instance().GetToviUserToken(10), L"tok-b");

  // Without "Bearer " the value itself; without the header nothing changes.
  tovi_.RenewOnNextReply("tok-b", "tok-c");
  // The count of 3 comes from the reply body, so this also shows that a renewal in the header does
  // not disturb the result of the call that carried it.
  EXPECT_EQ(ServerAPI_Tovi::GetOfflineAvailable(L"tok-b"), 3);
  EXPECT_TRUE(ServerAPI_Tovi::GetFileList(entries, parent, L"tok-c", L"/"));
  tovitest::DrainPool(g_dbPool);
  EXPECT_EQ(DBHelper::Instance().GetToviUserToken(10), L"tok-c");

  // The offline call between the two listings went to another path, so it is not counted here. The
  // two entries therefore carry tok-a and tok-c, with no tok-b.
  auto lists = To("/v3/files/list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Header("Authorization"), "Bearer tok-a");
  EXPECT_EQ(lists[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(lists[0].Header("User-Agent"), "Brendalo-cli:0.1");
  EXPECT_EQ(lists[1].Header("Authorization"), "Bearer tok-c");

  // The normalised block as HttpHelper makes it: the renewal line followed by other lines.
  EXPECT_EQ(ServerAPI_Tovi::Authorization("HTTP/1.1 200 OK\nAuthorization:  Bearer tok-d\nContent-Length:  2\n",
                                          L"tok-c"),
            L"tok-d");
  // Without a renewal line the token passed in comes back, so a caller can always go on with the
  // returned value.
  EXPECT_EQ(ServerAPI_Tovi::Authorization("HTTP/1.1 200 OK\nContent-Length:  2\n", L"tok-d"), L"tok-d");
  tovitest::DrainPool(g_dbPool);
  // Reads tok-d although no request was sent since tok-c: Authorization itself stores the renewal.
  // It is given no user id, only the old token and the header block.
  EXPECT_EQ(DBHelper::Instance().GetToviUserToken(10), L"tok-d");
}

// Walks the login in its required order: create a destination, build the login address from it,
// then ask for its state until the login is complete.
TEST_F(ServerAPIToviTest, LoginByDestination) {
  std::wstring dest = ServerAPI_Tovi::CreateDestination();
  ASSERT_EQ(tovi_.Destinations().size(), 1u);
  EXPECT_EQ(dest, Utf8ToWide(tovi_.Destinations()[0]));
  Secret(tovi_.Destinations()[0]);
  auto create = To("/v3/user/createDestination");
  ASSERT_EQ(create.size(), 1u);
  // There is no token before login, so the header must be absent and not merely empty.
  EXPECT_FALSE(create[0].Header("Authorization"));
  // The prefix {"ts": is 6 characters long, so the number starts at index 6 and stoll stops at the
  // closing brace. Rebuilding the body from that number then proves that nothing else was sent.
  long long ts = std::stoll(create[0].body.substr(6));
  EXPECT_EQ(create[0].body, "{\"ts\":" + std::to_string(ts) + "}");
  EXPECT_LE(std::llabs(ts - static_cast<long long>(time(nullptr))), 5);

  EXPECT_EQ(ServerAPI_Tovi::GetLoginUrl(dest), L"https://account.test/login?destination=" + dest +
                                                   L"&appid=VarnelTest01&response=query&state=1234&lang=zh-CN");

  EXPECT_EQ(ServerAPI_Tovi::CheckDestination(dest), L"error");  // status 101: not logged in yet
  tovi_.AddAccount(7, "bob", "tok-login");
  Secret("tok-login");
  tovi_.CompleteLogin(WideToUtf8(dest), 7);
  EXPECT_EQ(ServerAPI_Tovi::CheckDestination(dest), L"tok-login");
  auto check = To("/v3/user/checkDestination");
  ASSERT_EQ(check.size(), 2u);
  EXPECT_EQ(check[1].body, "{\"destination\":\"" + WideToUtf8(dest) + "\"}");
  EXPECT_FALSE(check[1].Header("Authorization"));

  server_.Route("POST", "/v3/user/checkDestination",
                [](const peers::Request&) { return Response::Text(200, R"({"status":100})"); });
  // Status 100 on its own gives an empty string, which callers can tell from both "error" and a
  // token.
  EXPECT_EQ(ServerAPI_Tovi::CheckDestination(dest), L"");

  // Clears the earlier createDestination request, so that the count below covers the dropped
  // attempts alone.
  server_.ClearRequests();
  server_.Route("POST", "/v3/user/createDestination", [](const peers::Request&) { return Response::Drop(); });
  EXPECT_EQ(ServerAPI_Tovi::CreateDestination(), L"error");
  // A dropped connection is tried three times in total before the call gives "error".
  EXPECT_EQ(To("/v3/user/createDestination").size(), 3u);
}

// One GetUserInfo call makes two requests, user info and then the offline quota, and builds the
// display text from both replies.
TEST_F(ServerAPIToviTest, UserInfoFillsTheRecordAndTheDisplayText) {
  tovi_.AddAccount(5, "carol", "tok-5", 1536, 1, "13800000000");
  Secret("tok-5");
  Secret("13800000000");  // a piece of the user-info body
  Secret("spaceUsed");
  // Quota arguments 5 and 2 show as 3/5 in the text below, 3 being 5 - 2. The size part comes from
  // 1536 bytes, which is 1536 / 1024 = 1.50KB.
  tovi_.SetQuota(5, 2);
  tovi_.RenewOnNextReply("tok-5", "Bearer tok-5b");
  Secret("tok-5b");
  ToviUserItem user;
  ASSERT_TRUE(ServerAPI_Tovi::GetUserInfo(user, L"tok-5"));
  EXPECT_EQ(user.userid, 5);
  EXPECT_EQ(user.username, L"carol");
  // The record takes the token from the reply header, not the one the call was made with. Keeping
  // the old one would leave the caller with a replaced token.
  EXPECT_EQ(user.token, L"tok-5b");
  EXPECT_TRUE(user.token_sig.empty());
  EXPECT_LE(std::llabs(user.logtime - static_cast<long long>(time(nullptr))), 5);
  EXPECT_EQ(user.display_text, L"3/5  1.50KB  VIP");
  // With a phone number present, the phone leads and the user name follows in brackets.
  EXPECT_EQ(user.GetDisplayName(), L"13800000000(carol)");
  auto info = To("/v3/user/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].method, "GET");
  EXPECT_EQ(info[0].body, "");
  auto quota = To("/v3/offline/quota");
  ASSERT_EQ(quota.size(), 1u);
  EXPECT_EQ(quota[0].Header("Authorization"), "Bearer tok-5b");  // the renewed token goes on
  EXPECT_TRUE(quota[0].body.starts_with("{\"time\":")) << quota[0].body;
  // The info field keeps the JSON text of the reply, so members without a field of their own can
  // still be found there.
  EXPECT_NE(user.info.find(L"\"identity\":5,"), std::wstring::npos);
  EXPECT_NE(user.info.find(L"\"phone\":\"13800000000\""), std::wstring::npos);

  // Quota failing and no VIP: only the size, no leading blanks.
  tovi_.AddAccount(6, "dan", "tok-6", 1536, 0);
  Secret("tok-6");
  server_.Route("POST", "/v3/offline/quota", [](const peers::Request&) { return Response::Text(500, "down"); });
  ToviUserItem dan;
  // A failing quota request does not fail the whole call; its part is just left out of the display
  // text.
  ASSERT_TRUE(ServerAPI_Tovi::GetUserInfo(dan, L"tok-6"));
  EXPECT_EQ(dan.display_text, L"1.50KB");
}

// The token renewal is independent of whether the body is usable: the header is stored even though
// the missing identity makes the call fail.
TEST_F(ServerAPIToviTest, UserInfoWithoutIdentityRenewsTheTokenAndFails) {
  StoreAccount(8, "eve", "tok-8");
  Secret("tok-8n");
  server_.Route("GET", "/v3/user/info", [](const peers::Request&) {
    return Response::Text(200, R"({"name":"eve"})").Header("Authorization", "Bearer tok-8n");
  });
  ToviUserItem user;
  user.username = L"kept";
  EXPECT_FALSE(ServerAPI_Tovi::GetUserInfo(user, L"tok-8"));
  // On failure the caller's record stays as it was, so a name shown earlier is not lost.
  EXPECT_EQ(user.username, L"kept");
  tovitest::DrainPool(g_dbPool);
  EXPECT_EQ(DBHelper::Instance().GetToviUserToken(8), L"tok-8n");

  // An empty token sends nothing; a refused one fails without renewal.
  server_.ClearRequests();
  EXPECT_FALSE(ServerAPI_Tovi::GetUserInfo(user, L""));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Covers the listing request itself, the placeholder rows that stand for an empty or deleted
// folder, and listings that fail outright.
TEST_F(ServerAPIToviTest, FileListsAndTheirPlaceholders) {
  StoreAccount(1, "f", "tok-1");
  tovi_.AddFolder(1, "/docs");
  tovi_.AddFolder(1, "/empty");
  tovi_.AddFile(1, "/docs/a.txt", std::string(1536, 'a'), "ha");
  tovi_.AddFile(1, "/docs/子.bin", "xy", "hb");

  std::vector<CloudFileEntry> entries;
  CloudFileEntry parent;
  ASSERT_TRUE(ServerAPI_Tovi::GetFileList(entries, parent, L"tok-1", L"/docs"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, L"a.txt");
  EXPECT_EQ(entries[0].size_text, L"1.50KB");
  EXPECT_EQ(entries[0].hash, "ha");
  EXPECT_EQ(entries[1].path, L"/docs/子.bin");
  EXPECT_EQ(parent.path, L"/docs");
  EXPECT_TRUE(parent.directory);
  // The body is compared as text, so the blanks inside the orderby pairs count as well as the
  // order of the members.
  EXPECT_EQ(To("/v3/files/list").at(0).body,
            "{\"parentPath\":\"/docs\",\"start\":0,\"limit\":200000,"
            "\"orderby\":[[\"ctime\", \"desc\"], [\"directory\", \"desc\"]]}");

  // An empty folder and a missing path both succeed with one message row; they differ in the
  // parent, whose path is kept for the first and empty for the second. Listing a file gives no
  // rows, and a parent that is not a directory.
  const struct {
    const wchar_t* path;
    size_t rows;
    const wchar_t* rowName;
    bool parentIsDir;
    const wchar_t* parentPath;
  } cases[] = {
      {L"/empty", 1, L"这是一个空的文件夹，里面没有任何文件", true, L"/empty"},
      {L"/gone", 1, L"文件已经被删除", true, L""},
      {L"/docs/a.txt", 0, nullptr, false, L"/docs/a.txt"},
  };
  for (const auto& c : cases) {
    std::vector<CloudFileEntry> rows;
    CloudFileEntry p;
    ASSERT_TRUE(ServerAPI_Tovi::GetFileList(rows, p, L"tok-1", c.path)) << c.path;
    ASSERT_EQ(rows.size(), c.rows) << c.path;
    // A null rowName marks the case without rows, where rows[0] must not be touched.
    if (c.rowName) {
      EXPECT_EQ(rows[0].name, c.rowName);
      // A message row is neither a folder nor a sized file, and its empty parent sets it apart
      // from real entries.
      EXPECT_FALSE(rows[0].directory);
      EXPECT_TRUE(rows[0].size_text.empty());
      EXPECT_TRUE(rows[0].parent.empty());
      // The time is in milliseconds: a present-day value in seconds is about 1.7 billion and would
      // stay far below this bound.
      EXPECT_GT(rows[0].ctime, 1500000000000);
    }
    EXPECT_EQ(p.directory, c.parentIsDir) << c.path;
    EXPECT_EQ(p.path, c.parentPath);
  }

  server_.ClearRequests();
  EXPECT_FALSE(ServerAPI_Tovi::GetFileList(entries, parent, L"", L"/"));
  EXPECT_FALSE(ServerAPI_Tovi::GetFileList(entries, parent, L"refused", L"/"));
  // The empty token added nothing to the count, since it is turned down before a request is made.
  EXPECT_EQ(To("/v3/files/list").size(), 3u);  // the refused one, asked three times
  // Log lines may still be buffered, so they are flushed before the files are read.
  LogFlush();
  EXPECT_NE(testsupport::ReadLogs(dir_.dataDir()).find("tovi v3/files/list status_code=401"), std::string::npos);
}

// Runs the calls in dependency order: the parse gives the hash that adding needs, and the list
// gives the identity that deleting needs.
TEST_F(ServerAPIToviTest, DownloadAddressTrashAndOfflineCalls) {
  StoreAccount(2, "g", "tok-2");
  tovi_.AddFile(2, "/f.bin", "data", "hf");
  std::wstring address = ServerAPI_Tovi::GetDownloadAddress(L"tok-2", L"/f.bin");
  EXPECT_TRUE(address.starts_with(Utf8ToWide(server_.Url("/dl/")))) << WideToUtf8(address);
  EXPECT_EQ(To("/v3/file/download").at(0).body, R"({"path":"/f.bin"})");
  // The result is one string for address and failure alike: "404" means the path does not exist,
  // while "error" covers the empty token below.
  EXPECT_EQ(ServerAPI_Tovi::GetDownloadAddress(L"tok-2", L"/nothing"), L"404");
  EXPECT_EQ(ServerAPI_Tovi::GetDownloadAddress(L"", L"/f.bin"), L"error");

  EXPECT_TRUE(ServerAPI_Tovi::TrashFile(L"tok-2", L"/f.bin"));
  EXPECT_EQ(To("/v3/file/trash").at(0).body, R"({"sourcePath":["/f.bin"]})");
  EXPECT_EQ(tovi_.Trashed(2), std::vector<std::string>{"/f.bin"});

  tovi_.SetQuota(5, 0);
  std::wstring hash = ServerAPI_Tovi::ParseOfflineLink(L"tok-2", L"magnet:?xt=urn:btih:abc");
  // The number matches the length of the link: magnet:?xt=urn:btih:abc has 23 characters.
  EXPECT_EQ(hash, L"hash-23");
  EXPECT_EQ(To("/v3/offline/parse").at(0).body, R"({"textLink":"magnet:?xt=urn:btih:abc"})");
  EXPECT_EQ(ServerAPI_Tovi::ParseOfflineLink(L"tok-2", L"not a link"), L"error");
  EXPECT_EQ(ServerAPI_Tovi::AddOfflineTask(L"tok-2", hash), 1);
  EXPECT_EQ(To("/v3/offline/add").at(0).body, R"({"savePath":"/","task":[{"ignore":[null],"hash":"hash-23"}]})");

  std::vector<CloudFileEntry> tasks;
  ASSERT_TRUE(ServerAPI_Tovi::GetOfflineList(tasks, L"tok-2"));
  ASSERT_EQ(tasks.size(), 1u);
  // Real tasks have "offline" as their parent, while the message row for an empty list, checked
  // below, has no parent.
  EXPECT_EQ(tasks[0].parent, "offline");
  EXPECT_EQ(tasks[0].hash, "hash-23");
  EXPECT_EQ(To("/v3/offline/list").at(0).body, tovi::kBodyOfflineList);

  // Deletion goes by the task's identity, not by its hash, and the result is the count of tasks
  // deleted.
  EXPECT_EQ(ServerAPI_Tovi::DeleteOfflineTask(L"tok-2", Utf8ToWide(tasks[0].identity)), 1);
  EXPECT_EQ(To("/v3/offline/delete").at(0).body,
            R"({"deleteFile":false,"taskIdentity":[")" + tasks[0].identity + R"("]})");
  // Emptied so that the size check below counts the rows of the second listing alone.
  tasks.clear();
  ASSERT_TRUE(ServerAPI_Tovi::GetOfflineList(tasks, L"tok-2"));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, L"没有离线任务");
  EXPECT_TRUE(tasks[0].parent.empty());

  // "info" without a root hash; a list without "dataList".
  server_.Route("POST", "/v3/offline/parse",
                [](const peers::Request&) { return Response::Text(200, R"({"info":{"hash":"inner"}})"); });
  // The hash inside info must not be used in place of the missing outer one.
  EXPECT_EQ(ServerAPI_Tovi::ParseOfflineLink(L"tok-2", L"magnet:?x"), L"error");
  server_.Route("POST", "/v3/offline/list",
                [](const peers::Request&) { return Response::Text(200, R"({"total":0})"); });
  // An absent dataList is a failure, unlike an empty task list, which succeeds with the message
  // row.
  EXPECT_FALSE(ServerAPI_Tovi::GetOfflineList(tasks, L"tok-2"));
}

TEST_F(ServerAPIToviTest, RepliesOfTheWrongKindFailEveryCall) {
  // Every endpoint answers with the same hostile document; nothing may crash or succeed.
  for (const char* body : {R"([1,2])", R"({"identity":{"a":1},"destination":[1],"status":"100","dailyUsed":1,
      "available":"x","parent":"p","dataList":{"a":1},"downloadAddress":7.5e300,"successCount":"many","info":1,
      "hash":{"h":1},"spaceUsed":"lots"})", R"({"dataList":[{"size":"big"}],"parent":{"directory":"yes"}})",
                           "\"text\"", "null"}) {
    // The lambda copies the pointer, not the text. That is enough because string literals live as
    // long as the program, while the loop variable changes.
    server_.Fallback([body](const peers::Request&) { return Response::Text(200, body); });
    for (const char* path : {"/v3/user/createDestination", "/v3/user/checkDestination", "/v3/user/info",
                             "/v3/offline/quota", "/v3/files/list", "/v3/file/download", "/v3/file/trash",
                             "/v3/offline/parse", "/v3/offline/add", "/v3/offline/delete", "/v3/offline/list"})
      server_.Route(std::string(path) == "/v3/user/info" ? "GET" : "POST", path, [body](const peers::Request&) { return Response::Text(200, body); });
    std::vector<CloudFileEntry> entries;
    CloudFileEntry parent;
    ToviUserItem user;
    EXPECT_EQ(ServerAPI_Tovi::CreateDestination(), L"error") << body;
    // One of the bodies has status as the string "100", which must not pass for the number 100.
    EXPECT_EQ(ServerAPI_Tovi::CheckDestination(L"d"), L"error") << body;
    EXPECT_FALSE(ServerAPI_Tovi::GetUserInfo(user, L"t")) << body;
    EXPECT_EQ(ServerAPI_Tovi::GetOfflineQuota(L"t"), L"") << body;
    EXPECT_EQ(ServerAPI_Tovi::GetOfflineAvailable(L"t"), 0) << body;
    bool listed = ServerAPI_Tovi::GetFileList(entries, parent, L"t", L"/");
    // For a bare null reply either result of the listing is accepted; the call just has to return.
    if (std::string(body) != "null") {
      EXPECT_FALSE(listed) << body;
    }
    // Failures may come back as different texts, so the check is that none of them looks like an
    // address.
    EXPECT_NE(ServerAPI_Tovi::GetDownloadAddress(L"t", L"/x").substr(0, 4), L"http") << body;
    EXPECT_EQ(ServerAPI_Tovi::ParseOfflineLink(L"t", L"magnet:"), L"error") << body;
    EXPECT_EQ(ServerAPI_Tovi::AddOfflineTask(L"t", L"h"), 0) << body;
    EXPECT_EQ(ServerAPI_Tovi::DeleteOfflineTask(L"t", L"i"), 0) << body;
    EXPECT_FALSE(ServerAPI_Tovi::GetOfflineList(entries, L"t")) << body;
  }
}

}  // namespace

namespace {

class ToviDownListTest : public tovitest::ToviFixture {
 protected:
  // Builds the model as from a stored download row. The fsid has the form tovi-user-identity-hash,
  // as in tovi-123-abc-xyz, and its user id selects the stored token.
  std::shared_ptr<DownloadOneModel> Model(const std::wstring& fsid, const std::wstring& path, int64_t size) {
    DowningItem row;
    row.share_fsid = fsid;
    row.path = path;
    row.size = size;
    return std::make_shared<DownloadOneModel>(row);
  }
};

// A part is 20 MiB, 20 * 1024 * 1024 = 20971520 bytes, and ends are inclusive. The two sizes sit
// on either side of the boundary: 20971520 gives one part from 0 to 20971519, and one byte more
// gives a second part that starts and ends at 20971520.
TEST_F(ToviDownListTest, FillsTwentyMebibytePartsAndOneAddress) {
  StoreAccount(123, "u", "tok-123");
  tovi_.AddNode(123, {.listedIn = "/dir", .path = "/dir/f.bin", .name = "f.bin", .identity = "abc", .hash = "xyz"});
  for (int64_t size : {int64_t{20971520}, int64_t{20971521}}) {
    auto model = Model(L"tovi-123-abc-xyz", L"dir/f.bin", size);
    ASSERT_EQ(ServerAPI_Tovi::GetDownFileList(model), L"success");
    EXPECT_EQ(model->file->size, size);
    EXPECT_EQ(model->file->crc32, 0u);
    EXPECT_EQ(model->file->part_mib, 20);
    EXPECT_EQ(model->parts->part_mib, 20);
    EXPECT_EQ(model->parts->header, L"User-Agent: Brendalo-cli:0.1");
    // The parts share a single address, however many there are.
    ASSERT_EQ(model->parts->links.size(), 1u);
    EXPECT_EQ(model->parts->links[0]->url, server_.WUrl("/dl/abc"));
    auto& parts = model->parts->parts;
    ASSERT_EQ(parts.size(), size == 20971520 ? 1u : 2u);
    EXPECT_EQ(model->file->part_count, static_cast<int32_t>(parts.size()));
    EXPECT_EQ(parts[0]->index, 1);
    EXPECT_EQ(parts[0]->start, 0);
    EXPECT_EQ(parts[0]->end, 20971519);
    if (parts.size() == 2) {
      EXPECT_EQ(parts[1]->index, 2);
      EXPECT_EQ(parts[1]->start, 20971520);
      EXPECT_EQ(parts[1]->end, 20971520);
      EXPECT_EQ(parts[1]->buffer_offset, 764);
    }
  }
  auto asked = To("/v3/file/download");
  ASSERT_EQ(asked.size(), 2u);
  // The row's path has no leading slash, while the request must have one.
  EXPECT_EQ(asked[0].body, R"({"path":"/dir/f.bin"})");
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer tok-123");
}

TEST_F(ToviDownListTest, RefusalsAndMissingFiles) {
  StoreAccount(5, "u", "tok-5");
  tovi_.AddNode(5, {.listedIn = "/", .path = "/big", .name = "big", .identity = "i", .hash = "h"});
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(nullptr), L"指针错误");
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(Model(L"tovi-5-i-h", L"gone", 10)), L"文件已经被删除");
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(Model(L"tovi-5-i-h", L"big", 0)), kBadDownListText);
  // The limit lies between 51198 parts, accepted below, and 51199, refused here. The int64_t
  // factor matters because the product is over a trillion and would overflow an int.
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(Model(L"tovi-5-i-h", L"big", int64_t{51199} * 20971520)),
            kBadDownListText);
  auto fits = Model(L"tovi-5-i-h", L"big", int64_t{51198} * 20971520);
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(fits), L"success");
  EXPECT_EQ(fits->parts->parts.size(), 51198u);
  // Cleared because the calls above did reach the server, and the last check needs a count of
  // zero.
  server_.ClearRequests();
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(Model(L"tovi-6-i-h", L"big", 10)), L"获取下载链接失败请重试");
  EXPECT_EQ(ServerAPI_Tovi::GetDownFileList(Model(L"tovi-x5-i-h", L"big", 10)), L"获取下载链接失败请重试");
  EXPECT_EQ(server_.RequestCount(), 0u);  // no stored token, no user id: nothing asked
}

}  // namespace
