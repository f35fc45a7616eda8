#include "app/SingleInstance.h"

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

  SingleInstance second(dir.path());
  EXPECT_TRUE(second.CheckSingleInstance());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !got.empty(); }));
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
