// The stand-in peer itself: what file-host and misbehaving-peer tests build on.
#include "peers/PeerServer.h"

#include <curl/curl.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "peers/PeerFixture.h"

using peers::PeerServer;
using peers::Response;

namespace {

// Three outcomes are told apart: nullopt (send the whole body), a range, and a range marked
// unsatisfiable. With 10 bytes, "5-100" is clamped to 5..9, "-3" starts at 10 - 3 = 7 and "-30" is
// clamped to 0.
TEST(PeerRange, ParsesSingleByteRanges) {
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    std::optional<peers::ByteRange> range;
  } cases[] = {
      {std::nullopt, 10, std::nullopt},
      {"bytes=0-4", 10, peers::ByteRange{0, 4}},
      {"bytes=5-", 10, peers::ByteRange{5, 9}},
      {"bytes=5-100", 10, peers::ByteRange{5, 9}},
      {"bytes=-3", 10, peers::ByteRange{7, 9}},
      {"bytes=-30", 10, peers::ByteRange{0, 9}},
      {"bytes=10-", 10, peers::ByteRange{0, 0, false}},
      {"bytes=-0", 10, peers::ByteRange{0, 0, false}},
      {"bytes=4-2", 10, std::nullopt},
      {"bytes=0-1,3-4", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"bytes=a-b", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = peers::ParseRange(c.header, c.size);
    // An ASSERT, because c.range is dereferenced below whenever got has a value.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.header.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->satisfiable, c.range->satisfiable) << *c.header;
      if (got->satisfiable) {
        EXPECT_EQ(std::make_pair(got->first, got->last), std::make_pair(c.range->first, c.range->last));
      }
    }
  }
}

using PeerServerTest = peers::PeerFixture;

TEST_F(PeerServerTest, ServesRangesOfAFileWithExtraHeaders) {
  PeerServer server(peers::Tls::Off);
  const std::string path = dir_.dataDir() + "file.bin";
  std::string content;
  // 7 is odd, so the bytes run through all 256 values before repeating, and a slice taken at a
  // slightly wrong offset differs. The braces below close the stream, which flushes the file
  // before the server reads it.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 7));
  { std::ofstream(path, std::ios::binary) << content; }
  server.Route("", "/f", [&](const peers::Request& req) {
    return peers::ServeFile(req, path, {{"x-bs-meta-crc32", "12345"}});
  });
  struct Case {
    std::wstring range;
    std::string status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {L"", "200", content, ""},
      {L"Range: bytes=10-19", "206", content.substr(10, 10), "bytes 10-19/100000"},
      {L"Range: bytes=99990-", "206", content.substr(99990), "bytes 99990-99999/100000"},
      {L"Range: bytes=100000-", "416", "", "bytes */100000"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    HttpHelper::Get(r, true, true, server.WUrl("/f"), c.range);
    EXPECT_EQ(r.status_code, c.status);
    // Compared with == so that a mismatch prints the size and not 100000 binary bytes.
    EXPECT_TRUE(r.backdata == c.body) << r.backdata.size();
    // HttpHelper's header text has two blanks after the colon and a bare newline, unlike the bytes
    // on the wire. The extra header is expected on the 416 reply too.
    EXPECT_NE(r.header.find("x-bs-meta-crc32:  12345\n"), std::string::npos);
    if (!c.contentRange.empty()) {
      EXPECT_NE(r.header.find("Content-Range:  " + c.contentRange + "\n"), std::string::npos);
    }
  }
}

TEST_F(PeerServerTest, ServesRangesOfBodiesMadeOnDemand) {
  PeerServer server;
  const uint64_t size = 8ull << 30;  // past every 32-bit offset, never held
  // 2^32 is not a multiple of 251, so an offset cut to 32 bits would yield other bytes.
  auto byteAt = [](uint64_t offset) { return static_cast<char>(offset % 251); };
  server.Route("GET", "/big", [&](const peers::Request& req) {
    return peers::ServeSource(req, size, [&](uint64_t offset, char* buf, size_t max) {
      for (size_t i = 0; i < max; ++i) buf[i] = byteAt(offset + i);
      return max;
    });
  });
  HttpResponse r;
  // The last 592 bytes: 8589934591 - 8589934000 + 1, both ends being inclusive.
  HttpHelper::Get(r, true, true, server.WUrl("/big"), L"Range: bytes=8589934000-8589934591");
  EXPECT_EQ(r.status_code, "206");
  ASSERT_EQ(r.backdata.size(), 592u);
  for (size_t i = 0; i < r.backdata.size(); ++i) ASSERT_EQ(r.backdata[i], byteAt(8589934000ull + i)) << i;
  EXPECT_NE(r.header.find("Content-Range:  bytes 8589934000-8589934591/8589934592\n"), std::string::npos);
}

TEST_F(PeerServerTest, ChunkedSlowAndCutBodies) {
  PeerServer server;
  server.Route("GET", "/chunked", [](const peers::Request&) {
    Response r = Response::Large(100000);
    r.chunked = true;
    // 100000 is no multiple of 777: it takes 128 full chunks and a last one of 544 bytes.
    r.pieceBytes = 777;
    return r;
  });
  server.Route("GET", "/slow", [](const peers::Request&) {
    Response r = Response::Text(200, "abcdef");
    r.pieceBytes = 2;
    // Three pieces of 2 bytes with 20 ms before each make at least 60 ms; the check below asks for
    // 40.
    r.pieceDelay = std::chrono::milliseconds(20);
    return r;
  });
  server.Route("GET", "/cut", [](const peers::Request&) {
    Response r = Response::Large(5000);
    // The reply still announces 5000 bytes, so closing after 1000 is an error to the client and
    // not a normal end.
    r.cutAfter = 1000;
    return r;
  });
  HttpResponse r;
  HttpHelper::Get(r, true, true, server.WUrl("/chunked"), L"");
  EXPECT_EQ(r.status_code, "200");
  EXPECT_EQ(r.backdata.size(), 100000u);
  EXPECT_EQ(r.backdata.substr(0, 3), "abc");
  EXPECT_NE(r.header.find("Transfer-Encoding:  chunked\n"), std::string::npos);
  HttpHelper::Get(r, true, true, server.WUrl("/slow"), L"");
  EXPECT_EQ(r.backdata, "abcdef");
  EXPECT_GE(r.elapsed, 0.04);
  HttpHelper::Get(r, true, true, server.WUrl("/cut"), L"");
  EXPECT_EQ(r.status_code, "10005");
  EXPECT_EQ(r.header.rfind("HTTP/1.1 10005 NetError18", 0), 0u) << r.header;  // partial file
  EXPECT_EQ(r.backdata.size(), 1000u);
}

// libcurl takes a return other than the byte count as a write error and ends the transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Both transfers use one handle, because libcurl keeps the open connection with it. No route is
// set, so the replies are 404; CURLOPT_FAILONERROR is off, so curl_easy_perform still returns
// CURLE_OK.
TEST_F(PeerServerTest, KeepsConnectionsAliveAndRecordsEachRequest) {
  PeerServer server;
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO, peers::GetTestCerts().caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  for (const char* target : {"/one?a=1&b", "/two"}) {
    curl_easy_setopt(h, CURLOPT_URL, server.Url(target).c_str());
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  }
  curl_easy_cleanup(h);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[0].QueryItems(), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(requests[0].head.rfind("GET /one?a=1&b HTTP/1.1\r\nHost: " + server.HostPort() + "\r\n", 0), 0u);
  EXPECT_EQ(requests[1].path, "/two");
}

// If the requests came one after another, the first wait would time out after its default 10 s and
// the reply would be 500, failing the client's check.
TEST_F(PeerServerTest, CountsRequestsAnsweredAtOnce) {
  PeerServer server;
  // Each reply waits until all three requests are in, so all three are in flight together.
  server.Fallback([&](const peers::Request&) { return Response::Text(server.WaitForRequests(3) ? 200 : 500, "x"); });
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] {
      HttpResponse r;
      HttpHelper::Get(r, true, true, server.WUrl("/"), L"");
      EXPECT_EQ(r.status_code, "200");
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(server.PeakInFlight(), 3);
  // A fourth request on its own finds three already recorded, so it does not wait. The peak stays
  // at 3, since it is a maximum and not the current count.
  HttpResponse r;
  HttpHelper::Get(r, true, true, server.WUrl("/"), L"");
  EXPECT_EQ(server.PeakInFlight(), 3);
}

TEST_F(PeerServerTest, StopEndsSlowRepliesAtOnce) {
  auto server = std::make_unique<PeerServer>();
  server->Fallback([](const peers::Request&) {
    Response r = Response::Text(200, "late");
    r.headerDelay = std::chrono::minutes(5);
    return r;
  });
  std::thread client([&] {
    HttpResponse r;
    HttpHelper::Get(r, true, true, server->WUrl("/"), L"");
    EXPECT_EQ(r.status_code, "10005");
  });
  // Without this wait Stop() could come before the request, and the test would not meet a reply
  // that is in its delay.
  ASSERT_TRUE(server->WaitForRequests(1));
  auto start = std::chrono::steady_clock::now();
  // Stop() comes before join(), because the client is blocked until its connection closes.
  server->Stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
