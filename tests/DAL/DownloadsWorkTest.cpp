// The clean-up of deleted downloads' files, run as the disk lane's job on real files. The pools
// are the program's own and stop once per process (ctest runs each test in its own).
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
  // Every task queued before this call has ended: the rows' deletion on the database pool, then
  // the job it queued on the disk lane.
  static void AfterDiskLane() {
    g_dbPool.enqueue([] {}).wait();
    ASSERT_TRUE(g_auxPool.WaitIdle(std::chrono::seconds(30)));
  }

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
  AfterDiskLane();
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
  g_auxPool.Close();
  EXPECT_NO_THROW(DeleteDownloadsTask({Utf8ToWide(Path(""))}, {L"a/one.bin"}, {L"1"}));
  g_dbPool.enqueue([] {}).wait();
  g_auxPool.Stop();
  EXPECT_TRUE(Exists("a/one.bin.tovi"));
}

// A deletion's record brings back any folder and path as they were, and no part map can be taken
// for one, nor one for a part map.
TEST_F(DownloadsWorkTest, ARowDeletionsRecordComesBackAsItWasAndIsNoPartMap) {
  const std::wstring folders[] = {L"/d/", L"/d/3:x/", L"/媒体/\U0001F600 12:34/"};
  const std::wstring paths[] = {L"a.bin", L"9:9:9\n.bin", L""};
  for (size_t k = 0; k < 3; ++k) {
    RowDeletion deletion{kRowDeletionPrefix + std::to_string(k), L"1_2", folders[k], paths[k], {}};
    for (int n = 0; n < static_cast<int>(k); ++n) {
      SavedMap map;
      map.key = ProgressKey(deletion.share_fsid, 4, 7, 1, n);
      map.token = n == 0 ? "" : NewClaimToken();
      deletion.maps.push_back(map);
    }
    RowDeletion back;
    ASSERT_TRUE(ParseRowDeletion(deletion.record, RowDeletionText(deletion), back)) << k;
    EXPECT_EQ(back.record, deletion.record);
    EXPECT_EQ(back.share_fsid, deletion.share_fsid);
    EXPECT_EQ(back.down_dir, folders[k]);
    EXPECT_EQ(back.path, paths[k]);
    ASSERT_EQ(back.maps.size(), deletion.maps.size());
    for (size_t m = 0; m < back.maps.size(); ++m) {
      EXPECT_EQ(back.maps[m].key, deletion.maps[m].key);
      EXPECT_EQ(back.maps[m].token, deletion.maps[m].token);
      EXPECT_EQ(back.maps[m].fields.n, static_cast<int>(m));
    }
  }
  RowDeletion ignored;
  for (const std::wstring& text : {std::wstring(L""), std::wstring(L"3:1_2"), std::wstring(L"3:1_25:/d/"),
                                   std::wstring(L"3:1_24:/d/5:a.bin9:not a key0:"), std::wstring(L"x:1_2")})
    EXPECT_FALSE(ParseRowDeletion(kRowDeletionPrefix + "9", text, ignored)) << WideToUtf8(text);
  EXPECT_FALSE(ParseRowDeletion("1_2_4_7_1_0", L"3:1_24:/d/5:a.bin", ignored));

  // Stored beside a part map of the same id, neither is taken for the other.
  const RowDeletion stored{kRowDeletionPrefix + "5", L"1", L"/d/", L"a.bin", {}};
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData(stored.record, RowDeletionText(stored)));
  Make("a/one.bin.tovi");
  Claim(L"1", 0, "a/one.bin.tovi");
  const auto maps = SavedMapsOf(L"1");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].key, ProgressKey(L"1", 4, 0, 1, 0));
  const auto records = RecordedRowDeletions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].record, stored.record);
}

}  // namespace
