// The finish of a download: which file is the finished one is recorded before the rename, and a
// kill at any step of the finish leaves what the next start or the row's deletion finishes into
// the download's one file, whatever copies of its temporary file the user made.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "DAL/DownloadsWork.h"
#include "Utils/Log.h"
#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"

namespace {

using peers::FileHost;
using peers::MakeBlob;

constexpr int64_t MiB = 1 << 20;

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }

enum class Step { kRecord, kRename, kFolderSync, kCut, kMapDeletion, kMove };

const char* StepName(Step step) {
  static const char* const names[] = {"before the record",
                                      "between the record and the rename",
                                      "between the rename and the folder sync",
                                      "between the sync and the cut",
                                      "after the cut",
                                      "between the map's deletion and the row's move"};
  return names[static_cast<int>(step)];
}

// The program killed at one step of the finish, on `Disk`: that call and every later one of the
// file layer fail, so nothing from there on reaches the disk or the database, as after a SIGKILL.
// Map saves take a while, as on a disk whose syncs are slow, so that a save nobody waits for is
// still under way when a later step is reached.
template <typename Disk>
class KilledAt : public Disk {
 public:
  template <typename... Args>
  explicit KilledAt(Step step, Args&&... args) : Disk(std::forward<Args>(args)...), step_(step) {}

  bool Killed() const { return dead_; }

  ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
    if (dead_) return Refuse(-1);
    return Disk::Pwrite(fd, bytes, count, offset);
  }
  bool Datasync(int fd) override { return !dead_ ? Disk::Datasync(fd) : Refuse(false); }
  bool WaitWrittenBack(int fd, int64_t offset, int64_t length) override {
    return !dead_ ? Disk::WaitWrittenBack(fd, offset, length) : Refuse(false);
  }
  bool Allocate(int fd, int64_t offset, int64_t length) override {
    return !dead_ ? Disk::Allocate(fd, offset, length) : Refuse(false);
  }
  bool Truncate(int fd, int64_t length) override {
    struct stat st {};
    if (step_ == Step::kCut && fstat(fd, &st) == 0 && length < st.st_size) Kill();
    return !dead_ ? Disk::Truncate(fd, length) : Refuse(false);
  }
  bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
    if (step_ == Step::kRename && ToFinal(to)) Kill();
    if (dead_) return Refuse(false);
    if (!Disk::Rename(from, to, flags)) return false;
    if (ToFinal(to)) renamed_ = true;
    return true;
  }
  bool Link(const std::string& from, const std::string& to) override {
    if (step_ == Step::kRename && ToFinal(to)) Kill();
    if (dead_) return Refuse(false);
    if (!Disk::Link(from, to)) return false;
    if (ToFinal(to)) renamed_ = true;
    return true;
  }
  bool SyncDir(const std::string& dir) override {
    if (step_ == Step::kFolderSync && renamed_) Kill();
    return !dead_ ? Disk::SyncDir(dir) : Refuse(false);
  }
  bool SaveMap(const std::string& key, const std::wstring& text) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (step_ == Step::kRecord && text.find(L'>') != std::wstring::npos) Kill();
    return !dead_ ? Disk::SaveMap(key, text) : Refuse(false);
  }
  bool DeleteMap(const std::string& key) override {
    if (step_ == Step::kMapDeletion) Kill();
    if (dead_) return Refuse(false);
    const bool deleted = Disk::DeleteMap(key);
    if (step_ == Step::kMove) Kill();
    return deleted;
  }
  bool MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey) override {
    if (step_ == Step::kMapDeletion || step_ == Step::kMove) Kill();
    return !dead_ ? Disk::MoveToDowned(item, shareFsid, mapKey) : Refuse(false);
  }

 private:
  static bool ToFinal(const std::string& to) { return !to.ends_with(".tovi"); }
  void Kill() { dead_ = true; }
  template <typename T>
  static T Refuse(T result) {
    errno = EIO;
    return result;
  }
  const Step step_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> renamed_{false};
};

// A disk whose renames to a final name fail.
template <typename Disk>
struct RenameFails : Disk {
  bool Rename(const std::string& from, const std::string& to, unsigned flags) override {
    if (to.ends_with(".tovi")) return Disk::Rename(from, to, flags);
    errno = EIO;
    return false;
  }
};

class FinishTest : public EngineTest {
 protected:
  // A download of 3 MiB (1 MiB parts) into a folder of its own, its list served.
  struct Download {
    std::string name;  // its folder, and its id
    std::wstring id;
    std::unique_ptr<FileHost> host;
    DowningItem row;  // of "f.bin" in that folder
    std::string Final(int i = 0) const { return i == 0 ? name + "/f.bin" : name + "/f_c" + std::to_string(i) + ".bin"; }
  };
  Download NewDownload(const std::string& name, uint32_t seed) {
    Download d{name, Utf8ToWide(name), std::make_unique<FileHost>(server_, "/f/" + name, MakeBlob(3 * MiB, seed)), {}};
    d.row = Row(Utf8ToWide(name + "/f.bin"), 3 * MiB, d.id);
    ServeListFor({d.host.get()}, 3 * MiB, d.host->Crc(), 1);
    return d;
  }
  // Runs the flow with the program killed at `step`; what it posted is delivered.
  void RunKilledAt(const Download& d, Step step) {
    KilledAt<FileIo> disk(step);
    {
      enginetest::Installed installed(disk);
      RunFlow(d.row);
    }
    EXPECT_TRUE(disk.Killed());
    d.host->ClearHits();
  }
  void FailTheList() {
    server_.Route("GET", "/api/getdownfilelist",
                  [](const peers::Request&) { return peers::Response::Text(500, "down"); });
  }
  std::size_t Maps(const Download& d) { return DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(d.id)).size(); }
  // The download ended finished into `file` (fetching nothing) and left nothing else but `others`.
  void ExpectFinishedInto(const Download& d, const std::string& file, std::set<std::string> others = {}) {
    EXPECT_EQ(LastLine(), d.id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(PartStarts(*d.host).empty());
    EXPECT_TRUE(Slurp(Path(file)) == d.host->Data());
    others.insert(std::filesystem::path(file).filename().string());
    EXPECT_EQ(FilesIn(Path(d.name)), others);
    EXPECT_EQ(Maps(d), 0u);
  }
  // Deletes the row as the downloading page does (the row and its record on the database pool,
  // then its files on the work pool), and waits for the deletion to end.
  void DeleteRow(const Download& d) {
    DownloadManager manager;
    manager.DeleteRows({d.row.down_dir}, {d.row.path}, {d.id});
    WaitForDeletions(manager, d);
  }
  // The next start of the program: the deletions the last run recorded and did not end run again.
  void Restart(const Download& d) {
    DownloadManager manager;
    manager.ResumeDeletions();
    WaitForDeletions(manager, d);
  }
  void WaitForDeletions(const DownloadManager& manager, const Download& d) {
    EXPECT_TRUE(ui_.PumpUntil([&] { return !manager.DeletionPending(d.id); }, kSlowWait))
        << "the deletion of " << d.name << " did not end";
    WaitDb();
  }
  static std::size_t Records() { return DBHelper::Instance().GetConfigKeys(kRowDeletionPrefix).size(); }
};

// A kill at each step of the finish, then a start, a start while the download list fails, a start
// whose cut fails once, or the row's deletion (which may fail to complete the finish, and is then
// completed at the next start). Once the final name is recorded, the next start finishes the
// download's own file without the list and without fetching a part; before it, the download resumes
// its complete temporary file. Nothing is downloaded twice, no file keeps its token, and a deletion
// keeps a file the finish had begun.
TEST_F(FinishTest, AKillAtEveryStepOfTheFinishLeavesOneFile) {
  enum class Then {
    kStart,
    kStartWithoutList,
    kStartWhoseCutFails,
    kDelete,
    kDeleteWhoseRenameFails,
    kDeleteWhoseCutFails
  };
  struct Case {
    Step step;
    Then then;
    bool check;
  };
  std::vector<Case> cases;
  for (const auto step :
       {Step::kRecord, Step::kRename, Step::kFolderSync, Step::kCut, Step::kMapDeletion, Step::kMove}) {
    for (const Then then : {Then::kStart, Then::kStartWithoutList, Then::kDelete}) cases.push_back({step, then, true});
    // Where a cut is still to come.
    if (step == Step::kRename || step == Step::kFolderSync || step == Step::kCut) {
      cases.push_back({step, Then::kStartWhoseCutFails, true});
      cases.push_back({step, Then::kDeleteWhoseCutFails, true});
    }
    // Where the rename is still to come.
    if (step == Step::kRename) cases.push_back({step, Then::kDeleteWhoseRenameFails, true});
  }
  // With the check off: the finish that did not begin, and the file already cut.
  cases.push_back({Step::kRecord, Then::kStart, false});
  cases.push_back({Step::kMapDeletion, Then::kStart, false});
  LogInit(dir_.dataDir());
  int n = 0;
  std::string cutFailedAt;  // a final name whose cut failed at the next start
  for (const Case& c : cases) {
    const char* thenName[] = {"start",  "start without list",        "start whose cut fails",
                              "delete", "delete whose rename fails", "delete whose cut fails"};
    SCOPED_TRACE(std::string(StepName(c.step)) + ", then " + thenName[static_cast<int>(c.then)] +
                 (c.check ? ", check on" : ", check off"));
    FileCheck check(c.check);
    const Download d = NewDownload("kill" + std::to_string(n++), 91);
    RunKilledAt(d, c.step);
    const bool recorded = c.step != Step::kRecord;
    const bool cut = c.step == Step::kMapDeletion || c.step == Step::kMove;
    EXPECT_EQ(LastLine(), d.id + (cut ? L",downed,已完成,0,0,00:00:00" : L",error,保存文件失败,0,0,00:00:00"));
    ASSERT_EQ(Maps(d), 1u);

    switch (c.then) {
      case Then::kStart:
        RunFlow(d.row);
        ExpectFinishedInto(d, d.Final());
        break;
      case Then::kStartWithoutList:
        FailTheList();
        RunFlow(d.row);
        if (!recorded) {
          // Its finish had not begun: the complete temporary file waits for the list.
          EXPECT_EQ(LastLine().find(d.id + L",error,"), 0u);
          EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin.tovi"}));
          ServeListFor({d.host.get()}, 3 * MiB, d.host->Crc(), 1);
          RunFlow(d.row);
        }
        ExpectFinishedInto(d, d.Final());
        break;
      case Then::kStartWhoseCutFails: {
        {
          enginetest::CutFails<FileIo> disk;
          enginetest::Installed installed(disk);
          RunFlow(d.row);
        }
        if (c.step == Step::kCut) cutFailedAt = Path(d.Final());
        // The map still says where the file is; nothing is fetched, and the next start cuts it.
        EXPECT_EQ(LastLine(), d.id + L",error,保存文件失败,0,0,00:00:00");
        EXPECT_TRUE(d.host->Hits().empty());
        EXPECT_EQ(Maps(d), 1u);
        RunFlow(d.row);
        ExpectFinishedInto(d, d.Final());
        break;
      }
      case Then::kDeleteWhoseRenameFails:
      case Then::kDeleteWhoseCutFails: {
        // The finish cannot be completed now: the map stays with the file it names, and the
        // deletion's record with them, so that the next start completes it.
        {
          RenameFails<FileIo> renameFails;
          enginetest::CutFails<FileIo> cutFails;
          enginetest::Installed installed(c.then == Then::kDeleteWhoseRenameFails ? static_cast<FileIo&>(renameFails)
                                                                                  : cutFails);
          DeleteRow(d);
        }
        EXPECT_EQ(Maps(d), 1u);
        EXPECT_EQ(Records(), 1u);
        const std::string left =
            c.then == Then::kDeleteWhoseRenameFails ? Path(d.name + "/f.bin.tovi") : Path(d.Final());
        EXPECT_EQ(std::filesystem::file_size(left), static_cast<uintmax_t>(3 * MiB + kClaimBytes));
        Restart(d);
        EXPECT_EQ(Maps(d), 0u);
        EXPECT_EQ(Records(), 0u);
        EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin"}));
        EXPECT_TRUE(Slurp(Path(d.Final())) == d.host->Data());
        break;
      }
      case Then::kDelete:
        DeleteRow(d);
        EXPECT_EQ(Maps(d), 0u);
        EXPECT_EQ(Records(), 0u);
        if (!recorded) {
          EXPECT_FALSE(Exists(Path(d.name)));  // its file went, and the folder it emptied
          break;
        }
        EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin"}));
        EXPECT_TRUE(Slurp(Path(d.Final())) == d.host->Data());
        break;
    }
  }
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  // The failed cut at the next start says why, naming the recorded file.
  EXPECT_NE(logs.find("保存文件失败 " + cutFailedAt + " "), std::string::npos) << logs;
}

// The program killed during a row's deletion, while it cut the token off the file whose finish had
// begun: the deletion's record says what was left, and the next start completes it. The file is
// finished, cut, and nothing of the row is left.
TEST_F(FinishTest, ADeletionKilledDuringItsWorkIsCompletedAtTheNextStart) {
  const Download d = NewDownload("killed", 95);
  RunKilledAt(d, Step::kCut);
  ASSERT_EQ(Maps(d), 1u);
  const std::string marker = dir_.dir() + "cutting";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(VARNEL_DOWNLOAD_CHILD, "ariac_download_child", dir_.dir().c_str(), "delete", d.name.c_str(), downDir_.c_str(),
          (d.name + "/f.bin").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const bool cutting = ui_.PumpUntil([&] { return Exists(marker); }, kSlowWait);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(cutting) << "the child's deletion never reached the cut (exit status " << status << ")";
  EXPECT_EQ(Maps(d), 1u);
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(std::filesystem::file_size(Path(d.Final())), static_cast<uintmax_t>(3 * MiB + kClaimBytes));

  Restart(d);
  EXPECT_EQ(Maps(d), 0u);
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin"}));
  EXPECT_TRUE(Slurp(Path(d.Final())) == d.host->Data());
}

// The row is deleted while the stick its file is on is out (its folder is missing, or the folder
// is a bare mount point), or while its file was moved away: after a finish cut short
// (renamed, not cut) and for a paused row. A missing disk says nothing of its files: the maps and
// the record stay, also through a start before the stick is back, and the start after it completes
// the deletion: the finished file cut to its size, the paused row's temporary file deleted. Only
// a file moved away from a folder that is there counts as gone, and only before its finish began.
TEST_F(FinishTest, ADeletionThatCannotReachItsFolderKeepsItsMapsForALaterStart) {
  enum class Away { kStickOut, kFileMoved };
  struct Case {
    const char* name;
    bool finishCutShort;  // else paused after part 1
    const char* path;     // on the stick, which is mounted in the download folder
    Away away;
    bool kept;
  };
  const Case cases[] = {
      {"finish cut short, its folder missing", true, "s/f.bin", Away::kStickOut, true},
      {"finish cut short, at a bare mount point", true, "f.bin", Away::kStickOut, true},
      {"paused, its folder missing", false, "s/f.bin", Away::kStickOut, true},
      {"paused, at a bare mount point", false, "f.bin", Away::kStickOut, true},
      {"finish cut short, its file moved away", true, "s/f.bin", Away::kFileMoved, true},
      {"paused, its file moved away", false, "s/f.bin", Away::kFileMoved, false},
  };
  LogInit(dir_.dataDir());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "out" + std::to_string(n++);
    enginetest::Stick stick(dir_.dir() + "media/" + name, Path(name));
    if (!stick.error().empty()) GTEST_SKIP() << stick.error();
    Download d = NewDownload(name, 96);
    d.row.path = Utf8ToWide(name + "/" + c.path);
    const std::string file = Path(WideToUtf8(d.row.path)) + (c.finishCutShort ? "" : ".tovi");
    if (c.finishCutShort) {
      enginetest::CutFails<FileIo> disk;
      enginetest::Installed installed(disk);
      RunFlow(d.row);
      ASSERT_EQ(LastLine(), d.id + L",error,保存文件失败,0,0,00:00:00");
    } else {
      Partial(d.row, *d.host, d.host->Crc(), {1});
    }
    ASSERT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(3 * MiB + kClaimBytes));
    const std::string moved = std::filesystem::path(file).parent_path().string() + "/mine.bin";
    if (c.away == Away::kStickOut) {
      ASSERT_TRUE(stick.Out());
    } else {
      std::filesystem::rename(file, moved);
    }

    DeleteRow(d);
    EXPECT_EQ(Maps(d), c.kept ? 1u : 0u);
    EXPECT_EQ(Records(), c.kept ? 1u : 0u);
    if (!c.kept) {
      EXPECT_EQ(Slurp(moved).size(), static_cast<size_t>(3 * MiB + kClaimBytes));  // the user's now
      continue;
    }
    if (c.away == Away::kStickOut) {
      Restart(d);  // before the stick is back: an autostart at login
      EXPECT_EQ(Maps(d), 1u);
      EXPECT_EQ(Records(), 1u);
      ASSERT_TRUE(stick.In());
    } else {
      std::filesystem::rename(moved, file);
    }
    Restart(d);
    EXPECT_EQ(Maps(d), 0u);
    EXPECT_EQ(Records(), 0u);
    if (c.finishCutShort) {
      EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(3 * MiB));
      EXPECT_TRUE(Slurp(file) == d.host->Data());
    } else {
      EXPECT_FALSE(Exists(file));
      EXPECT_EQ(FilesIn(Path(name)), std::set<std::string>{});
    }
  }
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_NE(logs.find(Path("out0/s/f.bin.tovi") + " its folder cannot be reached: kept for a later start"),
            std::string::npos)
      << logs;
}

// The same kills on the disks download folders are often on (FAT and exFAT through FUSE, a kernel
// FAT stick, NTFS through ntfs-3g, NFS: no rename flags, or no second names, or both), the stick
// replugged before the next start.
TEST_F(FinishTest, AKillDuringTheFinishOnARemovableDiskLeavesOneFile) {
  int n = 0;
  for (const enginetest::DiskKind& kind : enginetest::kRemovableDisks) {
    for (const Step step : {Step::kRename, Step::kFolderSync, Step::kCut}) {
      SCOPED_TRACE(std::string(kind.name) + ", killed " + StepName(step));
      const Download d = NewDownload("usb" + std::to_string(n++), 94);
      {
        KilledAt<enginetest::RemovableDisk> disk(step, kind);
        RunFlow(d.row);
        EXPECT_TRUE(disk.Killed());
      }
      d.host->ClearHits();
      enginetest::RemovableDisk disk(kind);
      disk.Remount();
      RunFlow(d.row);
      ExpectFinishedInto(d, d.Final());
    }
  }
}

// The user copied the running download's temporary file to its final name (to look at what had
// come so far), so the finish renamed it to the next name. Then the program was paused after the
// last part, killed before the cut, or killed after it. The copy carries the download's token, and
// stays the user's: never cut, renamed, listed or deleted, with the file check on or off.
TEST_F(FinishTest, ACopyOfTheRunningTemporaryFileStaysTheUsers) {
  enum class Then { kStartCheckOff, kStartCheckOn, kDelete };
  enum class Ended { kPausedAfterTheLastPart, kKilledBeforeTheCut, kKilledAfterTheCut };
  int n = 0;
  for (const Ended ended : {Ended::kPausedAfterTheLastPart, Ended::kKilledBeforeTheCut, Ended::kKilledAfterTheCut}) {
    for (const Then then : {Then::kStartCheckOff, Then::kStartCheckOn, Then::kDelete}) {
      const char* endedName[] = {"paused after the last part", "killed before the cut", "killed after the cut"};
      const char* thenName[] = {"start, check off", "start, check on", "delete"};
      SCOPED_TRACE(std::string(endedName[static_cast<int>(ended)]) + ", then " + thenName[static_cast<int>(then)]);
      const Download d = NewDownload("copy" + std::to_string(n++), 92);
      const std::string temp = WideToUtf8(Partial(d.row, *d.host, d.host->Crc(), {1, 3})->file->temp_path);
      const std::string copy = Path(d.Final());
      std::filesystem::copy_file(temp, copy);
      const std::string users = Slurp(copy);
      if (ended == Ended::kPausedAfterTheLastPart) {
        auto rest = Partial(d.row, *d.host, d.host->Crc(), {2});
        ASSERT_EQ(WideToUtf8(rest->file->temp_path), temp);
        ASSERT_TRUE(std::all_of(rest->parts->parts.begin(), rest->parts->parts.end(),
                                [&](const auto& p) { return rest->file->MapSet(p->index + 1); }));
      } else {
        RunKilledAt(d, ended == Ended::kKilledBeforeTheCut ? Step::kCut : Step::kMapDeletion);
        ASSERT_TRUE(std::filesystem::exists(Path(d.Final(1))));
      }
      d.host->ClearHits();
      if (then == Then::kDelete) {
        DeleteRow(d);
        EXPECT_EQ(Maps(d), 0u);
        EXPECT_TRUE(Slurp(copy) == users);
        if (ended == Ended::kPausedAfterTheLastPart) {
          EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin"}));
        } else {
          EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin", "f_c1.bin"}));
          EXPECT_TRUE(Slurp(Path(d.Final(1))) == d.host->Data());
        }
        continue;
      }
      FileCheck check(then == Then::kStartCheckOn);
      RunFlow(d.row);
      ExpectFinishedInto(d, d.Final(1), {"f.bin"});
      EXPECT_TRUE(Slurp(copy) == users);
    }
  }
}

// A map saved before finishes were recorded names no final name. A temporary file it holds is
// the download's and keeps its parts; a file at a final name that carries its token may be the
// user's copy as well as a finished file the build before did not cut: it is left as it is.
TEST_F(FinishTest, AMapWithoutARecordedNameTakesNoFileAtAFinalName) {
  for (const bool deleteRow : {false, true}) {
    SCOPED_TRACE(deleteRow ? "delete" : "start");
    const Download d = NewDownload(deleteRow ? "early-delete" : "early-start", 93);
    auto paused = Partial(d.row, *d.host, d.host->Crc(), {1, 2, 3});
    const std::string temp = WideToUtf8(paused->file->temp_path);
    const std::string key = paused->file->progress_key;
    // The build before ended between its rename and its cut.
    std::filesystem::rename(temp, Path(d.Final()));
    std::wstring bits;
    std::string token;
    int recorded = 0;
    SplitSavedMap(DBHelper::Instance().GetConfigData(key), bits, token, &recorded);
    ASSERT_EQ(recorded, -1);
    ASSERT_EQ(bits, L"00111");
    const std::string uncut = Slurp(Path(d.Final()));
    if (deleteRow) {
      DeleteRow(d);
      EXPECT_EQ(Maps(d), 0u);
      EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin"}));
    } else {
      RunFlow(d.row);
      EXPECT_EQ(LastLine(), d.id + L",downed,已完成,0,0,00:00:00");
      EXPECT_TRUE(Slurp(Path(d.Final(1))) == d.host->Data());
      EXPECT_EQ(FilesIn(Path(d.name)), (std::set<std::string>{"f.bin", "f_c1.bin"}));
    }
    EXPECT_TRUE(Slurp(Path(d.Final())) == uncut);
  }
}

}  // namespace
