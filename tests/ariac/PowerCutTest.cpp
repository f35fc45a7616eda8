// Power cuts on a disk that keeps only what was made durable (support/PowerCutDisk.h), played
// after the engine's own steps: whatever a commit names must be on the disk after the cut, the
// folders a download made on its way there and a first start's data folder included. Each case
// runs on every durability model; the journal one is the control, where the faults do not show.
// Needs root and /dev/fuse; skipped where either is missing.
#include <sys/stat.h>

#include "ariac/EngineFixture.h"
#include "platform/ProgramDir.h"
#include "support/PowerCutDisk.h"

namespace {

using peers::FileHost;
using peers::MakeBlob;
using testsupport::PowerCutDisk;

constexpr int64_t MiB = 1 << 20;

class PowerCut : public EngineTest, public ::testing::WithParamInterface<PowerCutDisk::Model> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(dir_.dir() + "disk");
    disk_ = std::make_unique<PowerCutDisk>(dir_.dir() + "disk/", GetParam());
    if (!disk_->error().empty()) GTEST_SKIP() << disk_->error();
  }
  void TearDown() override {
    EngineTest::TearDown();
    disk_.reset();
  }

  // The power goes; then the disk as it comes back, in a folder of its own.
  std::string CutAndRebuild() {
    disk_->Cut();
    EXPECT_EQ(disk_->Unmount(), "");
    EXPECT_EQ(disk_->Rebuild(after_), "");
    return after_;
  }
  // Where `path` on the disk is found after the cut.
  std::string After(const std::string& path) const { return after_ + path.substr(disk_->Root().size()); }
  // What the disk held after the cut, for a failure's message.
  std::string Listing() const {
    std::string out = "after the cut the disk holds:";
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(after_, ec))
      out += " " + std::filesystem::relative(e.path(), after_).string() + (e.is_directory() ? "/" : "");
    return ec ? out + " " + ec.message() : out;
  }

  std::unique_ptr<PowerCutDisk> disk_;
  std::string after_ = dir_.dir() + "after/";
};

// Downloads into folders that do not exist yet: the download folder and the one above it, and one
// below it that the save path names. Each in a tree of its own on one disk, cut once at the end.
TEST_P(PowerCut, WhatACommitNamesOutlivesTheCutWithTheFoldersMadeOnTheWay) {
  FileHost host(server_, "/f.bin", MakeBlob(3 * MiB, 7));
  const std::string& bytes = host.Data();
  const int64_t size = static_cast<int64_t>(bytes.size());
  ServeListFor({&host}, size, host.Crc(), 1);
  struct Case {
    const char* folder;
    int64_t size;
    bool finish;
    // The folders go between the first step and the file's making, which makes them again.
    bool foldersGo;
  };
  const Case cases[] = {
      {"new0", size, true, false},
      {"new1", 0, true, true},
      {"new2", size, false, false},
      {"new3", size, false, true},
  };
  struct Made {
    std::string file;   // the finished file, or the temporary one
    std::string token;  // of the temporary file's map
    std::wstring bits;
  };
  std::vector<Made> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string top = disk_->Root() + c.folder;
    DowningItem row = Row(L"deep/f.bin", c.size, Utf8ToWide(std::string("900") + c.folder));
    row.down_dir = Utf8ToWide(top + "/sub/");
    auto model = std::make_shared<DownloadOneModel>(row);
    if (c.finish && !c.foldersGo) {
      DownloadFlow::Run(model);
    } else {
      if (c.size > 0) {
        ASSERT_EQ(model->SetLayout(size, host.Crc(), 1), L"success");
      }
      ASSERT_TRUE(DownloadFlow::r1_CreatDownDir(model));
      if (c.foldersGo) std::filesystem::remove_all(top);
      if (c.finish) {
        ASSERT_TRUE(DownloadFlow::CreateEmptyFile(model));
        DownloadFlow::rf_SaveToDBAndUI(model);
      } else {
        ASSERT_TRUE(DownloadFlow::r3_3_1_TryOpenTDFile(model));
        // Two of the three parts written and recorded, as a download that the cut stops.
        for (int index : {1, 3}) {
          const DownloadPart& part = *model->parts->parts.at(static_cast<size_t>(index - 1));
          ASSERT_TRUE(model->file->WriteChunk(reinterpret_cast<const uint8_t*>(bytes.data()) + part.start, part.start,
                                              part.Length()));
          ASSERT_TRUE(model->file->RecordPart(part.index));
        }
        model->file->Close();
      }
    }
    Deliver();
    if (c.finish) {
      ASSERT_EQ(LastLine().find(row.share_fsid + L",downed,"), 0u) << WideToUtf8(LastLine());
      made.push_back({WideToUtf8(model->file->final_path), "", L""});
    } else {
      std::wstring bits;
      std::string token;
      SplitSavedMap(DBHelper::Instance().GetConfigData(model->file->progress_key), bits, token);
      ASSERT_EQ(bits, L"00101");
      made.push_back({WideToUtf8(model->file->temp_path), token, bits});
    }
  }
  std::vector<DownedItem> finished;
  DBHelper::Instance().GetDownedList(finished);
  ASSERT_EQ(finished.size(), 2u);

  CutAndRebuild();
  for (size_t i = 0; i < made.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.folder);
    const std::string file = After(made[i].file);
    if (!Exists(file)) {
      ADD_FAILURE() << made[i].file << " is gone; " << Listing();
      continue;
    }
    const std::string kept = testsupport::ReadFile(file);
    if (c.finish) {
      EXPECT_TRUE(kept == bytes.substr(0, static_cast<size_t>(c.size))) << kept.size() << " bytes";
      continue;
    }
    // The parts its map names are there, in the file that carries the map's token.
    ASSERT_EQ(static_cast<int64_t>(kept.size()), size + kClaimBytes);
    EXPECT_EQ(ReadClaimAt(file), made[i].token);
    EXPECT_TRUE(kept.compare(0, MiB, bytes, 0, MiB) == 0);
    EXPECT_TRUE(kept.compare(2 * MiB, MiB, bytes, 2 * MiB, MiB) == 0);
  }
}

// The download folder stood already, made by a plain mkdir (as a folder dialog's "new folder" makes
// one) in a folder whose name is durable: the download makes nothing above its file, and the cut
// after the finish keeps the folder and the file, one directly in it and an empty one below it.
TEST_P(PowerCut, AFolderMadeWithoutASyncOutlivesTheCutWithTheFileFinishedInIt) {
  FileHost host(server_, "/f.bin", MakeBlob(3 * MiB, 5));
  const std::string& bytes = host.Data();
  const int64_t size = static_cast<int64_t>(bytes.size());
  ServeListFor({&host}, size, host.Crc(), 1);
  const std::string media = disk_->Root() + "media";
  ASSERT_EQ(mkdir(media.c_str(), 0755), 0);
  ASSERT_TRUE(DefaultFileIo().SyncDir(disk_->Root()));
  struct Case {
    const char* folder;
    const wchar_t* path;
    int64_t size;
  } cases[] = {{"picked0", L"f.bin", size}, {"picked1", L"deep/e.bin", 0}};
  std::vector<std::string> finished;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string picked = media + "/" + c.folder;
    ASSERT_EQ(mkdir(picked.c_str(), 0755), 0);
    DowningItem row = Row(c.path, c.size, Utf8ToWide(std::string("910") + c.folder));
    row.down_dir = Utf8ToWide(picked + "/");
    const DownloadModelPtr model = RunFlow(row);
    ASSERT_EQ(LastLine().find(row.share_fsid + L",downed,"), 0u) << WideToUtf8(LastLine());
    finished.push_back(WideToUtf8(model->file->final_path));
  }

  CutAndRebuild();
  for (size_t i = 0; i < finished.size(); ++i) {
    SCOPED_TRACE(cases[i].folder);
    const std::string file = After(finished[i]);
    if (!Exists(file)) {
      ADD_FAILURE() << finished[i] << " is gone; " << Listing();
      continue;
    }
    EXPECT_TRUE(testsupport::ReadFile(file) == bytes.substr(0, static_cast<size_t>(cases[i].size)));
  }
}

// The program folder is on the disk, its data folder not yet: the first start makes it, opens the
// database there as the start does, and finishes a download.
TEST_P(PowerCut, AFirstStartKeepsItsDatabase) {
  const std::string prog = disk_->Root() + "prog/";
  ASSERT_EQ(mkdir(prog.c_str(), 0755), 0);
  // Installed long before: durable.
  ASSERT_TRUE(DefaultFileIo().SyncDir(disk_->Root()));
  WaitDb();
  DBHelper::Instance().Close();
  platform::SetProgramDirForTesting(prog);
  const std::wstring data = AppDataDir();
  ASSERT_EQ(WideToUtf8(data), prog + "data/");
  ASSERT_TRUE(DBHelper::Instance().Open(data + L"datav1.db"));
  FileHost host(server_, "/f.bin", MakeBlob(3 * MiB, 9));
  ServeListFor({&host}, static_cast<int64_t>(host.Data().size()), host.Crc(), 1);
  const DowningItem row = Row(L"f.bin", static_cast<int64_t>(host.Data().size()));
  RunFlow(row);
  ASSERT_EQ(LastLine().find(row.share_fsid + L",downed,"), 0u) << WideToUtf8(LastLine());
  std::vector<DownedItem> finished;
  DBHelper::Instance().GetDownedList(finished);
  ASSERT_EQ(finished.size(), 1u);

  disk_->Cut();
  DBHelper::Instance().Close();
  platform::SetProgramDirForTesting(dir_.dir());
  CutAndRebuild();
  const std::string db = After(prog) + "data/datav1.db";
  ASSERT_TRUE(Exists(db)) << Listing();
  ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(db)));
  DBHelper::Instance().GetDownedList(finished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(WideToUtf8(finished[0].down_file), Path("f.bin"));
}

INSTANTIATE_TEST_SUITE_P(Models, PowerCut,
                         ::testing::Values(PowerCutDisk::Model::kStrict, PowerCutDisk::Model::kLenient,
                                           PowerCutDisk::Model::kJournal),
                         [](const auto& info) { return std::string(testsupport::ModelName(info.param)); });

}  // namespace
