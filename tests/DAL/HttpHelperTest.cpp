// HttpHelper against the stand-in peer: real sockets, real TLS, the test CA trusted through
// the CaBundle setting.
#include "DAL/HttpHelper.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "Utils/JsonHelper.h"
#include "Utils/Log.h"
#include "peers/PeerFixture.h"
#include "peers/PeerServer.h"

using peers::PeerServer;
using peers::Response;

namespace {

class HttpHelperTest : public peers::PeerFixture {
 protected:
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
  // A connection closed without a reply uses up one attempt; the 200 then ends the loop before the
  // third.
  server_.Route("POST", "/api/x", peers::Sequence({Response::Drop(), Response::Text(200, "fine")}));
  HttpResponse r;
  HttpHelper::PostRetry(r, "a=1", true, true, server_.WUrl("/api/x"), L"");
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(r.status_code, "200");
  EXPECT_EQ(r.backdata, "fine");
  EXPECT_TRUE(r.IsOK());
}

TEST_F(HttpHelperTest, StopSetEndsTheRetries) {
  // Of these, 500 alone is asked for again. Redirects are not followed here, so 301 and 302 come
  // back as answers themselves.
  for (int status : {200, 206, 301, 302, 403, 406, 500}) {
    server_.ClearRequests();
    server_.Fallback([status](const peers::Request&) { return Response::Text(status, "x"); });
    HttpResponse r;
    HttpHelper::GetRetry(r, false, true, server_.WUrl("/s"), L"");
    EXPECT_EQ(r.status_code, std::to_string(status));
    EXPECT_EQ(server_.RequestCount(), status == 500 ? 3u : 1u) << status;
  }
}

// A carriage return inside a line drops the whole line: sent on, it could be read as a line end
// and Injected as a header of its own. Lines without a colon, such as Accept, are dropped as well.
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
  // The cookie set by the 302 is already sent with the request for /b; "done:first=1" makes the 12
  // bytes in Content-Length below.
  EXPECT_EQ(r.backdata, "done:first=1");
  EXPECT_EQ(r.url, server_.Url("/b"));
  // Both replies are merged under the last status line: X-Common takes the later value, while
  // Location and X-Only-Redirect stay from the 302. Names are sorted, and Set-Cookie lines follow
  // in order of arrival without overwriting one another. The two spaces arise because the text
  // after the colon keeps its own space behind the added one.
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
  // ReplyPart stops at the line that starts with Cookie, which Set-Cookie does not match because a
  // line break must come before the name. What is left are the lines HttpHelper adds; elapsed
  // varies, so it is matched by form.
  std::string tail = r.header.substr(ReplyPart(r.header).size());
  EXPECT_TRUE(std::regex_match(tail, std::regex("Cookie: first=1; second=2\n"
                                                "raw_url: " +
                                                server_.Url("/b") +
                                                "\n"
                                                "status_code: 200\n"
                                                "elapsed: [0-9]+\\.[0-9]{6}\n"
                                                "redirect: 1")))
      << tail;
}

TEST_F(HttpHelperTest, MoreThanFiftyRedirectsFail) {
  server_.Route("GET", "/loop", [](const peers::Request&) { return Response::Redirect("/loop"); });
  HttpResponse r;
  HttpHelper::Get(r, true, true, server_.WUrl("/loop"), L"");
  EXPECT_EQ(r.status_code, "10005");
  EXPECT_EQ(r.header.rfind("HTTP/1.1 10005 NetError47", 0), 0u) << r.header;
  // The first request and 50 followed redirects; the 51st reply asks for one more and ends the
  // transfer with libcurl's error 47.
  EXPECT_EQ(server_.RequestCount(), 51u);
  // Without follow the 302 itself is the answer, and it stops the retries.
  server_.ClearRequests();
  HttpHelper::GetRetry(r, false, true, server_.WUrl("/loop"), L"");
  EXPECT_EQ(r.status_code, "302");
  EXPECT_NE(r.header.find("Location:  /loop\n"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(HttpHelperTest, UrlGoesOutInThePeerCodePage) {
  HttpResponse r;
  HttpHelper::Get(r, true, true, server_.WUrl("/s/") + L"\u4e2d?wd=\u6587", L"");
  ASSERT_EQ(server_.RequestCount(), 1u);
  // libcurl escapes raw bytes in the path and sends the query as it stands.
  EXPECT_EQ(server_.Requests()[0].target, "/s/%d6%d0?wd=\xCE\xC4");
}

TEST_F(HttpHelperTest, HeaderKeysKeepTheirCaseAndSortUpperFirst) {
  server_.Fallback([](const peers::Request&) {
    return Response::Raw(
        "HTTP/1.1 200 OK\r\ncontent-type: text/lower\r\nContent-Type: text/upper\r\n"
        "Set-Cookie: empty=; Path=/\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/"), L"");
  // Names that differ in case stay two entries, and sorting goes by byte value: C is 0x43 and c is
  // 0x63, so the upper-case name comes first.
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
  // Read while the server runs; once it has stopped, nothing listens on that port and the
  // connection is refused.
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
  // The length is given because the body holds a NUL: 6 characters, then NUL, 0xFF, CR and LF make
  // 10 bytes. Without it the string would end after the first 6.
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

TEST_F(HttpHelperTest, WrongCertificatesFailWithNetError) {
  for (peers::Tls tls : {peers::Tls::OtherHost, peers::Tls::UntrustedCa}) {
    PeerServer bad(tls);
    HttpResponse r;
    HttpHelper::GetRetry(r, true, true, bad.WUrl("/"), L"");
    EXPECT_EQ(r.status_code, "10005");
    EXPECT_EQ(r.header.rfind("HTTP/1.1 10005 NetError60", 0), 0u) << r.header;
    EXPECT_EQ(bad.RequestCount(), 0u);
    // curl checks the host name after the handshake, the issuer during it.
    if (tls == peers::Tls::UntrustedCa) {
      // One failure for each of the three attempts: a certificate error is retried like other
      // failed transfers.
      EXPECT_TRUE(bad.WaitForHandshakeFailures(3));
    }
  }
  // Without the CaBundle setting the test CA is unknown too.
  dir_.WriteSettings("");
  HttpResponse r;
  HttpHelper::Get(r, true, true, server_.WUrl("/"), L"");
  EXPECT_EQ(r.status_code, "10005");
}

TEST_F(HttpHelperTest, OnlyWebProtocolsAreSpoken) {
  // The file exists and can be read, so a failure below comes from the refused protocol and not
  // from a missing file.
  const std::string local = dir_.dataDir() + "secret.txt";
  { std::ofstream(local) << "local secret"; }
  server_.Route("GET", "/to-file", [&](const peers::Request&) { return Response::Redirect("file://" + local); });
  server_.Route("GET", "/to-ftp", [&](const peers::Request&) { return Response::Redirect("ftp://127.0.0.1/x"); });
  const std::wstring wideLocal(local.begin(), local.end());
  // Two addresses are given directly and two are reached by redirect, since libcurl keeps separate
  // protocol lists for the two ways.
  for (const std::wstring& url : {L"file://" + wideLocal, std::wstring(L"ftp://127.0.0.1:1/x"),
                                  server_.WUrl("/to-file"), server_.WUrl("/to-ftp")}) {
    HttpResponse r;
    HttpHelper::GetRetry(r, true, true, url, L"");
    EXPECT_EQ(r.status_code, "10005");
    EXPECT_EQ(r.header.rfind("HTTP/1.1 10005 NetError1", 0), 0u) << r.header;  // unsupported protocol
    EXPECT_EQ(r.backdata.find("local secret"), std::string::npos);
  }
}

TEST_F(HttpHelperTest, RepliesPastTheBoundEndAsNetError) {
  WriteSettings("MaxReplyBytes=1048576\n");
  server_.Route("GET", "/sized", [](const peers::Request&) { return Response::Large(2u << 20); });
  server_.Route("GET", "/chunked", [](const peers::Request&) {
    // A chunked reply announces no length, so the bound has to act on the bytes as they arrive.
    Response r = Response::Large(2u << 20);
    r.chunked = true;
    return r;
  });
  server_.Route("GET", "/fits", [](const peers::Request&) { return Response::Large(1000u << 10); });
  // A maxBytes of 0 takes the bound from the setting, 1048576 bytes. Another value replaces it
  // both ways: 4096 fails the 1024000 bytes of /fits, and 4 MiB lets the 2 MiB of /sized through.
  struct Case {
    const char* target;
    int64_t maxBytes;
    std::string status;
  } cases[] = {
      {"/sized", 0, "10005"},   {"/chunked", 0, "10005"},    {"/fits", 0, "200"},
      {"/fits", 4096, "10005"}, {"/sized", 4u << 20, "200"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    HttpHelper::Get(r, true, true, server_.WUrl(c.target), L"", c.maxBytes);
    EXPECT_EQ(r.status_code, c.status) << c.target << " " << c.maxBytes;
    EXPECT_LE(r.backdata.size(), c.maxBytes ? size_t(c.maxBytes) : size_t(1) << 20);
  }
}

// Bytes the allocator has handed out and not had back (freed memory it keeps does not count).
int64_t LiveHeapBytes() {
  // uordblks counts the allocator's ordinary blocks in use and hblkhd those mapped one by one;
  // large bodies can land in either, so both are added.
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

TEST_F(HttpHelperTest, AnEndlessBodyRetriedHoldsAboutOneBoundAtATime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators count otherwise";
#endif
  constexpr int64_t kBound = 8 << 20;
  WriteSettings("MaxReplyBytes=" + std::to_string(kBound) + "\n");
  server_.Route("GET", "/endless", [](const peers::Request&) {
    // 1 TiB without an announced length, so in practice the bound is what ends the transfer.
    Response r = Response::Large(uint64_t(1) << 40);
    r.chunked = true;
    r.pieceBytes = 256 << 10;
    return r;
  });
  const int64_t before = LiveHeapBytes();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), LiveHeapBytes() - before);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/endless"), L"");
  done = true;
  sampler.join();
  EXPECT_EQ(r.status_code, "10005");
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_LE(static_cast<int64_t>(r.backdata.size()), kBound);
  // One body at the bound plus the half copied by its last growth; holding the previous
  // attempt's body as well would make it two and a half.
  EXPECT_LT(peak.load(), 2 * kBound) << peak.load();
}

TEST_F(HttpHelperTest, AbortedTransfersEndAtOnceAndAreNotRetried) {
  server_.Route("GET", "/silent", [](const peers::Request&) {
    Response r = Response::Text(200, "late");
    // Much longer than the 5 seconds allowed below, so the reply cannot be what ends the call.
    r.headerDelay = std::chrono::seconds(30);
    return r;
  });
  std::chrono::steady_clock::time_point abortedAt;
  std::thread exit([this, &abortedAt] {
    // Aborting earlier would stop the call before it is sent, and the count of one request would
    // not hold.
    server_.WaitForRequests(1, std::chrono::seconds(20));  // the request is in flight
    abortedAt = std::chrono::steady_clock::now();
    HttpHelper::AbortTransfers(true);
  });
  HttpResponse r;
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/silent"), L"");
  const auto returnedAt = std::chrono::steady_clock::now();
  // The join comes before abortedAt is read: the other thread writes it, and it is not atomic.
  exit.join();
  EXPECT_LT(returnedAt - abortedAt, std::chrono::seconds(5));  // about one progress interval
  EXPECT_EQ(r.status_code, "10005");
  EXPECT_EQ(server_.RequestCount(), 1u);
  HttpHelper::PostRetry(r, "x", true, true, server_.WUrl("/silent"), L"");  // never sent
  EXPECT_EQ(r.status_code, "10005");
  EXPECT_EQ(server_.RequestCount(), 1u);
  // The abort stays in force until it is taken back; without this the request below would fail
  // unsent too.
  HttpHelper::AbortTransfers(false);
  server_.Route("GET", "/now", [](const peers::Request&) { return Response::Text(200, "ok"); });
  HttpHelper::GetRetry(r, true, true, server_.WUrl("/now"), L"");
  EXPECT_EQ(r.backdata, "ok");
}

TEST_F(HttpHelperTest, FailureLogsCarryNoCredentials) {
  const std::vector<std::string> secrets = {"tok-7Hq2", "ck-9Zr4", "bdclnd-5Mx8", "code-3Kp1", "srv-8Lm6"};
  LogInit(dir_.dataDir());
  Response truncated = Response::Text(200, R"({"token":"srv-8Lm6","cookie":"BDCLND=bdclnd-5Mx8"})");
  // The reply stops after 10 bytes, short of its full length, which libcurl reports as error 18.
  truncated.cutAfter = 10;
  server_.Route("POST", "/api/x",
                peers::Sequence({Response::Drop(),
                                 Response::Text(500, "{broken json tok-7Hq2 srv-8Lm6")
                                     .Header("Set-Cookie", "BDCLND=bdclnd-5Mx8; Path=/")
                                     .Header("Authorization", "Bearer srv-8Lm6"),
                                 truncated, Response::Redirect("http://127.0.0.1:1/next?pwd=code-3Kp1")}));
  const std::string body = "token=tok-7Hq2&BDCLND=bdclnd-5Mx8&pwd=code-3Kp1";
  const std::wstring header = L"Authorization: Bearer tok-7Hq2\nCookie: BDUSS=ck-9Zr4; BDCLND=bdclnd-5Mx8";
  const std::wstring url = server_.WUrl("/api/x?surl=1&pwd=code-3Kp1");
  std::vector<HttpResponse> replies(2);
  // PostRetry uses the first three answers of the route and Post the fourth, so the order of these
  // calls decides which error is met: 52 and 18 here, 7 from the redirect below.
  HttpHelper::PostRetry(replies[0], body, true, true, url, header);  // drop, 500, truncated
  HttpHelper::Post(replies[1], body, true, true, url, header);       // redirect to a closed port
  EXPECT_EQ(server_.RequestCount(), 4u);
  Json::Value v;
  EXPECT_EQ(JsonHelper::GetJsonWith_state("{broken json tok-7Hq2 srv-8Lm6 BDCLND=bdclnd-5Mx8", v), L"error");
  EXPECT_EQ(JsonHelper::GetJson("[ck-9Zr4 code-3Kp1", v), L"error");
  EXPECT_EQ(JsonHelper::GetFromZip(body), "");
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  // These lines show that the failures were logged at all; without them, an empty log would pass
  // the search for the secrets.
  EXPECT_NE(logs.find("NetError52"), std::string::npos) << logs;
  EXPECT_NE(logs.find("NetError18"), std::string::npos) << logs;
  EXPECT_NE(logs.find("NetError7"), std::string::npos) << logs;
  EXPECT_NE(logs.find("parseJsonError"), std::string::npos) << logs;
  for (const auto& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << secret << "\n" << logs;
}

}  // namespace

// The pure pieces, on inputs a real server cannot produce through libcurl.
namespace {

TEST(HttpHeaderBlock, NormalisesEveryResponseSection) {
  EXPECT_EQ(HttpHelper::NormaliseHeaderBlock(""), "\nproxy: 0\n");
  // The last section gives the status line, yet headers of earlier ones stay: Location comes from
  // the 302, and B changes from x to y. Lines without a colon vanish. Set-Cookie is matched by
  // exact case, so set-cookie is an ordinary name and sorts behind X. The block opens with a
  // proxy's answer to CONNECT and ends in proxy: 1, where the blocks without one end in 0.
  EXPECT_EQ(HttpHelper::NormaliseHeaderBlock("HTTP/1.1 200 Connection Established\r\n\r\n"
                                             "HTTP/1.1 302 Found\r\nLocation: /b\r\nB:x\r\n\r\n"
                                             "HTTP/1.1 204 No Content\r\nNoColon here\r\nab\r\nX:\r\nB: y\r\n"
                                             "Set-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n"),
            "HTTP/1.1 204 No Content\n"
            "B:  y\n"
            "Location:  /b\n"
            "X: \n"
            "set-cookie:  b=2\n"
            "Set-Cookie: a=1\n"
            "proxy: 1\n");
}

TEST(HttpHeaderBlock, RequestLinesFromTheCallersBlock) {
  using Lines = std::vector<std::string>;
  // One carriage return before the line break is taken off; the second one after X: 1 is left
  // inside the line, which is then dropped. A NUL drops its line too, and that string needs its
  // length of 11 because it would otherwise end at the NUL.
  struct Case {
    std::string block;
    Lines lines;
  } cases[] = {
      {"a:b", {}},
      {"ab:\n", {"ab:"}},
      {"Accept\nX: 1\r\n\r\n", {"X: 1"}},
      {"X: 1\r\r\nY: 2", {"Y: 2"}},
      {std::string("X: a\0b\nY: 2", 11), {"Y: 2"}},
      {"Referer: http://h/p?q=1", {"Referer: http://h/p?q=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpHelper::HeaderLinesFromBlock(c.block), c.lines) << c.block;
}

TEST(HttpHeaderBlock, CookieStringFromTheCookieEngine) {
  EXPECT_EQ(HttpHelper::CookieStringFromList({}), "");
  // Fields are split by tabs, as in Netscape cookie files, with name and value last; an empty
  // value keeps its equals sign.
  EXPECT_EQ(HttpHelper::CookieStringFromList({"h\tFALSE\t/\tFALSE\t0\tempty\t"}), "empty=");
  // The #HttpOnly_ mark belongs to the domain field and does not turn the line into a comment. A
  // value is kept whole even with an equals sign in it: 2=3.
  EXPECT_EQ(HttpHelper::CookieStringFromList({"h\tFALSE\t/\tFALSE\t0\ta\t1", "#HttpOnly_h\tTRUE\t/\tTRUE\t9\tb\t2=3"}),
            "a=1; b=2=3");
}

}  // namespace
