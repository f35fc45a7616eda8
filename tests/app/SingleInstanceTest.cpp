#include "app/SingleInstance.h"

#include <chrono>
#include <future>

#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/UiTestSupport.h"

TEST(SingleInstance, FirstOwnsTheLockAndASecondAsksItToShow) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_FALSE(first.CheckSingleInstance());
  std::vector<int> got;
  ASSERT_TRUE(first.Listen([&](int c) { got.push_back(c); }));

  // The second start is another process: here a thread, while this one runs the first's loop.
  SingleInstance second(dir.path());
  const auto start = std::chrono::steady_clock::now();
  auto asked = std::async(std::launch::async, [&] { return second.CheckSingleInstance(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(asked.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // it was answered
  EXPECT_EQ(got, std::vector<int>{1});

  // Anything but "1" is ignored.
  for (const char* junk : {"6", "11", "hello", ""}) {
    QLocalSocket s;
    s.connectToServer(first.socketPath());
    ASSERT_TRUE(s.waitForConnected(1000));
    s.write(junk);
    s.waitForBytesWritten(1000);
    s.disconnectFromServer();
  }
  testsupport::SpinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST(SingleInstance, ASecondStartBeforeTheFirstListensSendsNothing) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_FALSE(first.CheckSingleInstance());
  SingleInstance second(dir.path());
  EXPECT_TRUE(second.CheckSingleInstance());
}

// A start while the first is ending is not answered: it waits for the first to end and then
// owns the lock; one that finds the first still ending after its wait gives up.
TEST(SingleInstance, AStartDuringAnExitWaitsAndThenOwnsTheLock) {
  QTemporaryDir dir;
  auto first = std::make_unique<SingleInstance>(dir.path());
  ASSERT_FALSE(first->CheckSingleInstance());
  std::vector<int> got;
  ASSERT_TRUE(first->Listen([&](int c) { got.push_back(c); }));
  first->BeginExit();
  EXPECT_TRUE(QFile::exists(first->exitingPath()));
  EXPECT_FALSE(QFile::exists(first->socketPath()));

  SingleInstance impatient(dir.path());
  EXPECT_TRUE(impatient.CheckSingleInstance(std::chrono::milliseconds(300)));

  SingleInstance next(dir.path());
  auto started = std::async(std::launch::async, [&] { return next.CheckSingleInstance(); });
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  first.reset();  // the first has ended
  ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(QFile::exists(next.exitingPath()));
  EXPECT_TRUE(next.Listen([](int) {}));
}

TEST(SingleInstance, TheLockOfAnEndedInstanceIsTakenOver) {
  QTemporaryDir dir;
  {
    SingleInstance first(dir.path());
    ASSERT_FALSE(first.CheckSingleInstance());
    ASSERT_TRUE(first.Listen([](int) {}));
  }
  SingleInstance next(dir.path());
  EXPECT_FALSE(next.CheckSingleInstance());
  EXPECT_TRUE(next.Listen([](int) {}));
}
