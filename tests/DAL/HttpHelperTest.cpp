// HttpHelper against the stand-in peer: real sockets, real TLS, the test CA trusted through
// the CaBundle setting.
#include "DAL/HttpHelper.h"

#include <regex>

#include <gtest/gtest.h>

#include "Utils/Log.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "support/TestSupport.h"

using peers::PeerServer;
using peers::Response;

namespace {

class HttpHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  static void TearDownTestSuite() { CurlGlobalCleanup(); }
  void SetUp() override { dir_.WriteSettings(peers::CaBundleSetting()); }

  testsupport::TempProgramDir dir_;
  PeerServer server_;
};

// The part of a header block that the server's reply decides (before the appended lines).
std::string ReplyPart(const std::string& header) { return header.substr(0, header.find("\nCookie: ") + 1); }

TEST_F(HttpHelperTest, NotFoundIsAskedThreeTimesAndTheThirdAnswerReturned) {
  server_.Fallback(peers::Sequence({Response::Text(404, "one"), Response::Text(404, "two"),
                                    Response::Text(404, "three"), Response::Text(404, "four")}));
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/missing"), L"");
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(r.status_code, "404");
  EXPECT_EQ(r.backdata, "three");
  EXPECT_FALSE(r.IsOK());
}

TEST_F(HttpHelperTest, NetErrorThenOkStopsAfterTwoAttempts) {
  server_.Route("POST", "/api/x", peers::Sequence({Response::Drop(), Response::Text(200, "fine")}));
  HttpResponse r;
  HttpHelper::PostRetry(r, "a=1", true, true, server_.WUrl("/api/x"), L"");
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(r.status_code, "200");
  EXPECT_EQ(r.backdata, "fine");
  EXPECT_TRUE(r.IsOK());
}

TEST_F(HttpHelperTest, StopSetEndsTheRetries) {
  for (int status : {200, 206, 301, 302, 403, 406, 500}) {
    server_.ClearRequests();
    server_.Fallback([status](const peers::Request&) { return Response::Text(status, "x"); });
    HttpResponse r;
    HttpHelper::GetRetry(r, false, true, server_.WUrl("/s"), L"");
    EXPECT_EQ(r.status_code, std::to_string(status));
    EXPECT_EQ(server_.RequestCount(), status == 500 ? 3u : 1u) << status;
  }
}

TEST_F(HttpHelperTest, HeaderBlockSendsOnlyWellFormedLines) {
  struct Case {
    std::wstring block;
    std::vector<std::pair<std::string, std::string>> expected;  // extra headers, in order
  } cases[] = {
      {L"a:b", {}},
      {L"Accept", {}},
      {L"X-Requested-With: XMLHttpRequest\r\n", {{"X-Requested-With", "XMLHttpRequest"}}},
      {L"\n\nAccept\nX-One: 1\r\nX-Evil: a\rInjected: b\nX-Two:2", {{"X-One", "1"}, {"X-Two", "2"}}},
      {L"X-Name: \u4e2d\u6587", {{"X-Name", "\xD6\xD0\xCE\xC4"}}},  // peers get GBK
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    HttpResponse r;
    HttpHelper::Get(r, true, true, server_.WUrl("/h"), c.block);
    ASSERT_EQ(server_.RequestCount(), 1u);
    auto req = server_.Requests()[0];
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& h : req.headers)
      if (h.name != "Host" && h.name != "Accept") extra.emplace_back(h.name, h.value);
    EXPECT_EQ(extra, c.expected) << req.head;
    EXPECT_EQ(req.head.find("Injected"), std::string::npos);
    EXPECT_EQ(req.Header("Accept"), "*/*");  // curl's own, never the bare "Accept" line
  }
}

TEST_F(HttpHelperTest, RedirectChainGivesTheFinalStatusAndEveryCookieLine) {
  server_.Route("GET", "/a", [](const peers::Request&) {
    return Response::Redirect("/b")
        .Header("Set-Cookie", "first=1; Path=/")
        .Header("X-Common", "from-302")
        .Header("X-Only-Redirect", "r");
  });
  server_.Route("GET", "/b", [](const peers::Request& req) {
    return Response::Text(200, "done:" + req.Header("Cookie").value_or(""))
        .Header("Set-Cookie", "second=2; Path=/")
        .Header("X-Common", "from-200");
  });
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/a"), L"");
  EXPECT_EQ(r.status_code, "200");
  EXPECT_EQ(r.backdata, "done:first=1");
  EXPECT_EQ(r.url, server_.Url("/b"));
  EXPECT_EQ(ReplyPart(r.header),
            "HTTP/1.1 200 OK\n"
            "Content-Length:  12\n"
            "Content-Type:  text/plain\n"
            "Location:  /b\n"
            "X-Common:  from-200\n"
            "X-Only-Redirect:  r\n"
            "Set-Cookie: first=1; Path=/\n"
            "Set-Cookie: second=2; Path=/\n"
            "proxy: 0\n");
  EXPECT_EQ(r.cookie, "first=1; second=2");
  std::string tail = r.header.substr(ReplyPart(r.header).size());
  EXPECT_TRUE(std::regex_match(tail, std::regex("Cookie: first=1; second=2\n"
                                                "raw_url: " + server_.Url("/b") + "\n"
                                                "status_code: 200\n"
                                                "elapsed: [0-9]+\\.[0-9]{6}\n"
                                                "redirect: 1")))
      << tail;
}

TEST_F(HttpHelperTest, HeaderKeysKeepTheirCaseAndSortUpperFirst) {
  server_.Fallback([](const peers::Request&) {
    return Response::Raw(
        "HTTP/1.1 200 OK\r\ncontent-type: text/lower\r\nContent-Type: text/upper\r\n"
        "Set-Cookie: empty=; Path=/\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/"), L"");
  EXPECT_EQ(ReplyPart(r.header),
            "HTTP/1.1 200 OK\n"
            "Connection:  close\n"
            "Content-Length:  2\n"
            "Content-Type:  text/upper\n"
            "content-type:  text/lower\n"
            "Set-Cookie: empty=; Path=/\n"
            "proxy: 0\n");
  EXPECT_EQ(r.cookie, "empty=");
}

TEST_F(HttpHelperTest, FailedTransferHeaderIsOnlyTheNetErrorLine) {
  std::wstring url = server_.WUrl("/gone");
  server_.Stop();
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, url, L"");
  EXPECT_EQ(r.status_code, "10005");
  EXPECT_EQ(r.header.rfind("HTTP/1.1 10005 NetError7", 0), 0u) << r.header;  // couldn't connect
  EXPECT_EQ(r.header.find('\n'), std::string::npos);
  EXPECT_EQ(r.header.find("status_code: "), std::string::npos);
}

TEST_F(HttpHelperTest, PostSendsTheBodyBytesUnchanged) {
  const std::string body("a=1&b=\x00\xff\r\n", 10);
  server_.Route("POST", "/p", [](const peers::Request&) { return Response::Text(200, "ok"); });
  HttpResponse r;
  HttpHelper::PostRetry(r, body, true, false, server_.WUrl("/p?x=1&y=2"), L"Content-Type: application/json");
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto req = server_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.query, "x=1&y=2");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), "10");
}

}  // namespace
