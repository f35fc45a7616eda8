// Which file a saved part map may take: only the one it was saved for, found again under the
// temporary name its download holds.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "Utils/Log.h"
#include "ariac/EngineFixture.h"

namespace {

using peers::FileHost;
using peers::MakeBlob;

constexpr int64_t MiB = 1 << 20;

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }
void Spit(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Starts of the part requests a host saw (the size probe asks for two bytes).
std::set<int64_t> PartStarts(const FileHost& host) {
  std::set<int64_t> starts;
  for (auto& hit : host.Hits())
    if (hit.last > 1) starts.insert(hit.first);
  return starts;
}

class FileCheck {
 public:
  explicit FileCheck(bool on) : old_(AppContext::Instance().verify_tovi_hash) {
    AppContext::Instance().verify_tovi_hash = on;
  }
  ~FileCheck() { AppContext::Instance().verify_tovi_hash = old_; }

 private:
  bool old_;
};

// A download paused with a part written, its folder then removed (its row deleted or not), and
// the same share file downloaded into another folder where a file of someone else's stands at
// the temporary name. The map's key names no folder, so the old map is found again.
TEST_F(EngineTest, AMapWhoseFileHasGoneNeverTakesAnotherFile) {
  struct Case {
    const char* name;
    bool rowDeleted;
    int64_t foreignSize;
    bool check;
  } cases[] = {
      {"deleted-same", true, 4 * MiB, false},      {"deleted-other", true, 5 * MiB + 3, false},
      {"deleted-check", true, 4 * MiB, true},      {"killed-same", false, 4 * MiB, false},
      {"killed-other", false, 5 * MiB + 3, false}, {"killed-check", false, 4 * MiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::wstring id = L"s-" + Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(4 * MiB, 21));
    ServeListFor({&host}, 4 * MiB, host.Crc(), 1);
    FileCheck check(c.check);

    auto paused = Partial(Row(Utf8ToWide(name + "/one/file1.bin"), 4 * MiB, id), host, host.Crc(), {1});
    const std::string key = paused->file->progress_key;
    ASSERT_EQ(SavedBits(key), L"001000");
    std::filesystem::remove_all(Path(name + "/one"));
    if (c.rowDeleted) {
      DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), Utf8ToWide(name + "/one/file1.bin"), id);
      WaitDb();
      EXPECT_EQ(DBHelper::Instance().GetConfigData(key), L"");  // the folder has gone, the map too
    }

    const std::string foreign = *MakeBlob(static_cast<size_t>(c.foreignSize), 22);
    Spit(Path(name + "/two/file1.bin.tovi"), foreign);
    RunFlow(Row(Utf8ToWide(name + "/two/file1.bin"), 4 * MiB, id));
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(Slurp(Path(name + "/two/file1.bin")) == host.Data());
    EXPECT_TRUE(Slurp(Path(name + "/two/file1.bin.tovi")) == foreign);
    EXPECT_EQ(PartStarts(host).size(), 4u);
  }
}

// A's file is deleted while A's map stays; B, another share, makes that name anew and writes a
// part of its own. A's resume must leave B's file and map alone and start afresh elsewhere.
TEST_F(EngineTest, AResumeNeverTakesTheFileAnotherDownloadMadeAtItsName) {
  FileHost a(server_, "/f/a", MakeBlob(3 * MiB, 31));
  FileHost b(server_, "/f/b", MakeBlob(3 * MiB, 32));
  Partial(Row(L"same.bin", 3 * MiB, L"A"), a, a.Crc(), {1});
  std::filesystem::remove(Path("same.bin.tovi"));
  auto other = Partial(Row(L"same.bin", 3 * MiB, L"B"), b, b.Crc(), {2});
  ASSERT_EQ(other->file->temp_path, Utf8ToWide(Path("same.bin.tovi")));
  const std::string bFile = Slurp(Path("same.bin.tovi"));

  ServeListFor({&a}, 3 * MiB, a.Crc(), 1);
  RunFlow(Row(L"same.bin", 3 * MiB, L"A"));
  EXPECT_EQ(LastLine(), L"A,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(Slurp(Path("same.bin")) == a.Data());
  EXPECT_EQ(PartStarts(a), (std::set<int64_t>{0, MiB, 2 * MiB}));
  EXPECT_TRUE(Slurp(Path("same.bin.tovi")) == bFile);
  EXPECT_EQ(SavedBits(other->file->progress_key), L"00010");

  // B resumes its own file with the part it has.
  ServeListFor({&b}, 3 * MiB, b.Crc(), 1);
  RunFlow(Row(L"same.bin", 3 * MiB, L"B"));
  EXPECT_EQ(LastLine(), L"B,downed,已完成,0,0,00:00:00");
  EXPECT_EQ(PartStarts(b), (std::set<int64_t>{0, 2 * MiB}));
  EXPECT_TRUE(Slurp(Path("same_c1.bin")) == b.Data());
  EXPECT_FALSE(Exists(Path("same.bin.tovi")));
}

// B was pushed to the second name by A's file at the first. Once A has finished, B goes on in
// its own file rather than starting over at the name A gave up.
TEST_F(EngineTest, ADownloadPushedToAnotherNameResumesThere) {
  LogInit(dir_.dataDir());
  FileHost a(server_, "/f/ca", MakeBlob(2 * MiB, 41));
  FileHost b(server_, "/f/cb", MakeBlob(3 * MiB, 42));
  Partial(Row(L"x.bin", 2 * MiB, L"A"), a, a.Crc(), {});
  auto pushed = Partial(Row(L"x.bin", 3 * MiB, L"B"), b, b.Crc(), {1});
  ASSERT_EQ(pushed->file->temp_path, Utf8ToWide(Path("x_c1.bin.tovi")));

  ServeListFor({&a}, 2 * MiB, a.Crc(), 1);
  RunFlow(Row(L"x.bin", 2 * MiB, L"A"));
  ASSERT_EQ(LastLine(), L"A,downed,已完成,0,0,00:00:00");
  ServeListFor({&b}, 3 * MiB, b.Crc(), 1);
  RunFlow(Row(L"x.bin", 3 * MiB, L"B"));
  EXPECT_EQ(LastLine(), L"B,downed,已完成,0,0,00:00:00");
  EXPECT_EQ(PartStarts(b), (std::set<int64_t>{MiB, 2 * MiB}));
  EXPECT_TRUE(Slurp(Path("x_c1.bin")) == b.Data());
  EXPECT_TRUE(Slurp(Path("x.bin")) == a.Data());
  EXPECT_FALSE(Exists(Path("x.bin.tovi")));
  EXPECT_FALSE(Exists(Path("x_c1.bin.tovi")));
  EXPECT_EQ(DBHelper::Instance().GetConfigData(pushed->file->progress_key), L"");

  // Why B was pushed is in the log, with the system's reason.
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_NE(logs.find("opentd error =" + Path("x.bin.tovi") + " " + std::strerror(EEXIST)), std::string::npos);
}

// A finished copy of the same name and size counts only while nothing says it is another file.
TEST_F(EngineTest, AFinishedCopyOfTheRightSizeCountsWhenItsChecksumAgrees) {
  FileHost host(server_, "/f/dup", MakeBlob(5000));
  ServeListFor({&host}, 5000, host.Crc(), 1);
  struct Case {
    const char* name;
    bool check;
    bool sameBytes;
    bool fetched;
  } cases[] = {
      {"off", false, false, false},  // the name and the size decide
      {"on-other", true, false, true},
      {"on-same", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCheck check(c.check);
    const std::string name = std::string("dup-") + c.name;
    const std::string copy = c.sameBytes ? host.Data() : std::string(5000, 'd');
    Spit(Path(name + ".bin"), copy);
    host.ClearHits();
    RunFlow(Row(Utf8ToWide(name + ".bin"), 5000, Utf8ToWide(name)));
    EXPECT_EQ(LastLine(), Utf8ToWide(name) + L",downed,已完成,0,0,00:00:00");
    EXPECT_EQ(!host.Hits().empty(), c.fetched);
    EXPECT_TRUE(Slurp(Path(name + ".bin")) == copy);
    EXPECT_EQ(Exists(Path(name + "_c1.bin")), c.fetched);
    if (c.fetched) {
      EXPECT_TRUE(Slurp(Path(name + "_c1.bin")) == host.Data());
    }
  }
}

}  // namespace
