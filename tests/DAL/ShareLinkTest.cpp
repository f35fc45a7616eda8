// Share-link resolution end to end: the job against the stand-in link server and netdisk.
#include <ctime>

#include "DAL/LinkServerWork.h"
#include "DAL/ServerAPI_Add.h"
#include "LinkFixture.h"
#include "Utils/Shutdown.h"
#include "peers/Zip.h"

using peers::Response;

namespace linktest {
namespace {

// Default tree for the shares below. It holds a folder with two children, one of them with a path
// that climbs out through "..", and a file that wrongly carries a zilist, so tests can see that
// children are taken from folders alone.
const char kTree[] = R"([
  {"share_fsid":"101","isdir":true,"local_mtime":1594700000,"path":"/电影","server_filename":"电影","size":0,
   "zilist":[
     {"share_fsid":"102","isdir":false,"local_mtime":1594700000,"path":"/电影/a.mkv","server_filename":"a.mkv","size":1536},
     {"share_fsid":"103","isdir":false,"local_mtime":1594700000,"path":"/电影/../../b.mkv","server_filename":"b.mkv","size":1}]},
  {"share_fsid":"104","isdir":false,"local_mtime":1594700000,"path":"/c.txt","server_filename":"c.txt","size":0,
   "zilist":[{"share_fsid":"105","isdir":false,"local_mtime":0,"path":"/x","server_filename":"x","size":1}]}
])";

// Runs whole link jobs and checks the list that reaches the page as well as the requests made on
// the way. The state a share is registered with picks the route: "cache" goes straight to the file
// list, "notfound" visits the netdisk first, and an unknown state such as "busy" ends in an error.
class ShareLinkTest : public LinkFixture {
 protected:
  // Runs one job and returns the one list it showed.
  ShownList Resolve(const std::wstring& link, bool refresh = false) {
    // Dropping earlier lists makes the count below belong to this job, so a test may call Resolve
    // several times.
    pages_.lists.clear();
    ParseShareLinkWork(link, refresh);
    // The job's result has to be delivered to the page before the lists can be counted.
    Deliver();
    EXPECT_EQ(pages_.lists.size(), 1u) << "exactly one result per job";
    // EXPECT_EQ does not stop the test, so an empty list is returned rather than indexing into
    // nothing.
    return pages_.lists.empty() ? ShownList{} : pages_.lists[0];
  }

  // A share the link server knows under `linkText`, on the stand-in netdisk as `key`.
  peers::StandInShare Share(const std::string& key, const std::string& state) {
    peers::StandInShare s;
    s.bdlink = netdisk_.ShareLink(key);
    // Drops the first character of the key: "1cached" becomes "cached".
    s.surl = key.substr(1);
    // Building the value from the key lets a test tell this cookie from the one the netdisk
    // issues.
    s.bdclnd = "ls-cookie-" + key;
    s.fileliststate = state;
    s.link = "分享 " + key;
    s.filelistJson = kTree;
    return s;
  }

  // "coded 提取码: ab12": a share whose code check asks for a captcha, answered right.
  peers::StandInShare CodedShare() {
    netdisk_.AddShare("1coded", {.code = "ab12", .surl = "coded", .captcha = true});
    peers::StandInShare share = Share("1coded", "notfound");
    share.pwd = "ab12";
    // The code appears in the link text, in the share and as the captcha answer, so a search for
    // ab12 finds any of the three.
    link_.AddShare("coded 提取码: ab12", share);
    captcha_.answers = {L"ab12"};
    return share;
  }
};

TEST_F(ShareLinkTest, CachedShareTakesTwoRequestsAndTheNetdiskIsNotAsked) {
  const std::string text = "https://pan.example/s/1cached 提取码: ab12";
  link_.AddShare(text, Share("1cached", "cache"));
  ShownList shown = Resolve(Utf8ToWide(text));
  EXPECT_EQ(shown.source, L"bd");
  EXPECT_EQ(shown.text, L"分享 1cached");
  ASSERT_EQ(shown.nodes.size(), 2u);
  auto requests = link_.server().Requests();
  // Exactly two requests, since a cached share needs neither the netdisk nor a cookie handover.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/addnewlink");
  EXPECT_EQ(requests[0].body, peers::ConvertText(text, "UTF-8", "GBK"));  // the peers' code page
  // Guards the check above: if the text had the same bytes in both encodings, a missing conversion
  // would go unnoticed.
  EXPECT_NE(requests[0].body, text);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/getlinkdirfilelist?bdlink=" + Enc(netdisk_.ShareLink("1cached")));
  for (const auto& r : requests) ExpectLinkServerHeaders(r);
  EXPECT_EQ(netdisk_.server().RequestCount(), 0u);
}

TEST_F(ShareLinkTest, TreeFoldersTheirChildrenAndDerivedTexts) {
  link_.AddShare("t", Share("1t", "cache"));
  ShownList shown = Resolve(L"t");
  ASSERT_EQ(shown.nodes.size(), 2u);
  const ShareFileNode& dir = shown.nodes[0];
  EXPECT_TRUE(dir.isdir);
  EXPECT_EQ(dir.share_fsid, L"101");
  EXPECT_EQ(dir.server_filename, L"电影");
  ASSERT_EQ(dir.children.size(), 2u);
  EXPECT_EQ(dir.children[0].share_fsid, L"102");
  EXPECT_EQ(dir.children[0].size, 1536);
  // 1536 / 1024 = 1.5, shown with two decimals. Zero is a special case, "0B" below, whereas 5
  // bytes give "5.00B".
  EXPECT_EQ(dir.children[0].size_text, L"1.50KB");
  EXPECT_EQ(dir.children[1].path, L"/电影/../../b.mkv");  // kept as given; the save path is cleaned later
  const ShareFileNode& file = shown.nodes[1];
  EXPECT_FALSE(file.isdir);
  EXPECT_TRUE(file.children.empty());  // a file's zilist is not read
  EXPECT_EQ(file.size_text, L"0B");
  // A file modified at local midnight shows that day, without a time.
  std::tm midnight{};
  // tm_year counts from 1900 and tm_mon from 0, so 120 and 6 mean July 2020. With tm_isdst at -1,
  // mktime works out daylight saving itself, and the test holds in any time zone.
  midnight.tm_year = 120, midnight.tm_mon = 6, midnight.tm_mday = 14, midnight.tm_isdst = -1;
  ShareFileNode node = MakeShareFileNode(L"1", false, static_cast<uint32_t>(mktime(&midnight)), L"/a", L"a", 5);
  EXPECT_EQ(node.time_text, L"2020-07-14");
  EXPECT_EQ(node.size_text, L"5.00B");
}

// Accepts loosely typed members: the number 101 reads as the text "101", isdir 1 and 0 as true and
// false, a modification time of true as 1, and the size 1536.0 as 1536. A null size does not fail
// the entry either.
TEST_F(ShareLinkTest, MembersOfOtherKindsReadAsTheJsonLibraryConvertsThem) {
  peers::StandInShare share = Share("1loose", "cache");
  share.filelistJson = R"([{"share_fsid":101,"isdir":1,"local_mtime":1594700000.0,"path":"/d","server_filename":"d",
    "size":null,"zilist":[{"share_fsid":"102","isdir":0,"local_mtime":true,"path":"/d/e","server_filename":7,
    "size":1536.0}]}])";
  link_.AddShare("loose", share);
  ShownList shown = Resolve(L"loose");
  // On failure the shown text is printed, because a job that fails puts its error message there.
  ASSERT_EQ(shown.nodes.size(), 1u) << WideToUtf8(shown.text);
  const ShareFileNode& dir = shown.nodes[0];
  EXPECT_EQ(dir.share_fsid, L"101");
  EXPECT_TRUE(dir.isdir);
  EXPECT_EQ(dir.local_mtime, 1594700000u);
  ASSERT_EQ(dir.children.size(), 1u);
  const ShareFileNode& file = dir.children[0];
  EXPECT_FALSE(file.isdir);
  EXPECT_EQ(file.local_mtime, 1u);
  EXPECT_EQ(file.server_filename, L"7");
  EXPECT_EQ(file.size, 1536);
}

TEST_F(ShareLinkTest, NotFoundShareIsOpenedAtTheNetdiskAndItsCookieHandedOver) {
  netdisk_.AddShare("1open", {});
  link_.AddShare("open", Share("1open", "notfound"));
  EXPECT_EQ(Resolve(L"open").nodes.size(), 2u);
  // The order matters: the cookie has to be handed over before the file list is asked for, as that
  // is what turns the share's state to "cache".
  EXPECT_EQ(Lines(link_.server()), (std::vector<std::string>{"POST /api/addnewlink", "GET /api/postlinksekey",
                                                             "GET /api/getlinkdirfilelist"}));
  EXPECT_EQ(Lines(netdisk_.server()), std::vector<std::string>{"GET /s/1open"});
  // The cookie value addnewlink gave, unchanged, since the page asked for no code.
  const std::string bdlink = netdisk_.ShareLink("1open");
  // The pwd parameter is sent even when it is empty, and both the link and the cookie are encoded.
  EXPECT_EQ(link_.server().Requests()[1].target, "/api/postlinksekey?bdlink=" + Enc(bdlink) +
                                                     "&pwd=&sekey=" + Enc("ls-cookie-1open"));
  EXPECT_EQ(link_.ShareState(bdlink), "cache");
}

TEST_F(ShareLinkTest, CodedShareHandsOverTheNetdisksNewCookie) {
  peers::StandInShare share = CodedShare();
  EXPECT_EQ(Resolve(L"coded 提取码: ab12").nodes.size(), 2u);
  // The cookie sent is the one the netdisk issued after the code check, not the ls-cookie value
  // that came with the share.
  EXPECT_EQ(link_.ReceivedSekey(share.bdlink), "pwd=ab12 sekey=" + netdisk_.LastRandsk());

  // Nothing secret reaches the log: not the code, the cookie values or a page.
  const std::string logs = Logs();
  // The bare prefix ls-cookie catches the value for any key, and the last two strings are pieces
  // of a netdisk page.
  for (const std::string& secret : {std::string("ab12"), netdisk_.LastRandsk(), std::string("ls-cookie"),
                                    std::string("yunData"), std::string("请输入提取码")})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << "\n" << logs;
}

TEST_F(ShareLinkTest, OnceTheExitBeganACaptchaCountsAsClosedUnasked) {
  CodedShare();
  // Set before the job starts, so the captcha step already finds the exit under way and must not
  // open a question that could hold it up.
  BeginShutdown();
  ShownList shown = Resolve(L"coded 提取码: ab12");
  // Shutdown is state outside the fixture, so it is reset before the checks; left set, it would
  // carry over into later tests.
  ResetShutdownForTesting();
  EXPECT_TRUE(captcha_.asked.empty());
  // An unanswered captcha ends like a wrong code, with the same message.
  EXPECT_EQ(shown.text, L"打开分享链接失败：提取码错误");
}

// With refresh set, even a share in state "cache" has its cookie posted again before the list is
// read, which makes three requests instead of two.
TEST_F(ShareLinkTest, RefreshSkipsTheNetdiskAndPostsTheLinkServersCookie) {
  link_.AddShare("held", Share("1held", "cache"));
  EXPECT_EQ(Resolve(L"held", true).nodes.size(), 2u);
  EXPECT_EQ(Lines(link_.server()), (std::vector<std::string>{"POST /api/addnewlink", "GET /api/postlinksekey",
                                                             "GET /api/getlinkdirfilelist"}));
  // The share has no code, so pwd is empty, and the cookie is the one the link server gave with
  // the share.
  EXPECT_EQ(link_.ReceivedSekey(netdisk_.ShareLink("1held")), "pwd= sekey=ls-cookie-1held");
  EXPECT_EQ(netdisk_.server().RequestCount(), 0u);
}

TEST_F(ShareLinkTest, EveryFailureShowsOneErrorWithItsStepsLabel) {
  netdisk_.AddShare("1gone", {.page = peers::SharePageKind::Expired});
  netdisk_.AddShare("1open", {});
  link_.AddShare("gone", Share("1gone", "notfound"));
  // Three link texts lead to the same netdisk share and differ in their state alone, so a case
  // picks its route by its link.
  link_.AddShare("odd", Share("1open", "busy"));
  link_.AddShare("open", Share("1open", "notfound"));
  link_.AddShare("cache", Share("1open", "cache"));
  // The label at the start of the expected text names the step that failed; the rest is either the
  // server's own message or a general one. A reply that is no envelope leaves the label of the
  // first step with nothing after it.
  const struct {
    const char* name;
    const char* link;
    const char* path;  // the endpoint whose reply is replaced ("" for none)
    Response reply;
    const wchar_t* text;
  } cases[] = {
      {"unknown link", "nope", "", {}, L"格式化链接失败：链接格式不正确"},
      {"no server", "open", "/api/addnewlink", Response::Drop(), L"格式化链接失败：无法连接到服务器，可能是正在维护中"},
      {"not an envelope", "open", "/api/addnewlink", Response::Text(200, "{}"), L"格式化链接失败："},
      {"wrong kind in addnewlink", "open", "/api/addnewlink", link_.Ok(R"({"bdlink":{"a":5},"fileliststate":"cache"})"),
       L"格式化链接失败：网络错误"},
      {"data of addnewlink an array", "open", "/api/addnewlink", link_.Ok("[1,2]"), L"格式化链接失败：网络错误"},
      {"share page", "gone", "", {}, L"打开分享链接失败：该分享文件已过期"},
      {"postlinksekey message", "open", "/api/postlinksekey", link_.Fail("cookie 无效"), L"解析链接失败：cookie 无效"},
      {"postlinksekey wrong kind", "open", "/api/postlinksekey",
       Response::Text(200, peers::Envelope(R"({"state":"fail","message":{"a":1}})", kEnvelopeKey)),
       L"解析链接失败：网络错误"},
      {"postlinksekey unreachable", "open", "/api/postlinksekey", Response::Text(503, ""), L"解析链接失败：网络错误"},
      {"other state", "odd", "", {}, L"解析链接失败：请稍后重试"},
      {"tree message", "cache", "/api/getlinkdirfilelist", link_.Fail("分享已失效"), L"格式化文件列表失败：分享已失效"},
      {"tree wrong kind", "cache", "/api/getlinkdirfilelist",
       link_.Ok(R"({"link":"l","filelist":[{"share_fsid":[1]}]})"), L"格式化文件列表失败：网络错误"},
      {"tree size beyond 64 bits", "cache", "/api/getlinkdirfilelist",
       link_.Ok(R"({"link":"l","filelist":[{"share_fsid":"1","size":1e30}]})"), L"格式化文件列表失败：网络错误"},
      {"tree not an array", "cache", "/api/getlinkdirfilelist", link_.Ok(R"({"link":"l","filelist":{}})"),
       L"格式化文件列表失败：网络错误"},
      {"tree not an envelope", "cache", "/api/getlinkdirfilelist", Response::Text(200, "garbage"),
       L"格式化文件列表失败：网络错误"},
  };
  for (const auto& c : cases) {
    // An empty path means that the endpoints keep their normal replies and the failure comes from
    // the share itself.
    if (*c.path) link_.SetReply(c.path, c.reply);
    ShownList shown = Resolve(Utf8ToWide(c.link));
    EXPECT_EQ(shown.text, c.text) << c.name;
    EXPECT_TRUE(shown.nodes.empty()) << c.name;
    // Puts the normal reply back, or the next case would fail at this endpoint instead of its own.
    if (*c.path) link_.SetReply(c.path, std::nullopt);
  }
}

TEST_F(ShareLinkTest, HostileTreesNeverCrashOrHang) {
  // Builds depth folders, each the sole child of the one before. For depth 2 the result is an
  // array with a folder whose zilist holds a folder whose zilist is empty; the closing pairs match
  // the opening ones.
  auto nested = [](int depth) {
    std::string json;
    for (int i = 0; i < depth; ++i)
      json += R"([{"share_fsid":"d","isdir":true,"local_mtime":1,"path":"/d","server_filename":"d","size":0,"zilist":)";
    json += "[]";
    for (int i = 0; i < depth; ++i) json += "}]";
    return json;
  };
  // One tree is just past the bound and one far beyond it, so a limit that is checked too late,
  // after deep recursion, would show in the second.
  const struct {
    const char* name;
    int depth;
  } cases[] = {{"deeper than the bound", ServerAPI_Add::kMaxTreeDepth + 5}, {"10000 levels", 10000}};
  for (const auto& c : cases) {
    peers::StandInShare share = Share("1deep", "cache");
    share.filelistJson = nested(c.depth);
    link_.AddShare("deep", share);
    ShownList shown = Resolve(L"deep");
    // The label 格式化文件列表失败： is 10 characters long. What follows is left open, because the two
    // depths may fail for different reasons.
    EXPECT_EQ(shown.text.substr(0, 10), L"格式化文件列表失败：") << c.name;
    // A tree that is too deep is refused whole, not cut off at the bound.
    EXPECT_TRUE(shown.nodes.empty()) << c.name;
  }
  // Within the bound the whole tree arrives.
  peers::StandInShare share = Share("1deep", "cache");
  // The bound is inclusive: exactly kMaxTreeDepth levels are accepted, and the walk below counts
  // them.
  share.filelistJson = nested(ServerAPI_Add::kMaxTreeDepth);
  link_.AddShare("deep", share);
  ShownList shown = Resolve(L"deep");
  int depth = 0;
  // Follows the first child at every level, which visits the whole tree as no folder here has a
  // second one. The pointers lead into shown, which outlives the loop.
  for (const ShareFileNode* n = shown.nodes.empty() ? nullptr : &shown.nodes[0]; n;
       n = n->children.empty() ? nullptr : &n->children[0])
    ++depth;
  EXPECT_EQ(depth, ServerAPI_Add::kMaxTreeDepth);
}

// The index serves as both id and size, so the last entry proves order and completeness: 100000
// entries end at 99999.
TEST_F(ShareLinkTest, HundredThousandEntriesArriveInOrder) {
  std::string json = "[";
  for (int i = 0; i < 100000; ++i) {
    // A comma goes before each entry but the first, since JSON allows none at the end.
    if (i) json += ',';
    json += R"({"share_fsid":")" + std::to_string(i) + R"(","isdir":false,"local_mtime":1,"path":"/f","server_filename":"f","size":)" +
            std::to_string(i) + "}";
  }
  json += "]";
  peers::StandInShare share = Share("1many", "cache");
  share.filelistJson = json;
  link_.AddShare("many", share);
  ShownList shown = Resolve(L"many");
  ASSERT_EQ(shown.nodes.size(), 100000u);
  EXPECT_EQ(shown.nodes[99999].share_fsid, L"99999");
  EXPECT_EQ(shown.nodes[99999].size, 99999);
}

TEST_F(ShareLinkTest, FailedAddNewLinkLogsTheLinkWithoutItsCode) {
  link_.SetReply("/api/addnewlink", Response::Text(500, ""));
  // The code occurs twice, as the pwd parameter and after 提取码, and both must be cut from the
  // logged link. Resolve still checks that the failed job showed one result.
  Resolve(L"https://pan.example/s/1abc?pwd=zq81 提取码: zq81");
  const std::string logs = Logs();
  EXPECT_NE(logs.find("AddNewLink linkstr=https://pan.example/s/1abc & status_code=500"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("zq81"), std::string::npos) << logs;
}

// Unlike the other tests, this one starts the job as a task on a pool thread, so the result
// arrives later and has to be waited for.
TEST_F(ShareLinkTest, TaskRunsOnTheWorkPoolAndAnswersOnce) {
  // A closed port: the pool's threads, which live on past the test, never start a TLS session.
  AppContext::Instance().SetApiBase(L"https://127.0.0.1:1/");
  ParseShareLinkTask(L"t", false);
  // ASSERT stops the test on a timeout, before the lists are indexed.
  ASSERT_TRUE(ui_.PumpUntil([&] { return !pages_.lists.empty(); }));
  // Delivers whatever is still waiting, so that a second answer would show up in the count below.
  Deliver();
  ASSERT_EQ(pages_.lists.size(), 1u);
  // The refused connection gives the same message as the dropped one in the failure table.
  EXPECT_EQ(pages_.lists[0].text, L"格式化链接失败：无法连接到服务器，可能是正在维护中");
}

}  // namespace
}  // namespace linktest
