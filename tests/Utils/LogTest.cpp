/*
 * Checks that logged lines reach the file and that credentials are cut from text. LogInit opens
 * each run on the temporary data folder, VLOG queues lines, and LogFlush or LogShutdown must have
 * written them by the time it returns, which the tests confirm by reading the logs back.
 */
#include "Utils/Log.h"

#include <sys/stat.h>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

TEST(Log, EveryLineLoggedBeforeFlushIsInTheFile) {
  testsupport::TempProgramDir prog;
  LogInit(prog.dataDir());
  std::vector<std::thread> writers;
  // One slot per thread, so the writers need no lock. The main thread does the checking after the
  // joins.
  std::vector<std::string> missing(4);
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 200; ++i) VLOG("writer %d round %d line %d", t, round, i);
        LogFlush();
        std::string logs = testsupport::ReadLogs(prog.dataDir());
        // The trailing space matches the separator after the message, so a line cut off at that
        // point isn't accepted.
        std::string last = "writer " + std::to_string(t) + " round " + std::to_string(round) + " line 199 ";
        if (logs.find(last) == std::string::npos) missing[t] = last;
      }
    });
  for (auto& w : writers) w.join();
  for (const std::string& m : missing) EXPECT_EQ(m, "") << "not in the file after LogFlush";
  LogShutdown();

  std::string logs = testsupport::ReadLogs(prog.dataDir());
  // The message is followed by the function name, which is operator() inside a lambda, and then
  // the source file.
  EXPECT_NE(logs.find("writer 3 round 4 line 199 operator() LogTest.cpp:"), std::string::npos);
  for (auto& e : std::filesystem::directory_iterator(prog.dataDir())) {
    if (e.path().extension() != ".log") continue;
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// No flush is made here, so shutdown alone has to write the queue out.
TEST(Log, ShutdownWritesWhatIsQueued) {
  testsupport::TempProgramDir prog;
  LogInit(prog.dataDir());
  for (int i = 0; i < 1000; ++i) VLOG("queued %d", i);
  LogShutdown();
  EXPECT_NE(testsupport::ReadLogs(prog.dataDir()).find("queued 999 "), std::string::npos);
}

// The whole header name is compared, ignoring case and spaces before the colon, so "X-Cookie-Note"
// stays.
TEST(StripCredentialLines, DropsCookieAndAuthorizationLinesWhateverTheirCase) {
  std::string block =
      "HTTP/1.1 200 OK\nSet-Cookie: BDCLND=secret; path=/\ncontent-type: text/html\nCOOKIE: BAIDUID=x\n"
      "authorization : Bearer tok\nX-Cookie-Note: kept\nLocation: /s/1abc";
  EXPECT_EQ(StripCredentialLines(block),
            "HTTP/1.1 200 OK\ncontent-type: text/html\nX-Cookie-Note: kept\nLocation: /s/1abc");
  EXPECT_EQ(StripCredentialLines(""), "");
  EXPECT_EQ(StripCredentialLines("Cookie: a=b\n"), "");
  // Lines that stay still lose the query part of their URLs, since it can carry a share password.
  EXPECT_EQ(StripCredentialLines("Location: https://h/share/init?surl=abc\nraw_url: https://h/s/1x?pwd=1234\nstatus_code: 302"),
            "Location: https://h/share/init\nraw_url: https://h/s/1x\nstatus_code: 302");
}

}  // namespace
