// Requests on several threads at once share only the DNS cache, through its lock callbacks.
#include "DAL/HttpHelper.h"

#include <thread>

#include <gtest/gtest.h>

#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "support/TestSupport.h"

namespace {

TEST(HttpConcurrency, ParallelRequestsShareTheDnsCache) {
  testsupport::TempProgramDir dir;
  dir.WriteSettings(peers::CaBundleSetting());
  // Runs before the threads start, and its counterpart after they are joined, as the shared cache
  // must outlive each transfer that uses it.
  ASSERT_TRUE(CurlGlobalInit());
  {
    peers::PeerServer server;
    // Echoes the path, so a reply that reached the wrong thread would not match its own target.
    server.Fallback([](const peers::Request& req) { return peers::Response::Text(200, req.target); });
    const std::wstring base = L"https://localhost:" + std::to_wstring(server.Port());
    constexpr int kThreads = 4, kRequests = 5;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          HttpResponse r;
          std::wstring target = L"/t" + std::to_wstring(t) + L"/" + std::to_wstring(i);
          HttpHelper::GetRetry(r, true, true, base + target, L"");
          if (r.IsOK() && r.backdata == std::string(target.begin(), target.end())) ++ok;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kThreads * kRequests);
    // 4 threads with 5 requests make 20; a higher count would mean a retry.
    EXPECT_EQ(server.RequestCount(), size_t(kThreads * kRequests));
    // A thread waits for each reply before it asks again, so at most 4 requests overlap.
    EXPECT_LE(server.PeakInFlight(), kThreads);
  }
  CurlGlobalCleanup();
  EXPECT_EQ(g_curlShare, nullptr);
}

}  // namespace
