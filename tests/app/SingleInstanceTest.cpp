#include "app/SingleInstance.h"

#include <chrono>
#include <future>

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

using Check = SingleInstance::Check;

TEST(SingleInstance, FirstOwnsTheLockAndASecondAsksItToShow) {
  QTemporaryDir dir;
  SingleInstance first(dir.path());
  ASSERT_EQ(first.CheckSingleInstance(), Check::kOwner);
  std::vector<int> got;
  ASSERT_TRUE(first.Listen([&](int c) { got.push_back(c); }));

  // The second start is another process: here a thread, while this one runs the first's loop.
  SingleInstance second(dir.path());
  const auto start = std::chrono::steady_clock::now();
  auto asked = std::async(std::launch::async, [&] { return second.CheckSingleInstance(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(asked.get(), Check::kAnotherRuns);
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
  ASSERT_EQ(first.CheckSingleInstance(), Check::kOwner);
  SingleInstance second(dir.path());
  EXPECT_EQ(second.CheckSingleInstance(), Check::kAnotherRuns);
}

// A start while the first is ending is not answered: it waits for the first to end and then
// owns the lock; one that finds the first still ending after its wait gives up.
TEST(SingleInstance, AStartDuringAnExitWaitsAndThenOwnsTheLock) {
  QTemporaryDir dir;
  auto first = std::make_unique<SingleInstance>(dir.path());
  ASSERT_EQ(first->CheckSingleInstance(), Check::kOwner);
  std::vector<int> got;
  ASSERT_TRUE(first->Listen([&](int c) { got.push_back(c); }));
  first->BeginExit();
  EXPECT_TRUE(QFile::exists(first->exitingPath()));
  EXPECT_FALSE(QFile::exists(first->socketPath()));

  SingleInstance impatient(dir.path());
  EXPECT_EQ(impatient.CheckSingleInstance(std::chrono::milliseconds(300)), Check::kStillExiting);

  SingleInstance next(dir.path());
  auto started = std::async(std::launch::async, [&] { return next.CheckSingleInstance(); });
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  first.reset();  // the first has ended
  ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(started.get(), Check::kOwner);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(QFile::exists(next.exitingPath()));
  EXPECT_TRUE(next.Listen([](int) {}));
}

TEST(SingleInstance, TheLockOfAnEndedInstanceIsTakenOver) {
  QTemporaryDir dir;
  {
    SingleInstance first(dir.path());
    ASSERT_EQ(first.CheckSingleInstance(), Check::kOwner);
    ASSERT_TRUE(first.Listen([](int) {}));
  }
  SingleInstance next(dir.path());
  EXPECT_EQ(next.CheckSingleInstance(), Check::kOwner);
  EXPECT_TRUE(next.Listen([](int) {}));
}

// Whatever stands at the mark's name when the exit begins (the lock is ours) is stale or
// planted: a link there, to a file or to a name not yet taken, is replaced, not written
// through, and the exit still works.
TEST(SingleInstance, AnExitMarkPlantedAsALinkIsReplacedNotFollowed) {
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "to a file" : "to a free name");
    QTemporaryDir dir, outside;
    const std::string target = outside.filePath("target").toStdString();
    if (targetExists) {
      ASSERT_TRUE(testsupport::WriteFile(target, "keep"));
    }
    auto first = std::make_unique<SingleInstance>(dir.path());
    ASSERT_EQ(first->CheckSingleInstance(), Check::kOwner);
    ASSERT_TRUE(first->Listen([](int) {}));
    ASSERT_TRUE(QFile::link(QString::fromStdString(target), first->exitingPath()));
    first->BeginExit();
    EXPECT_FALSE(QFileInfo(first->exitingPath()).isSymLink());
    EXPECT_FALSE(QFile::exists(first->socketPath()));

    SingleInstance next(dir.path());
    auto started = std::async(std::launch::async, [&] { return next.CheckSingleInstance(); });
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    first.reset();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(started.get(), Check::kOwner);
    EXPECT_EQ(QFileInfo::exists(QString::fromStdString(target)), targetExists);
    EXPECT_EQ(testsupport::ReadFile(target), targetExists ? "keep" : "");
  }
}

// An instance that never began its exit removes no mark at its end: it made none.
TEST(SingleInstance, AnInstanceRemovesOnlyTheMarkItMade) {
  QTemporaryDir dir;
  QString mark;
  {
    SingleInstance only(dir.path());
    ASSERT_EQ(only.CheckSingleInstance(), Check::kOwner);
    mark = only.exitingPath();
    ASSERT_TRUE(testsupport::WriteFile(mark.toStdString(), "another's"));
  }
  EXPECT_EQ(testsupport::ReadFile(mark.toStdString()), "another's");
}
