// Which file a saved part map may take: only the one it was saved for, found again under the
// temporary name its download holds.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "Utils/Log.h"
#include "ariac/DownloadManager.h"
#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"

namespace {

using peers::FileHost;
using peers::MakeBlob;

constexpr int64_t MiB = 1 << 20;

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }
void Spit(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The file the finished list holds for download `id`.
std::wstring FinishedFile(const std::wstring& id) {
  std::vector<DownedItem> downed;
  DBHelper::Instance().GetDownedList(downed);
  for (const DownedItem& d : downed)
    if (d.down_id.rfind(id + L"_", 0) == 0) return d.down_file;
  return L"(none)";
}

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
      // The folder has gone, as when the stick it is on is out: the map stays.
      EXPECT_EQ(SavedBits(key), L"001000");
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

  // A taken name is the usual way to the next one, not an error of the log's.
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_EQ(logs.find("opentd error"), std::string::npos) << logs;
}

// Makes a folder read-only for this process, as on a write-protected card or a share mounted
// read-only: by its modes for a user, by a read-only bind mount for root (whom modes do not stop).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string dir) : dir_(std::move(dir)) {
    if (geteuid() != 0) {
      ok_ = chmod(dir_.c_str(), 0555) == 0;
    } else {
      ok_ = mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
      mounted_ = ok_;
      ok_ = ok_ && mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (geteuid() != 0) chmod(dir_.c_str(), 0755);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
  bool mounted_ = false;
};

// A folder that takes no new file fails the download with the system's reason in the log, and
// leaves no map behind for the files it could not make.
TEST_F(EngineTest, AFolderThatTakesNoNewFileSaysWhyInTheLog) {
  LogInit(dir_.dataDir());
  FileHost host(server_, "/f/ro", MakeBlob(2 * MiB));
  ServeListFor({&host}, 2 * MiB, host.Crc(), 1);
  std::filesystem::create_directories(Path("ro"));
  {
    ReadOnlyFolder readOnly(Path("ro"));
    ASSERT_TRUE(readOnly.ok()) << "cannot make a folder read-only here";
    RunFlow(Row(L"ro/x.bin", 2 * MiB, L"ro"));
  }
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_EQ(LastLine(), L"ro,error,创建临时文件失败,0,0,00:00:00");
  const std::string reason = std::strerror(geteuid() == 0 ? EROFS : EACCES);
  // It names the file that could not be made: the scratch file, which gets the name only later.
  EXPECT_TRUE(std::regex_search(logs, std::regex("opentd error =" + Path("ro/") + "\\.T[a-p]{32}\\.tovi " + reason)))
      << logs;
  EXPECT_NE(logs.find("创建临时文件失败 " + reason), std::string::npos) << logs;
  EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(L"ro")).empty());
}

// A finished copy of the same name and size counts only while nothing says it is another file.
// It is looked for under every name a download may end with, and read only.
TEST_F(EngineTest, AFinishedCopyOfTheRightSizeCountsWhenItsChecksumAgrees) {
  FileHost host(server_, "/f/dup", MakeBlob(5000));
  ServeListFor({&host}, 5000, host.Crc(), 1);
  struct Case {
    const char* name;
    bool check;
    bool sameBytes;
    int at;  // the final name the copy has; those before it hold files of other sizes
    bool readOnly;
    bool fetched;
  } cases[] = {
      {"off", false, false, 0, false, false},  // the name and the size decide
      {"on-other", true, false, 0, false, true},
      {"on-same", true, true, 0, false, false},
      {"on-same-c10", true, true, 10, false, false},
      {"off-c14", false, false, 14, false, false},
      {"on-same-read-only", true, true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCheck check(c.check);
    const std::string folder = std::string("dup-") + c.name + "/";
    const std::string copy = c.sameBytes ? host.Data() : std::string(5000, 'd');
    for (int i = 0; i < c.at; ++i) Spit(WideToUtf8(FinalName(Utf8ToWide(Path(folder + "f.bin")), i)), "other");
    const std::string copyPath = WideToUtf8(FinalName(Utf8ToWide(Path(folder + "f.bin")), c.at));
    Spit(copyPath, copy);
    std::optional<ReadOnlyFolder> readOnly;
    if (c.readOnly) {
      readOnly.emplace(Path(folder));
      if (!readOnly->ok()) {
        ADD_FAILURE() << "cannot make a folder read-only here";
        continue;
      }
    }
    host.ClearHits();
    RunFlow(Row(Utf8ToWide(folder + "f.bin"), 5000, Utf8ToWide(c.name)));
    EXPECT_EQ(LastLine(), Utf8ToWide(c.name) + L",downed,已完成,0,0,00:00:00");
    EXPECT_EQ(!host.Hits().empty(), c.fetched);
    EXPECT_TRUE(Slurp(copyPath) == copy);
    EXPECT_EQ(WideToUtf8(FinishedFile(Utf8ToWide(c.name))), c.fetched ? Path(folder + "f_c1.bin") : copyPath);
    if (c.fetched) {
      EXPECT_TRUE(Slurp(Path(folder + "f_c1.bin")) == host.Data());
    }
  }
}

// A stop while a big finished copy is being checked ends the download there: no temporary file
// is made for it.
TEST_F(EngineTest, AStopWhileACopyIsCheckedEndsTheDownloadBeforeItsFileIsMade) {
  const int64_t size = int64_t{48} << 30;  // a hole: read as fast as the kernel hands out zeros
  FileHost host(server_, "/f/check", MakeBlob(1000));
  ServeListFor({&host}, size, 12345, 20);
  Spit(Path("check/big.iso"), "");
  std::filesystem::resize_file(Path("check/big.iso"), static_cast<uintmax_t>(size));
  auto model = std::make_shared<DownloadOneModel>(Row(L"check/big.iso", size, L"big"));
  std::thread flow([model] { DownloadFlow::Run(model); });
  const auto until = std::chrono::steady_clock::now() + kSlowWait;
  while (!HasLine(L"big,downing,检查是否重复下载,0,0,00:00:00") && std::chrono::steady_clock::now() < until)
    ui_.PumpFor(std::chrono::milliseconds(5));
  model->Stop();
  flow.join();
  Deliver();
  EXPECT_EQ(LastLine(), L"big,stop,已暂停,0,0,00:00:00");
  EXPECT_FALSE(HasLine(L"big,downing,预分配硬盘空间中,0,0,00:00:00"));
  EXPECT_EQ(FilesIn(Path("check")), (std::set<std::string>{"big.iso"}));
  EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(L"big")).empty());
}

// The program ended after the finished file got its name and before its token was cut off: the
// next start cuts it and lists it, fetching nothing; a second name the rename left goes too.
TEST_F(EngineTest, AFinishedFileWhoseTokenWasNotCutOffIsTakenAtTheNextStart) {
  int n = 0;
  for (const enginetest::DiskKind& kind : enginetest::kRemovableDisks) {
    SCOPED_TRACE(kind.name);
    const std::string name = "uncut" + std::to_string(n++);
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(3 * MiB, 55));
    ServeListFor({&host}, 3 * MiB, host.Crc(), 1);
    const DowningItem row = Row(Utf8ToWide(name + "/f.bin"), 3 * MiB, id);
    {
      enginetest::CutFails<enginetest::RemovableDisk> disk(kind);
      RunFlow(row);
    }
    ASSERT_EQ(LastLine(), id + L",error,保存文件失败,0,0,00:00:00");
    ASSERT_EQ(std::filesystem::file_size(Path(name + "/f.bin")), static_cast<uintmax_t>(3 * MiB + kClaimBytes));
    if (kind.links && !kind.renameFlags) {
      // Renamed by a second name, and ended before the first went.
      ASSERT_EQ(link(Path(name + "/f.bin").c_str(), Path(name + "/f.bin.tovi").c_str()), 0);
    }

    enginetest::RemovableDisk disk(kind);
    disk.Remount();
    host.ClearHits();
    RunFlow(row);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(PartStarts(host).empty());
    EXPECT_TRUE(Slurp(Path(name + "/f.bin")) == host.Data());
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"f.bin"}));
    EXPECT_EQ(FinishedFile(id), Utf8ToWide(Path(name + "/f.bin")));
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
  }
}

// What the user does with a paused download's temporary file: a copy or a move of it to the final
// name carries the download's token too, but is the user's file, also when it holds every part.
// The download then resumes its own file, or starts over where the user moved it away, and ends
// under the next final name.
TEST_F(EngineTest, ACopyOfAPausedTemporaryFileAtTheFinalNameIsTheUsers) {
  struct Case {
    const char* name;
    bool move;
    bool complete;  // every part was written before the pause
    bool check;
  } cases[] = {
      {"copy-off", false, false, false},        {"copy-on", false, false, true},
      {"move-off", true, false, false},         {"move-on", true, false, true},
      {"complete-copy-on", false, true, true},  {"complete-copy-off", false, true, false},
      {"complete-move-off", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCheck check(c.check);
    const std::string name = c.name;
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(4 * MiB, 71));
    ServeListFor({&host}, 4 * MiB, host.Crc(), 1);
    const DowningItem row = Row(Utf8ToWide(name + "/tok.bin"), 4 * MiB, id);
    const std::string temp =
        WideToUtf8(Partial(row, host, host.Crc(),
                           c.complete ? std::initializer_list<int>{1, 2, 3, 4} : std::initializer_list<int>{1, 3})
                       ->file->temp_path);
    const std::string copy = Path(name + "/tok.bin");
    if (c.move) {
      std::filesystem::rename(temp, copy);
    } else {
      std::filesystem::copy_file(temp, copy);
    }
    const std::string users = Slurp(copy);
    host.ClearHits();
    RunFlow(row);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
    EXPECT_TRUE(Slurp(copy) == users);
    EXPECT_TRUE(Slurp(Path(name + "/tok_c1.bin")) == host.Data());
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"tok.bin", "tok_c1.bin"}));
    EXPECT_EQ(FinishedFile(id), Utf8ToWide(Path(name + "/tok_c1.bin")));
    const std::set<int64_t> fetched = c.move       ? std::set<int64_t>{0, MiB, 2 * MiB, 3 * MiB}
                                      : c.complete ? std::set<int64_t>{}
                                                   : std::set<int64_t>{MiB, 3 * MiB};
    EXPECT_EQ(PartStarts(host), fetched);
  }
}

// Deleting the row of a paused download deletes its temporary file, never the user's copy of it
// at the final name.
TEST_F(EngineTest, DeletingARowLeavesTheUsersCopyOfItsTemporaryFile) {
  FileHost host(server_, "/f/del", MakeBlob(4 * MiB, 72));
  const DowningItem row = Row(L"del/tok.bin", 4 * MiB, L"del");
  const std::string temp = WideToUtf8(Partial(row, host, host.Crc(), {2})->file->temp_path);
  std::filesystem::copy_file(temp, Path("del/tok.bin"));
  const std::string users = Slurp(Path("del/tok.bin"));
  DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), row.path, row.share_fsid);
  WaitDb();
  ASSERT_TRUE(Exists(Path("del/tok.bin")));
  EXPECT_EQ(FilesIn(Path("del")), (std::set<std::string>{"tok.bin"}));
  EXPECT_TRUE(Slurp(Path("del/tok.bin")) == users);
  EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(L"del")).empty());
}

// The program ended after the finished file got its name and before its token was cut off, and
// the download list fails at the next start (the share deleted, the link server down): the
// finished file is recognised without the list, and deleting the row keeps it, cut.
TEST_F(EngineTest, AnUncutFinishedFileNeedsNoDownloadList) {
  for (const bool deleteRow : {false, true}) {
    SCOPED_TRACE(deleteRow ? "row deleted" : "started again");
    const std::string name = deleteRow ? "uncut-deleted" : "uncut-again";
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(3 * MiB, 73));
    ServeListFor({&host}, 3 * MiB, host.Crc(), 1);
    const DowningItem row = Row(Utf8ToWide(name + "/f.bin"), 3 * MiB, id);
    {
      enginetest::CutFails<FileIo> disk;
      enginetest::Installed installed(disk);
      RunFlow(row);
    }
    ASSERT_EQ(LastLine(), id + L",error,保存文件失败,0,0,00:00:00");
    ASSERT_EQ(std::filesystem::file_size(Path(name + "/f.bin")), static_cast<uintmax_t>(3 * MiB + kClaimBytes));

    server_.Route("GET", "/api/getdownfilelist",
                  [](const peers::Request&) { return peers::Response::Text(500, "down"); });
    host.ClearHits();
    if (deleteRow) {
      DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), row.path, row.share_fsid);
      WaitDb();
    } else {
      RunFlow(row);
      EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
      EXPECT_EQ(FinishedFile(id), Utf8ToWide(Path(name + "/f.bin")));
    }
    EXPECT_TRUE(host.Hits().empty());
    EXPECT_TRUE(Slurp(Path(name + "/f.bin")) == host.Data());
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"f.bin"}));
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
  }
}

// Only a name another file has taken sends a download to its next temporary name. Any other
// failure to make the file ends the download at once: at most the one file its map names is left,
// and the next start resumes it; no second full-size file is ever made.
TEST_F(EngineTest, AFileThatCannotBeMadeEndsTheDownloadInsteadOfTryingTheNextName) {
  // The folder's sync after the new file took its name fails, every time or once.
  struct FolderSyncFails : FileIo {
    FolderSyncFails(int times, std::string dir) : left(times), folder(std::move(dir)) {}
    bool SyncDir(const std::string& dir) override {
      if (left != 0 && dir == folder) {
        if (left > 0) --left;
        errno = EIO;
        return false;
      }
      return FileIo::SyncDir(dir);
    }
    int left;  // -1: always
    std::string folder;
  };
  for (const int times : {-1, 1}) {
    SCOPED_TRACE(times < 0 ? "always" : "once");
    const std::string name = times < 0 ? "sync-always" : "sync-once";
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(4 * MiB, 74));
    ServeListFor({&host}, 4 * MiB, host.Crc(), 1);
    const DowningItem row = Row(Utf8ToWide(name + "/tok.bin"), 4 * MiB, id);
    // There already: its first sync is the new file's.
    std::filesystem::create_directories(Path(name));
    {
      FolderSyncFails disk(times, Path(name));
      enginetest::Installed installed(disk);
      RunFlow(row);
    }
    EXPECT_EQ(LastLine(), id + L",error,创建临时文件失败,0,0,00:00:00");
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"tok.bin.tovi"}));
    EXPECT_EQ(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).size(), 1u);
    RunFlow(row);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(Slurp(Path(name + "/tok.bin")) == host.Data());
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"tok.bin"}));
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
  }

  // Reserving its room fails: tried once, and nothing is left.
  struct ReservationFails : FileIo {
    explicit ReservationFails(int e) : err(e) {}
    bool Allocate(int, int64_t offset, int64_t) override {
      reservations += offset == 0;
      errno = err;
      return false;
    }
    int err;
    int reservations = 0;
  };
  struct Case {
    int err;
    std::wstring text;
  } cases[] = {{EPERM, L"硬盘剩余空间不足"},
               {EIO, L"创建临时文件失败"},
               {EFBIG, L"硬盘剩余空间不足"},
               {ENOSPC, L"硬盘剩余空间不足"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string name = "reserve" + std::to_string(c.err);
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(4 * MiB, 75));
    ServeListFor({&host}, 4 * MiB, host.Crc(), 1);
    ReservationFails disk(c.err);
    enginetest::Installed installed(disk);
    RunFlow(Row(Utf8ToWide(name + "/tok.bin"), 4 * MiB, id));
    EXPECT_EQ(LastLine(), id + L",error," + c.text + L",0,0,00:00:00");
    EXPECT_EQ(disk.reservations, 1);
    EXPECT_TRUE(FilesIn(Path(name)).empty());
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
  }
}

// The program ended after the token was cut off and before the map's deletion was made: the next
// start finds the finished file and deletes the map, which names no file any more.
TEST_F(EngineTest, AMapLeftByAKillAfterTheCutGoesWhenTheFileIsFoundFinished) {
  // Every save lands; the deletion of the map comes too late.
  struct DeletionsLost : FileIo {
    bool SaveMap(const std::string& key, const std::wstring& text) override {
      last[key] = text;
      return FileIo::SaveMap(key, text);
    }
    void Kill() {
      for (auto& [key, text] : last) FileIo::SaveMap(key, text);
    }
    std::map<std::string, std::wstring> last;
  };
  FileHost host(server_, "/f/lost", MakeBlob(3 * MiB, 76));
  ServeListFor({&host}, 3 * MiB, host.Crc(), 1);
  const DowningItem row = Row(L"lost/f.bin", 3 * MiB, L"lost");
  {
    DeletionsLost disk;
    {
      enginetest::Installed installed(disk);
      RunFlow(row);
    }
    disk.Kill();
  }
  ASSERT_EQ(LastLine(), L"lost,downed,已完成,0,0,00:00:00");
  ASSERT_EQ(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(L"lost")).size(), 1u);
  host.ClearHits();
  RunFlow(row);
  EXPECT_EQ(LastLine(), L"lost,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(PartStarts(host).empty());
  EXPECT_EQ(FilesIn(Path("lost")), (std::set<std::string>{"f.bin"}));
  EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(L"lost")).empty());
}

// Where a file system has neither rename flags nor second names, the name is looked at before a
// plain rename: only a look that says nothing is there lets the rename go on.
TEST_F(EngineTest, ARenameWithoutFlagsOrLinksReplacesNothingWhenTheLookFails) {
  struct LookFails : FileIo {
    bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
      if (flags != 0) {
        errno = EINVAL;
        return false;
      }
      return FileIo::Rename(from, to, flags);
    }
    bool Link(const std::string&, const std::string&) override {
      errno = EPERM;
      return false;
    }
    bool StatPath(const std::string&, Stat&) override {
      errno = err;
      return false;
    }
    int err = 0;
  } disk;
  struct Case {
    int look;
    bool renamed;
  } cases[] = {{ENOENT, true}, {EIO, false}, {EACCES, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.look);
    const std::string from = Path("from" + std::to_string(c.look));
    const std::string to = Path("to" + std::to_string(c.look));
    Spit(from, "new");
    if (!c.renamed) Spit(to, "there");
    disk.err = c.look;
    EXPECT_EQ(RenameNoReplace(disk, from, to), c.renamed);
    if (c.renamed) continue;
    EXPECT_EQ(errno, c.look);
    EXPECT_EQ(Slurp(to), "there");
    EXPECT_EQ(Slurp(from), "new");
  }
}

// A temporary file the build before tokens made and claimed before it had its length (empty, or
// cut short) is the download's own: it is made again at its own name, not left behind.
TEST_F(EngineTest, AShortFileTheBuildBeforeTokensClaimedIsMadeAgainAtItsName) {
  auto model = std::make_shared<DownloadOneModel>(Row(L"early/f.bin", 2 * MiB, L"early"));
  ASSERT_EQ(model->SetLayout(2 * MiB, 0, 1), L"success");
  ASSERT_TRUE(DownloadFlow::r1_CreatDownDir(model));
  DownloadFile& file = *model->file;
  file.BuildTempName(0);
  const std::string temp = WideToUtf8(file.temp_path);
  Spit(temp, "");
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string identity = EarlierIdentity(fd);
  close(fd);
  if (identity.empty()) GTEST_SKIP() << "this file system tells files apart by no number the build before kept";
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData(file.progress_key, L"0000@" + Utf8ToWide(identity)));
  ASSERT_TRUE(DownloadFlow::r3_3_1_TryOpenTDFile(model));
  EXPECT_EQ(WideToUtf8(file.temp_path), temp);
  file.Close();
  EXPECT_EQ(std::filesystem::file_size(temp), static_cast<uintmax_t>(2 * MiB + kClaimBytes));
  EXPECT_EQ(FilesIn(Path("early")), (std::set<std::string>{"f.bin.tovi"}));
}

// Every failure to make or keep the file names its cause in the log.
TEST_F(EngineTest, AFileThatCannotBeMadeOrSavedSaysWhyInTheLog) {
  LogInit(dir_.dataDir());
  struct MapsRefused : FileIo {
    bool SaveMap(const std::string& key, const std::wstring& text) override {
      return !refuseSaves && FileIo::SaveMap(key, text);
    }
    bool DeleteMap(const std::string& key) override { return !refuseDeletions && FileIo::DeleteMap(key); }
    bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
      if (!refuseFinalRenames || to.ends_with(".tovi")) return FileIo::Rename(from, to, flags);
      ++finalRenames;
      errno = EIO;
      return false;
    }
    bool refuseSaves = false;
    bool refuseDeletions = false;
    bool refuseFinalRenames = false;
    int finalRenames = 0;
  } disk;
  std::optional<enginetest::Installed> installed(disk);
  FileHost host(server_, "/f/why", MakeBlob(2 * MiB, 77));
  ServeListFor({&host}, 2 * MiB, host.Crc(), 1);

  // A stale map (its file has gone) that cannot be deleted.
  const DowningItem stale = Row(L"why/stale.bin", 2 * MiB, L"stale");
  std::filesystem::remove(WideToUtf8(Partial(stale, host, host.Crc(), {1})->file->temp_path));
  disk.refuseDeletions = true;
  RunFlow(stale);
  EXPECT_EQ(LastLine(), L"stale,error,创建临时文件失败,0,0,00:00:00");
  disk.refuseDeletions = false;
  // A claim that cannot be saved.
  disk.refuseSaves = true;
  RunFlow(Row(L"why/claim.bin", 2 * MiB, L"claim"));
  EXPECT_EQ(LastLine(), L"claim,error,创建临时文件失败,0,0,00:00:00");
  disk.refuseSaves = false;
  // Every final name taken.
  Spit(Path("why/full.bin"), "0");
  for (int i = 1; i <= kLastFinalName; ++i) Spit(Path("why/full_c" + std::to_string(i) + ".bin"), "0");
  RunFlow(Row(L"why/full.bin", 2 * MiB, L"full"));
  EXPECT_EQ(LastLine(), L"full,error,保存文件失败,0,0,00:00:00");
  // A rename that fails otherwise than for a taken name ends the finish at once: the next name
  // would fail the same way, each after a commit. The next start finishes the recorded file.
  disk.refuseFinalRenames = true;
  RunFlow(Row(L"why/io.bin", 2 * MiB, L"io"));
  EXPECT_EQ(LastLine(), L"io,error,保存文件失败,0,0,00:00:00");
  EXPECT_EQ(disk.finalRenames, 1);
  disk.refuseFinalRenames = false;
  host.ClearHits();
  RunFlow(Row(L"why/io.bin", 2 * MiB, L"io"));
  EXPECT_EQ(LastLine(), L"io,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(host.Hits().empty());
  EXPECT_TRUE(Slurp(Path("why/io.bin")) == host.Data());
  installed.reset();
  // The temporary name no longer holds the download's file.
  auto moved = Partial(Row(L"why/moved.bin", 2 * MiB, L"moved"), host, host.Crc(), {1, 2});
  ASSERT_EQ(moved->file->TryOpen(), DownloadFile::kOpened);
  std::filesystem::rename(WideToUtf8(moved->file->temp_path), Path("why/elsewhere"));
  EXPECT_FALSE(DownloadFlow::r4_SaveToFinalFile(moved));

  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  for (const std::string& line :
       {"opentd error =" + Path("why/stale.bin.tovi") + " the part map cannot be deleted",
        "opentd error =" + Path("why/claim.bin.tovi") + " the part map cannot be saved",
        "保存文件失败 " + Path("why/full.bin.tovi") + " every final name is taken",
        "rename to " + Path("why/io.bin") + " failed " + std::strerror(EIO),
        "保存文件失败 " + Path("why/io.bin.tovi") + " " + std::strerror(EIO),
        "保存文件失败 " + Path("why/moved.bin.tovi") + " the temporary name no longer holds the download's file"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
  EXPECT_EQ(logs.find("Success"), std::string::npos) << logs;
}

// The folders a download makes are durable before anything names a file in them, and so is the
// download folder's own name where it stood already: one that cannot be made, or whose name its
// parent cannot make durable, ends the step that makes it with that step's message and the cause
// in the log, before a claim is saved or the row moves.
TEST_F(EngineTest, AFolderWhoseNameCannotBeMadeDurableEndsTheStepThatMakesIt) {
  LogInit(dir_.dataDir());
  struct FoldersRefused : FileIo {
    bool MakeDir(const std::string& dir, std::vector<std::string>& made) override {
      if (!refuseMaking) return FileIo::MakeDir(dir, made);
      made.clear();
      errno = EACCES;
      return false;
    }
    bool SyncDir(const std::string& dir) override {
      if (dir != refuseSync) return FileIo::SyncDir(dir);
      errno = EIO;
      return false;
    }
    bool refuseMaking = false;
    std::string refuseSync;
  } disk;
  FileHost host(server_, "/f/folders", MakeBlob(2 * MiB, 78));
  ServeListFor({&host}, 2 * MiB, host.Crc(), 1);
  struct Case {
    const char* name;
    int64_t size;
    // The folders go after the first step, and the step that makes the file makes them again.
    bool foldersGo;
    bool refuseMaking;
    std::wstring text;
    int err;
    // The download folder stands already, made without a sync of its name.
    bool stands = false;
  } cases[] = {
      {"making", 2 * MiB, false, true, L"创建文件夹失败", EACCES},
      {"syncing", 2 * MiB, false, false, L"创建文件夹失败", EIO},
      {"standing", 2 * MiB, false, false, L"创建文件夹失败", EIO, true},
      {"empty", 0, true, false, L"创建文件失败0", EIO},
      {"temporary", 2 * MiB, true, false, L"创建临时文件失败", EIO},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = Path(c.name);
    const std::wstring id = Utf8ToWide(c.name);
    DowningItem row = Row(L"f.bin", c.size, id);
    row.down_dir = Utf8ToWide(top + "/sub/");
    // The name of sub/ in the folder above it.
    disk.refuseSync = top;
    disk.refuseMaking = c.refuseMaking;
    if (c.stands) std::filesystem::create_directories(top + "/sub");
    auto model = std::make_shared<DownloadOneModel>(row);
    if (!c.foldersGo) {
      model->file->io = &disk;
      DownloadFlow::Run(model);
    } else {
      if (c.size > 0) {
        ASSERT_EQ(model->SetLayout(c.size, host.Crc(), 1), L"success");
      }
      ASSERT_TRUE(DownloadFlow::r1_CreatDownDir(model));
      std::filesystem::remove_all(top);
      model->file->io = &disk;
      EXPECT_FALSE(c.size > 0 ? DownloadFlow::r3_3_1_TryOpenTDFile(model) : DownloadFlow::CreateEmptyFile(model));
    }
    Deliver();
    EXPECT_EQ(LastLine(), id + L",error," + c.text + L",0,0,00:00:00");
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
    EXPECT_TRUE(!Exists(top) || FilesIn(top).empty());
    lines.push_back((c.refuseMaking ? top + "/sub/" : top) + " " + std::strerror(c.err));
  }
  EXPECT_EQ(EventCount(EventUIType::DownloadFinished), 0);
  EXPECT_TRUE(host.Hits().empty());

  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  for (const std::string& line : lines) EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
}

// A download folder in a folder this user may pass through but not read (a home folder of mode
// 0711): its name cannot be synced by this user, and the download goes on without that sync.
TEST_F(EngineTest, ADownloadFolderInAnUnreadableFolderStillTakesItsDownload) {
  struct ParentUnreadable : FileIo {
    bool SyncDir(const std::string& dir) override {
      if (dir != refused) return FileIo::SyncDir(dir);
      errno = EACCES;
      return false;
    }
    std::string refused;
  } disk;
  disk.refused = Path("home");
  std::filesystem::create_directories(Path("home/dl"));
  FileHost host(server_, "/f/unreadable", MakeBlob(MiB, 79));
  ServeListFor({&host}, MiB, host.Crc(), 1);
  DowningItem row = Row(L"f.bin", MiB, L"unreadable");
  row.down_dir = Utf8ToWide(Path("home/dl/"));
  auto model = std::make_shared<DownloadOneModel>(row);
  model->file->io = &disk;
  DownloadFlow::Run(model);
  Deliver();
  EXPECT_EQ(LastLine(), L"unreadable,downed,已完成,0,0,00:00:00");
  EXPECT_EQ(std::filesystem::file_size(Path("home/dl/f.bin")), static_cast<uintmax_t>(MiB));
}

// A row's deletion removes the folders it leaves empty. Another row of the same share folder whose
// step that makes its file has just made that folder finds it gone at the file's open: the folder
// is made again, durably, and the file then made in it.
TEST_F(EngineTest, AFolderADeletionRemovedBeforeTheFileIsMadeAgain) {
  // The other row's deletion runs right after the folder was made for the file (the first step
  // made it once before).
  struct DeletionBetween : FileIo {
    bool MakeDir(const std::string& dir, std::vector<std::string>& made) override {
      if (!FileIo::MakeDir(dir, made)) return false;
      if (++calls == 2) {
        DownloadFlow::DeleteRowFiles(plain, deletion);
        removed = !std::filesystem::exists(dir);
      }
      return true;
    }
    FileIo plain;
    DownloadFlow::RowDeletion deletion;
    int calls = 0;
    bool removed = false;
  };
  FileHost host(server_, "/f/race", MakeBlob(2 * MiB, 79));
  ServeListFor({&host}, 2 * MiB, host.Crc(), 1);
  struct Case {
    const char* name;
    int64_t size;
  } cases[] = {{"temporary", 2 * MiB}, {"empty", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring top = Utf8ToWide(std::string("race-") + c.name);
    const std::wstring id = Utf8ToWide(c.name);
    DeletionBetween disk;
    disk.deletion = {"", id + L"-gone", Utf8ToWide(downDir_), top + L"/sub/gone.bin", {}};
    {
      enginetest::Installed installed(disk);
      RunFlow(Row(top + L"/sub/f.bin", c.size, id));
    }
    EXPECT_TRUE(disk.removed);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    const std::string file = Path(WideToUtf8(top) + "/sub/f.bin");
    if (!Exists(file)) {
      ADD_FAILURE() << file << " was not made";
      continue;
    }
    EXPECT_TRUE(Slurp(file) == host.Data().substr(0, static_cast<size_t>(c.size)));
  }
}

// A disk that cannot reserve room without writing it (FAT and exFAT): a reservation takes as long
// as writing the file would. This one grows the file slowly, a step at a time, and reports no
// size (as FUSE drivers without statfs do), so that no free-room check stops it first.
class SlowReservation : public FileIo {
 public:
  bool Allocate(int, int64_t, int64_t) override {
    errno = EOPNOTSUPP;
    return false;
  }
  int64_t FreeBytes(int) override { return -1; }
  bool Truncate(int fd, int64_t length) override {
    struct stat st {};
    if (fstat(fd, &st) == 0 && length > st.st_size) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        std::lock_guard<std::mutex> hold(lock);
        if (sizes.empty()) first = length - st.st_size;
        sizes.push_back(length - st.st_size);
      }
      ++steps;
    }
    return FileIo::Truncate(fd, length);
  }
  std::atomic<int> steps{0};
  std::mutex lock;
  std::vector<int64_t> sizes;  // of the steps, in order
  int64_t first = 0;
};

// A pause and the exit during a long reservation take effect at its next step: the download ends
// "stopped" and leaves nothing of the file it was making, nor its map.
TEST_F(EngineTest, APauseOrTheExitEndsAReservationInProgress) {
  const int64_t size = int64_t{800} << 30;  // a reservation of minutes at 64 MiB a step
  FileHost host(server_, "/f/slow", MakeBlob(1000));
  ServeListFor({&host}, size, 12345, 20);  // a checksum: the list's size is not probed
  for (const bool exit : {false, true}) {
    SCOPED_TRACE(exit ? "exit" : "pause");
    const std::wstring id = exit ? L"slow-exit" : L"slow-pause";
    SlowReservation disk;
    std::optional<enginetest::Installed> installed(disk);
    const DowningItem row = Row(id + L"/big.iso", size, id);
    DownloadManager manager;
    ASSERT_TRUE(manager.Start(row));
    const auto until = std::chrono::steady_clock::now() + kSlowWait;
    while (disk.steps < 2 && std::chrono::steady_clock::now() < until) ui_.PumpFor(std::chrono::milliseconds(5));
    ASSERT_GE(disk.steps, 2);
    EXPECT_TRUE(HasLine(id + L",downing,预分配硬盘空间中,0,0,00:00:00"));
    StopRunning(manager, id, exit);
    installed.reset();
    Deliver();
    EXPECT_EQ(LastLine(), id + L",stop,已暂停,0,0,00:00:00");
    EXPECT_LT(disk.steps, static_cast<int>(size / (64 << 20)));
    // A step of 64 MiB takes 8 s on a stick that writes zeros at 8 MB/s: they start at 1 MiB and
    // grow while they are quick, up to 64 MiB.
    std::lock_guard<std::mutex> hold(disk.lock);
    EXPECT_EQ(disk.first, MiB);
    EXPECT_GT(*std::max_element(disk.sizes.begin(), disk.sizes.end()), MiB);
    EXPECT_LE(*std::max_element(disk.sizes.begin(), disk.sizes.end()), 64 * MiB);
    EXPECT_TRUE(FilesIn(Path(WideToUtf8(id))).empty());
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
  }
}

// Through FUSE the window's own lookups of the disk wait behind each step of a reservation (fusefat
// takes one request at a time, and a file dialog makes several per key typed): there steps stay
// short and leave the driver a moment between them. Elsewhere they grow while they are quick.
TEST_F(EngineTest, ThroughFuseAReservationTakesShortStepsWithPausesBetween) {
  // Grows a file by 1 MiB every 2 ms, as a fast stick writes zeros.
  class ZerosByTheMiB : public FileIo {
   public:
    explicit ZerosByTheMiB(bool fuse) : fuse_(fuse) {}
    bool Allocate(int, int64_t, int64_t) override {
      errno = EOPNOTSUPP;
      return false;
    }
    int64_t FreeBytes(int) override { return -1; }
    bool ReservesWithoutWriting(int) override { return false; }
    bool ThroughFuse(int) override { return fuse_; }
    bool Truncate(int fd, int64_t length) override {
      struct stat st {};
      if (fstat(fd, &st) == 0 && length > st.st_size) {
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(2000 * (length - st.st_size) / MiB));
        std::lock_guard<std::mutex> hold(lock);
        steps.push_back({length - st.st_size, began, std::chrono::steady_clock::now()});
      }
      return FileIo::Truncate(fd, length);
    }
    size_t Steps() {
      std::lock_guard<std::mutex> hold(lock);
      return steps.size();
    }
    struct Step {
      int64_t bytes;
      std::chrono::steady_clock::time_point began, ended;
    };
    std::mutex lock;
    std::vector<Step> steps;

   private:
    const bool fuse_;
  };
  const int64_t size = int64_t{800} << 30;
  FileHost host(server_, "/f/steps", MakeBlob(1000));
  ServeListFor({&host}, size, 12345, 20);
  for (const bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "through FUSE" : "a disk of the kernel's");
    const std::wstring id = fuse ? L"steps-fuse" : L"steps-kernel";
    ZerosByTheMiB disk(fuse);
    std::optional<enginetest::Installed> installed(disk);
    DownloadManager manager;
    ASSERT_TRUE(manager.Start(Row(id + L"/big.iso", size, id)));
    const auto until = std::chrono::steady_clock::now() + kSlowWait;
    while (disk.Steps() < 12 && std::chrono::steady_clock::now() < until) ui_.PumpFor(std::chrono::milliseconds(5));
    ASSERT_GE(disk.Steps(), 12u);
    StopRunning(manager, id, false);
    installed.reset();
    std::lock_guard<std::mutex> hold(disk.lock);
    int64_t largest = 0;
    for (const auto& step : disk.steps) largest = std::max(largest, step.bytes);
    if (!fuse) {
      EXPECT_GT(largest, 8 * MiB);
      continue;
    }
    // 8 MiB take 16 ms here: a step grows no further once it takes over 10 ms.
    EXPECT_LE(largest, 8 * MiB);
    for (size_t k = 1; k < disk.steps.size(); ++k)
      EXPECT_GE(disk.steps[k].began - disk.steps[k - 1].ended, std::chrono::milliseconds(2)) << k;
  }
}

// fusefat takes no name that is not ASCII, and a rename it refuses loses the file without freeing
// its room (a whole reservation, on the stick until a check mends it). A name the disk refuses
// ends the download before anything is reserved.
TEST_F(EngineTest, ANameTheDiskRefusesEndsTheDownloadBeforeAnythingIsReserved) {
  struct RefusesNames : enginetest::RemovableDisk {
    RefusesNames() : RemovableDisk(enginetest::kRemovableDisks[1]) {}
    static bool Ascii(const std::string& path) {
      return std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    bool TakesName(const std::string& path) override {
      if (Ascii(path)) return true;
      errno = EPERM;
      return false;
    }
    bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
      if (Ascii(to)) return RemovableDisk::Rename(from, to, flags);
      unlink(from.c_str());
      errno = EPERM;
      return false;
    }
    bool Allocate(int fd, int64_t offset, int64_t length) override {
      reservations += offset == 0;
      return RemovableDisk::Allocate(fd, offset, length);
    }
    int reservations = 0;
  } disk;
  FileHost host(server_, "/f/names", MakeBlob(2 * MiB, 5));
  ServeListFor({&host}, 2 * MiB, host.Crc(), 1);
  LogInit(dir_.dataDir());
  RunFlow(Row(L"names/海洋.bin", 2 * MiB, L"names"));
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_EQ(LastLine(), L"names,error,创建临时文件失败,0,0,00:00:00");
  EXPECT_EQ(disk.reservations, 0);
  EXPECT_TRUE(host.Hits().empty());
  EXPECT_TRUE(FilesIn(Path("names")).empty());
  EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(L"names")).empty());
  EXPECT_NE(logs.find("opentd error =" + Path("names/海洋.bin.tovi") + " " + std::strerror(EPERM)), std::string::npos)
      << logs;
}

// A file that a FAT disk cannot hold is refused for want of room, once, with nothing left: by the
// mount table before anything is made, where it says FAT32 and the file with its token passes
// 4 GiB - 1; else when the disk refuses to make the file longer (fusefat answers EPERM at 2 GiB and
// past 4 GiB - 1, where the kernel says EFBIG). The log names the file that could not grow.
TEST_F(EngineTest, AFileTooBigForTheDiskIsRefusedForWantOfRoom) {
  struct FatDisk : enginetest::RemovableDisk {
    FatDisk(int64_t l, int e, int64_t most)
        : RemovableDisk(enginetest::kRemovableDisks[0]), limit(l), err(e), largest(most) {}
    int64_t FreeBytes(int) override { return -1; }
    int64_t LargestFile(const std::string&) override { return largest; }
    bool Allocate(int fd, int64_t offset, int64_t length) override {
      reservations += offset == 0;
      return RemovableDisk::Allocate(fd, offset, length);
    }
    ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
      if (offset + static_cast<int64_t>(count) > limit) {
        errno = err;
        return -1;
      }
      return RemovableDisk::Pwrite(fd, bytes, count, offset);
    }
    int64_t limit;
    int err;
    int64_t largest;
    int reservations = 0;
  };
  constexpr int64_t kFat32Largest = 0xFFFFFFFFLL;
  struct Case {
    const char* name;
    int64_t size;
    int64_t limit;  // the longest file the disk makes
    int err;
    int64_t largest;  // what the mount table tells, -1: nothing
  } cases[] = {
      {"fusefat at 2 GiB", 3LL << 30, 1LL << 31, EPERM, -1},
      {"fusefat past 4 GiB - 1", 4294967290, kFat32Largest, EPERM, -1},
      {"the kernel's FAT past 4 GiB - 1", 4294967290, kFat32Largest, EFBIG, -1},
      {"the mount table says FAT32", 4294967290, kFat32Largest, EPERM, kFat32Largest},
  };
  LogInit(dir_.dataDir());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "fat" + std::to_string(n++);
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(1000));
    ServeListFor({&host}, c.size, 12345, 20);  // a checksum: the list's size is not probed
    FatDisk disk(c.limit, c.err, c.largest);
    RunFlow(Row(Utf8ToWide(name + "/big.iso"), c.size, id));
    EXPECT_EQ(LastLine(), id + L",error,硬盘剩余空间不足,0,0,00:00:00");
    // Known before: nothing is made or filled.
    EXPECT_EQ(disk.reservations, c.largest < 0 ? 1 : 0);
    EXPECT_TRUE(FilesIn(Path(name)).empty());
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)).empty());
  }
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_TRUE(std::regex_search(
      logs, std::regex("opentd error =" + Path("fat0/") + "\\.T[a-p]{32}\\.tovi " + std::strerror(EPERM))))
      << logs;
  EXPECT_NE(logs.find("opentd error =" + Path("fat3/big.iso.tovi") + " " + std::strerror(EFBIG)), std::string::npos)
      << logs;
}

// --- Removable disks and shares: no number there survives a remount ---------------------------

// Runs `body` on every kind of removable disk, with the file check off and on, each time for a
// download of 4 MiB (1 MiB parts) of a name of its own, whose host serves its list.
class RemovableDiskTest : public EngineTest {
 protected:
  struct Download {
    std::string name;  // its folder under the download folder, and its id
    std::wstring id;
    FileHost& host;
    DowningItem row;  // of the file "movie.bin" in that folder
  };
  void OnEveryDisk(const std::string& stem, uint32_t seed,
                   const std::function<void(enginetest::RemovableDisk&, const Download&)>& body) {
    int n = 0;
    for (const enginetest::DiskKind& kind : enginetest::kRemovableDisks) {
      for (const bool check : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + (check ? ", check on" : ", check off"));
        enginetest::RemovableDisk disk(kind);
        FileCheck fileCheck(check);
        const std::string name = stem + std::to_string(n++);
        FileHost host(server_, "/f/" + name, MakeBlob(4 * MiB, seed));
        ServeListFor({&host}, 4 * MiB, host.Crc(), 1);
        const std::wstring id = Utf8ToWide(name);
        body(disk, {name, id, host, Row(Utf8ToWide(name + "/movie.bin"), 4 * MiB, id)});
      }
    }
  }
};

// Paused on a USB stick, the stick replugged (or the machine rebooted), started again: the
// download goes on in its own file with the parts it had, and leaves nothing behind.
TEST_F(RemovableDiskTest, APausedDownloadResumesItsOwnFileAfterARemount) {
  OnEveryDisk("usb", 51, [&](enginetest::RemovableDisk& disk, const Download& d) {
    Partial(d.row, d.host, d.host.Crc(), {1, 3});
    disk.Remount();
    d.host.ClearHits();
    RunFlow(d.row);
    EXPECT_EQ(LastLine(), d.id + L",downed,已完成,0,0,00:00:00");
    EXPECT_EQ(PartStarts(d.host), (std::set<int64_t>{MiB, 3 * MiB}));
    EXPECT_TRUE(Slurp(Path(d.name + "/movie.bin")) == d.host.Data());
    EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"movie.bin"}));
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(d.id)).empty());
  });
}

// The user copied the paused download's temporary file to the final name (to look at what has come
// so far), and the stick was replugged: the copy stays the user's, and the download goes on in its
// own file and ends under the next name.
TEST_F(RemovableDiskTest, ACopyOfAPausedTemporaryFileStaysTheUsers) {
  OnEveryDisk("copy", 56, [&](enginetest::RemovableDisk& disk, const Download& d) {
    const std::string temp = WideToUtf8(Partial(d.row, d.host, d.host.Crc(), {1, 3})->file->temp_path);
    const std::string copy = Path(d.name + "/movie.bin");
    std::filesystem::copy_file(temp, copy);
    const std::string users = Slurp(copy);
    disk.Remount();
    d.host.ClearHits();
    RunFlow(d.row);
    EXPECT_EQ(LastLine(), d.id + L",downed,已完成,0,0,00:00:00");
    EXPECT_EQ(PartStarts(d.host), (std::set<int64_t>{MiB, 3 * MiB}));
    EXPECT_TRUE(Slurp(copy) == users);
    EXPECT_TRUE(Slurp(Path(d.name + "/movie_c1.bin")) == d.host.Data());
    EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"movie.bin", "movie_c1.bin"}));
  });
}

// The download's file went, and a file of someone else's of the same size was made at its name
// and got the same inode number: it is never written, truncated, renamed or deleted.
TEST_F(RemovableDiskTest, AForeignFileWithTheDownloadsInodeNumberIsNeverTaken) {
  OnEveryDisk("reuse", 52, [&](enginetest::RemovableDisk& disk, const Download& d) {
    const std::string temp = WideToUtf8(Partial(d.row, d.host, d.host.Crc(), {1})->file->temp_path);
    disk.ReuseNumberOf(temp);
    std::filesystem::remove(temp);
    const std::string foreign = *MakeBlob(4 * MiB, 53);
    Spit(temp, foreign);
    RunFlow(d.row);
    EXPECT_EQ(LastLine(), d.id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(Slurp(Path(d.name + "/movie.bin")) == d.host.Data());
    EXPECT_TRUE(Slurp(temp) == foreign);
    EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"movie.bin", "movie.bin.tovi"}));

    // Deleting the row leaves it too.
    DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), d.row.path, d.id);
    WaitDb();
    EXPECT_TRUE(Slurp(temp) == foreign);
  });
}

// A row deleted after a replug takes its own temporary file and map with it, and nothing else.
TEST_F(EngineTest, DeletingARowAfterARemountDeletesItsOwnFile) {
  int n = 0;
  for (const enginetest::DiskKind& kind : enginetest::kRemovableDisks) {
    SCOPED_TRACE(kind.name);
    enginetest::RemovableDisk disk(kind);
    const std::string name = "stick" + std::to_string(n++);
    FileHost host(server_, "/f/" + name, MakeBlob(3 * MiB, 54));
    const DowningItem row = Row(Utf8ToWide(name + "/a/b/f.bin"), 3 * MiB, Utf8ToWide(name));
    auto paused = Partial(row, host, host.Crc(), {2});
    const std::string temp = WideToUtf8(paused->file->temp_path);
    Spit(Path(name + "/keep.txt"), "mine");

    disk.Remount();
    DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), row.path, row.share_fsid);
    WaitDb();
    EXPECT_FALSE(Exists(temp));
    EXPECT_FALSE(Exists(Path(name + "/a")));  // the folders it made, emptied
    EXPECT_EQ(Slurp(Path(name + "/keep.txt")), "mine");
    EXPECT_TRUE(DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(row.share_fsid)).empty());
  }
}

}  // namespace
