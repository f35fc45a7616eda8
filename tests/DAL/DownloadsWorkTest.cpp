// The clean-up of deleted downloads' files, run as the work-pool task on real files. The pool
// is the program's own and stops once per process (ctest runs each test in its own).
#include "DAL/DownloadsWork.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "Utils/FileUtil.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadFile.h"
#include "support/Claims.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class DownloadsWorkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db"))); }
  void TearDown() override {
    g_dbPool.enqueue([] {}).wait();
    DBHelper::Instance().Close();
  }
  // The saved map by which download `id` claims its temporary name N, for the file at `rel`.
  void Claim(const std::wstring& id, int n, const std::string& rel) {
    ASSERT_FALSE(testsupport::ClaimTemporaryFile(Path(rel), 4, ProgressKey(id, 4, 0, 1, n), L"000").empty());
  }
  std::string Path(const std::string& rel) const { return dir_.dir() + "down/" + rel; }
  void Make(const std::string& rel) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    ASSERT_TRUE(testsupport::WriteFile(Path(rel), "part"));
  }
  bool Exists(const std::string& rel) const { return fs::exists(Path(rel)); }
  // Every task queued before this call has ended.
  static void AfterWorkPool() { ASSERT_TRUE(g_workPool.WaitIdle(std::chrono::seconds(30))); }

  testsupport::TempProgramDir dir_;
};

TEST_F(DownloadsWorkTest, DeletesEveryPairsTemporaryFilesButARunningDownloadsOne) {
  Make("a/one.bin.tovi");
  Make("a/one_c3.bin.tovi");
  Make("b/c/two.iso.tovi");
  Make("keep/three.txt.tovi");  // named by no pair
  Make("a/one.bin");            // a finished file is not a temporary one
  const std::wstring down = Utf8ToWide(Path(""));
  FileHandle held;
  int64_t size = 0;
  ASSERT_TRUE(held.Open(size, Utf8ToWide(Path("a/one_c3.bin.tovi"))));  // a running download's
  Claim(L"1", 0, "a/one.bin.tovi");
  Claim(L"1", 3, "a/one_c3.bin.tovi");
  Claim(L"2", 0, "b/c/two.iso.tovi");
  Claim(L"5", 0, "keep/three.txt.tovi");

  // By position; the path without a folder is ignored, and an entry that names nothing harms nobody.
  DeleteDownloadsTask({down, down, L"", down},
                      {L"a/one.bin", L"b/c/two.iso", L"x.bin", L"gone/none.bin", L"keep/three.txt"},
                      {L"1", L"2", L"3", L"4", L"5"});
  AfterWorkPool();
  EXPECT_FALSE(Exists("a/one.bin.tovi"));
  EXPECT_TRUE(Exists("a/one_c3.bin.tovi"));
  EXPECT_TRUE(Exists("a/one.bin"));
  EXPECT_FALSE(Exists("b"));  // emptied folders go too, up to the download folder
  EXPECT_TRUE(Exists("keep/three.txt.tovi"));
  EXPECT_TRUE(fs::exists(Path("")));

  g_dbPool.enqueue([] {}).wait();
  EXPECT_TRUE(DBHelper::Instance().GetConfigKeys("2_").empty());
  // The running download keeps its map with its file: the item was added again and started before
  // the deletion of its old row ran.
  EXPECT_EQ(DBHelper::Instance().GetConfigKeys("1_"), (std::vector<std::string>{ProgressKey(L"1", 4, 0, 1, 3)}));
}

TEST_F(DownloadsWorkTest, AClosedPoolDropsTheTaskWithoutThrowing) {
  Make("a/one.bin.tovi");
  g_workPool.Close();
  EXPECT_NO_THROW(DeleteDownloadsTask({Utf8ToWide(Path(""))}, {L"a/one.bin"}, {L"1"}));
  g_workPool.Stop();
  EXPECT_TRUE(Exists("a/one.bin.tovi"));
}

}  // namespace
