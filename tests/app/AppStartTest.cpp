#include "app/AppStart.h"

#include <fstream>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "support/TestSupport.h"

// The whole life of the core in one process: the pools are global and stop only once.
TEST(AppStart, WritesQueuedBeforeShutDownAreInTheFileAfterIt) {
  testsupport::TempProgramDir prog;
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  EXPECT_TRUE(NotifyCenterExists());
  EXPECT_NE(g_curlShare, nullptr);
  SaveWindowSizeTask(1024, 768);
  SaveDownPathTask(L"/home/u/下载");
  for (int i = 0; i < 200; ++i) SaveConfigTask("k" + std::to_string(i), std::to_wstring(i));

  AppStart::AppStartUninit();
  EXPECT_FALSE(NotifyCenterExists());
  EXPECT_EQ(g_curlShare, nullptr);
  EXPECT_THROW(g_dbPool.enqueue([] {}), std::runtime_error);

  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(prog.dataDir()) + L"datav1.db"));
  EXPECT_EQ(db.GetConfigData("WinWidth"), L"1024");
  EXPECT_EQ(db.GetConfigData("WinHeight"), L"768");
  EXPECT_EQ(db.GetConfigData("DownPath"), L"/home/u/下载");
  EXPECT_EQ(db.GetConfigData("k199"), L"199");
  db.Close();
}

TEST(AppStart, AnUnreadableDatabaseFailsTheStart) {
  testsupport::TempProgramDir prog;
  std::ofstream(prog.dataDir() + "datav1.db", std::ios::binary) << std::string(4096, '\x5c');
  EXPECT_FALSE(AppStart::AppStartInit([](int) {}));
  EXPECT_FALSE(NotifyCenterExists());
}
