// A job that throws still answers its page, and leaves the pool working.
#include "Utils/WorkQueue.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

TEST(WorkQueue, AThrowingBodyIsLoggedAndReportedAsItsFailure) {
  testsupport::TempProgramDir prog;
  LogInit(prog.dataDir());
  int reported = 0;
  // A body that returns normally must leave the report uncalled. The two throwing bodies after it
  // add one each, which gives the 2 checked below.
  RunGuarded("Fine", [] {}, [&] { ++reported; });
  EXPECT_EQ(reported, 0);
  RunGuarded("Std", [] { throw std::runtime_error("no room"); }, [&] { ++reported; });
  // An int carries no what() text, so the log check for this job looks only for its name and
  // "failed".
  RunGuarded("Other", [] { throw 7; }, [&] { ++reported; });
  EXPECT_EQ(reported, 2);
  // A report that throws itself ends quietly too.
  RunGuarded("Twice", [] { throw std::logic_error("first"); }, [] { throw std::logic_error("second"); });
  LogFlush();
  std::string logs = testsupport::ReadLogs(prog.dataDir());
  LogShutdown();
  EXPECT_NE(logs.find("Std failed: no room"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Other failed"), std::string::npos);
  EXPECT_NE(logs.find("Twice: its failure could not be reported"), std::string::npos);
}

TEST(WorkQueue, AThrowingJobLeavesTheWorkPoolRunning) {
  QueueWork("Throws", [] { throw std::runtime_error("x"); });
  std::atomic<bool> next{false};
  QueueWork("Next", [&next] { next = true; });
  // The wait is bounded, so a pool that stopped working after the throw fails the test here
  // instead of hanging it.
  ASSERT_TRUE(g_workPool.WaitIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(next);
  // This closes the process-wide pool and nothing here reopens it, so it must stay the last step.
  // Work queued afterwards is refused without an exception reaching the caller.
  g_workPool.Close();
  EXPECT_NO_THROW(QueueWork("Refused", [] {}));
}

}  // namespace
