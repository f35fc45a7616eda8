// The link server's address, version check, connect job, notice job and search, against the
// stand-in link server.
#include "DAL/ServerAPI_Main.h"

#include <chrono>
#include <thread>

#include "DAL/DBHelper.h"
#include "DAL/LinkServerWork.h"
#include "DAL/ServerRequest.h"
#include "LinkFixture.h"
#include "Utils/ThreadPool.h"

using peers::Response;

namespace linktest {
namespace {

class ServerAPI_MainTest : public LinkFixture {
 protected:
  // Reduces the recorded events to their two texts, so that a test can compare the whole sequence
  // at once. Type and value are checked here for each event. Call Deliver first, because events
  // still queued on the UI loop are not in the list yet.
  std::vector<std::pair<std::wstring, std::wstring>> ServerInfo() {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (const EventUI& e : events_) {
      EXPECT_EQ(e.type, static_cast<int32_t>(EventUIType::ServerInfo));
      EXPECT_EQ(e.value, 0);
      out.emplace_back(e.text1, e.text2);
    }
    return out;
  }
};

TEST_F(ServerAPI_MainTest, EncodeServerParamIsBase64UrlOfUtf8) {
  EXPECT_EQ(EncodeServerParam(L""), L"");
  // One byte, 0x61, gives the two base64 characters YQ, and the padding is written as '*' where
  // standard base64 has '='.
  EXPECT_EQ(EncodeServerParam(L"a"), L"YQ**");
  EXPECT_EQ(EncodeServerParam(L"v1.2.16"), Utf8ToWide(Enc("v1.2.16")));
  EXPECT_EQ(EncodeServerParam(L"电影 合集"), Utf8ToWide(Enc("电影 合集")));
  // The base address ends in a slash, and GetApiUrl adds "api/" between it and the given path.
  EXPECT_EQ(ServerAPI_Main::GetApiUrl(L"submitesearch?key="), Utf8ToWide(link_.BaseAddress()) + L"api/submitesearch?key=");
}

TEST_F(ServerAPI_MainTest, ServerAddressComesFromTheFirstUsableDocument) {
  const std::string base = link_.BaseAddress();
  const std::string other = "https://other.example/";
  // The request counts tell two failures apart. A document that answers with an error status is
  // asked three times before the second one is tried, while one that arrives without an address is
  // asked only once. An address with no end marker runs to the end of the text, and an empty
  // address counts as found, so the second document is not asked.
  const struct {
    const char* name;
    int status1;
    std::string doc1;
    std::string doc2;
    std::string expected;
    size_t requests1, requests2;
  } cases[] = {
      {"marked", 200, peers::LinkServerStandIn::ConfigDocument(other), "", other, 1, 0},
      {"no end marker", 200, "x SIP=" + Enc(other), "", other, 1, 0},
      {"no SIP in the first", 200, "nothing here", peers::LinkServerStandIn::ConfigDocument(base), base, 1, 1},
      {"first not OK", 500, peers::LinkServerStandIn::ConfigDocument(other),
       peers::LinkServerStandIn::ConfigDocument(base), base, 3, 1},
      {"empty address is used", 200, "SIP==END", peers::LinkServerStandIn::ConfigDocument(base), "", 1, 0},
      {"both fail", 404, "", "SIP missing", "", 3, 1},
  };
  for (const auto& c : cases) {
    // The counts are per row, so requests left over from the row before would spoil them.
    link_.server().ClearRequests();
    link_.SetConfig(1, c.status1, c.doc1);
    link_.SetConfig(2, 200, c.doc2);
    EXPECT_EQ(ServerAPI_Main::GetServerAddress(), Utf8ToWide(c.expected)) << c.name;
    size_t n1 = 0, n2 = 0;
    for (const auto& r : link_.server().Requests()) {
      ExpectLinkServerHeaders(r);
      (r.path == "/config" ? n1 : n2)++;
    }
    EXPECT_EQ(n1, c.requests1) << c.name;
    EXPECT_EQ(n2, c.requests2) << c.name;
  }
}

TEST_F(ServerAPI_MainTest, ConnectPostsSixEventsInOrderAndSetsConnected) {
  AppContext::Instance().SetApiBase(L"");
  link_.SetUpdate({"v1.2.17", "https://example.invalid/gh", "服务正常", "每天 20G"});
  ConnectServerWork();
  // The flag and the address are set by the time the job returns, but the events are still queued
  // and need Deliver.
  EXPECT_TRUE(AppContext::Instance().connected);
  EXPECT_EQ(AppContext::Instance().GetApiBase(), Utf8ToWide(link_.BaseAddress()));
  Deliver();
  // The order matters as well as the content: the waiting text comes first, the server's own texts
  // follow, and "online" closes the sequence with an empty text.
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"fuwu", L"正在连接到服务器中...耐心等"}, {L"github", L"https://example.invalid/gh"},
      {L"fuwu", L"服务正常"},                   {L"xianzhi", L"每天 20G"},
      {L"newver", L"v1.2.17"},                   {L"online", L""}};
  EXPECT_EQ(ServerInfo(), expected);
  auto requests = link_.server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/config");
  EXPECT_EQ(requests[1].method, "GET");
  // The program sends its own version here. The v1.2.17 above is what the server offers.
  EXPECT_EQ(requests[1].target, "/api/update?ver=" + Enc("v1.2.16"));
  for (const auto& r : requests) ExpectLinkServerHeaders(r);

  // Once connected, a connect job does nothing at all.
  link_.server().ClearRequests();
  events_.clear();
  ConnectServerWork();
  // Deliver runs before the check so that an event posted by mistake would have arrived and be
  // counted.
  Deliver();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(link_.server().RequestCount(), 0u);
}

TEST_F(ServerAPI_MainTest, ConnectWithoutAServerReportsFailureAndStaysOffline) {
  link_.SetConfig(1, 503, "");
  link_.SetConfig(2, 503, "");
  ConnectServerWork();
  Deliver();
  EXPECT_FALSE(AppContext::Instance().connected);
  // SetUp had stored a working address, so an empty one here means that the failed lookup replaced
  // it.
  EXPECT_EQ(AppContext::Instance().GetApiBase(), L"");
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"fuwu", L"正在连接到服务器中...耐心等"}, {L"fuwu", L"无法连接到服务器，请稍后再试"}};
  EXPECT_EQ(ServerInfo(), expected);
  EXPECT_EQ(link_.server().RequestCount(), 6u);  // three tries of each document, nothing else
}

TEST_F(ServerAPI_MainTest, UnusableUpdateRepliesFailTheConnect) {
  // These replies fail at different depths: the transport status, the envelope, the state, the
  // kind of the data, and a single field. The last row has a good reply but an address that is no
  // web address, so the connect must fail on the address itself.
  const struct {
    const char* name;
    std::string base;  // "" keeps the stand-in's address
    Response reply;
  } cases[] = {
      {"state fail", "", link_.Fail("维护中")},
      {"data field that does not convert", "", link_.Ok(R"({"newver":[5],"github":"","fuwu":"","xianzhi":""})")},
      {"data not an object", "", link_.Ok(R"(["v1.2.16"])")},
      {"no envelope", "", Response::Text(200, R"({"state":"success"})")},
      {"not OK", "", Response::Text(500, "")},
      {"base address javascript:", "javascript:alert(1)//", link_.Ok("{}")},
  };
  for (const auto& c : cases) {
    link_.server().Route("GET", "/api/update", [r = c.reply](const peers::Request&) { return r; });
    link_.SetConfig(1, 200, c.base.empty() ? peers::LinkServerStandIn::ConfigDocument(link_.BaseAddress())
                                           : peers::LinkServerStandIn::ConfigDocument(c.base));
    events_.clear();
    // The marker shows that a failed check leaves the caller's version text as it was.
    std::wstring n = L"keep", g, f, x;
    // CheckUpdate uses the API base already set and does not look it up. A row with its own
    // address therefore has meaning only for ConnectServerWork, which reads the document first.
    if (c.base.empty()) {
      EXPECT_EQ(ServerAPI_Main::CheckUpdate(n, g, f, x), L"error") << c.name;
    }
    EXPECT_EQ(n, L"keep") << c.name;
    ConnectServerWork();
    Deliver();
    EXPECT_FALSE(AppContext::Instance().connected) << c.name;
    // Two events are the waiting text and the failure text. A third would mean that part of an
    // unusable reply had been shown.
    ASSERT_EQ(events_.size(), 2u) << c.name;
    EXPECT_EQ(events_[1].text2, L"无法连接到服务器，请稍后再试") << c.name;
  }
}

TEST_F(ServerAPI_MainTest, AnUpdateReplyOfOtherKindsReadsAsTheJsonLibraryConvertsIt) {
  link_.server().Route("GET", "/api/update", [this](const peers::Request&) {
    return link_.Ok(R"({"newver":2,"github":"g","fuwu":true,"xianzhi":null})");
  });
  // The number 2 becomes "2" and true becomes "true". Null counts as a value and empties the text,
  // so "keep" must be gone. An array, as in the test above, is what makes the check fail.
  std::wstring n, g, f, x = L"keep";
  EXPECT_EQ(ServerAPI_Main::CheckUpdate(n, g, f, x), L"success");
  EXPECT_EQ(n, L"2");
  EXPECT_EQ(f, L"true");
  EXPECT_EQ(x, L"");
}

TEST_F(ServerAPI_MainTest, OneConnectAttemptAtATime) {
  // The first document answers only after the second job has come and gone.
  Response slow = Response::Text(200, peers::LinkServerStandIn::ConfigDocument(link_.BaseAddress()));
  // The delay keeps the first job inside its document request long enough for the second call to
  // meet it there.
  slow.headerDelay = std::chrono::milliseconds(300);
  link_.server().Route("GET", "/config", [slow](const peers::Request&) { return slow; });
  std::thread first(ConnectServerWork);
  // Waiting for the request proves that the first job is under way. Without this the call below
  // could start first and become the real attempt.
  ASSERT_TRUE(link_.server().WaitForRequests(1));
  ConnectServerWork();  // returns at once
  first.join();
  Deliver();
  // Six events and two requests are what one connect produces, so the second job has neither
  // posted nor asked anything.
  EXPECT_EQ(events_.size(), 6u);
  EXPECT_EQ(link_.server().RequestCount(), 2u);
}

TEST_F(ServerAPI_MainTest, NoticeDateHasNoLeadingZeros) {
  std::tm t{};
  // In std::tm years count from 1900 and months from 0, so 120 and 6 mean July 2020, and 99 and 11
  // below mean December 1999.
  t.tm_year = 120, t.tm_mon = 6, t.tm_mday = 7;
  EXPECT_EQ(NoticeDateText(t), L"2020-7-7");
  t.tm_year = 99, t.tm_mon = 11, t.tm_mday = 31;
  EXPECT_EQ(NoticeDateText(t), L"1999-12-31");
}

class TrafficNoticeTest : public ServerAPI_MainTest {
 protected:
  // The base part runs first because it prepares the program folder and the log. The database file
  // is then opened inside that folder, so each test starts with its own. TearDown undoes this in
  // reverse order.
  void SetUp() override {
    ServerAPI_MainTest::SetUp();
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
  }
  void TearDown() override {
    DBHelper::Instance().Close();
    ServerAPI_MainTest::TearDown();
  }
  // The date saved through the database pool, once it is there.
  bool StoredBecomes(const std::wstring& date) {
    // The save is done on another thread, so the value is polled every 2 ms and given up after 10
    // seconds. A date that does not turn up gives false instead of hanging the test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DBHelper::Instance().GetConfigData("adliuliangxianzhi") != date) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(TrafficNoticeTest, OpensThePageOncePerDayAndStoresTheDay) {
  // The same day with leading zeros. Days are compared as text, so this spelling does not match
  // 2020-7-7 and the notice is still fetched.
  DBHelper::Instance().SaveConfigData("adliuliangxianzhi", L"2020-07-07");
  link_.SetTrafficLimit(true, "https://notice.example/limit?day=1");
  TrafficNoticeWorkOn(L"2020-7-7");
  // The second run below depends on the stored day, so the save must be finished before it starts.
  ASSERT_TRUE(StoredBecomes(L"2020-7-7"));
  Deliver();
  EXPECT_EQ(pages_.opened, std::vector<std::wstring>{L"https://notice.example/limit?day=1"});
  auto requests = link_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/liuliangxianzhi?ver=" + Enc("v1.2.16"));
  ExpectLinkServerHeaders(requests[0]);

  // The stored day now matches, so the job ends before it asks the server, and the counts stay at
  // one.
  TrafficNoticeWorkOn(L"2020-7-7");
  Deliver();
  EXPECT_EQ(link_.server().RequestCount(), 1u);
  EXPECT_EQ(pages_.opened.size(), 1u);
}

TEST_F(TrafficNoticeTest, OnlyWebAddressesAreOpenedButTheDayIsStoredAlways) {
  // Each row has its own day, because a day already stored would end the job before it asked the
  // server and the row would test nothing.
  const struct {
    bool limit;
    const char* page;
    const wchar_t* day;
  } cases[] = {
      {true, "file:///etc/passwd", L"2021-1-1"},
      {true, "javascript:alert(1)", L"2021-1-2"},
      {true, "https://", L"2021-1-3"},
      {false, "", L"2021-1-4"},  // the server names no page
  };
  for (const auto& c : cases) {
    link_.SetTrafficLimit(c.limit, c.page);
    TrafficNoticeWorkOn(c.day);
    EXPECT_TRUE(StoredBecomes(c.day)) << c.page;
  }
  Deliver();
  EXPECT_TRUE(pages_.opened.empty());
}

class SearchTest : public ServerAPI_MainTest {
 protected:
  // Runs the search on the calling thread and returns the one list it must post. If none came, the
  // expectation fails and an empty list is returned, so that the caller does not index into
  // nothing.
  std::vector<SearchResultItem> Search(const std::wstring& keyword) {
    pages_.results.clear();
    SearchShareWork(keyword);
    Deliver();
    EXPECT_EQ(pages_.results.size(), 1u);
    return pages_.results.empty() ? std::vector<SearchResultItem>{} : pages_.results[0];
  }
};

TEST_F(SearchTest, RowsInReplyOrderSkippingUnreadableElements) {
  // A field that cannot be converted costs only its own row: the size "big" drops b.mkv and the
  // array as Link drops d.mkv. 1536 bytes read as 1536 / 1024 = 1.50KB, while a size of 0 keeps
  // its row and shows an empty text.
  link_.SetSearch("电影", R"([
    {"Link":"https://pan.example/s/1a","UserName":"张三","UserID":"42","FileName":"a.mkv","FileSize":1536},
    {"Link":"https://pan.example/s/1b","UserName":"x","UserID":"1","FileName":"b.mkv","FileSize":"big"},
    {"Link":"https://pan.example/s/1c","UserName":"y","UserID":"2","FileName":"c.mkv","FileSize":0},
    {"Link":["no"],"UserName":"z","UserID":"3","FileName":"d.mkv","FileSize":5}
  ])");
  auto rows = Search(L"电影");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Link, L"https://pan.example/s/1a");
  EXPECT_EQ(rows[0].UserName, L"张三");
  EXPECT_EQ(rows[0].UserID, L"42");
  EXPECT_EQ(rows[0].FileName, L"a.mkv");
  EXPECT_EQ(rows[0].FileSize, L"1.50KB");
  EXPECT_EQ(rows[1].FileName, L"c.mkv");
  EXPECT_EQ(rows[1].FileSize, L"");
  auto requests = link_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/submitesearch?key=" + Enc("电影"));
  ExpectLinkServerHeaders(requests[0]);
}

TEST_F(SearchTest, NothingFoundAndFailuresGiveOneMessageRow) {
  // Failures are shown as a result row too, so the page needs no second path for them. A list with
  // only unreadable rows counts as nothing found. A message from the server is quoted, while data
  // of the wrong kind and a dropped connection share the network error text.
  const struct {
    const char* name;
    std::wstring keyword;
    Response reply;
    std::wstring fileName;
  } cases[] = {
      {"empty", L"", link_.Ok("[]"), L"搜索不到[]相关的文件，请换个关键字试试"},
      {"only unreadable", L"k", link_.Ok(R"([{"FileName":[7]}])"), L"搜索不到[k]相关的文件，请换个关键字试试"},
      {"message", L"k", link_.Fail("搜索太频繁"), L"搜索[k]时发生错误[搜索太频繁],请重试"},
      {"data of the wrong kind", L"k", link_.Ok(R"({"a":1})"), L"搜索[k]时发生错误[网络错误],请重试"},
      {"no reply", L"k", Response::Drop(), L"搜索[k]时发生错误[网络错误],请重试"},
  };
  for (const auto& c : cases) {
    link_.server().ClearRequests();
    link_.server().Route("GET", "/api/submitesearch", [r = c.reply](const peers::Request&) { return r; });
    auto rows = Search(c.keyword);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].FileName, c.fileName) << c.name;
    // The message sits in FileName alone. Joining the other fields checks in one step that they
    // are all empty.
    EXPECT_EQ(rows[0].Link + rows[0].UserName + rows[0].UserID + rows[0].FileSize, L"") << c.name;
  }
  // An empty keyword is sent as the key and '=' alone.
  link_.server().ClearRequests();
  // The route from the last row still drops the connection, but the request is recorded all the
  // same, and only its target matters here.
  Search(L"");
  EXPECT_EQ(link_.server().Requests().at(0).target, "/api/submitesearch?key=");
}

TEST_F(SearchTest, TaskRunsOnTheWorkPoolAndAnswersOnce) {
  // A closed port: the pool's threads, which live on past the test, never start a TLS session.
  AppContext::Instance().SetApiBase(L"https://127.0.0.1:1/");
  SearchShareTask(L"k");
  // The answer comes from a pool thread, so the loop is pumped until it arrives. The Deliver that
  // follows runs whatever else is queued by then, so a second answer already posted would break
  // the count of one.
  ASSERT_TRUE(ui_.PumpUntil([&] { return !pages_.results.empty(); }));
  Deliver();
  ASSERT_EQ(pages_.results.size(), 1u);
  EXPECT_EQ(pages_.results[0].at(0).FileName, L"搜索[k]时发生错误[网络错误],请重试");
}

}  // namespace
}  // namespace linktest
