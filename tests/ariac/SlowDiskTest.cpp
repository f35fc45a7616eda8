// Download folders on slow and removable disks: a stop on a disk that writes back slowly takes
// effect within about a second and leaves a true map, and a FAT disk through FUSE is written through
// descriptors that each stay close behind where they write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ariac/DownloadManager.h"
#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"

namespace {

using peers::FileHost;
using peers::MakeBlob;

constexpr int64_t MiB = 1 << 20;

// A disk that writes back `rate` bytes a second, as a USB 2 stick does behind the page cache: what
// is written waits for the disk in the order it came, a range's write-back ends once the disk has
// written up to it, and a sync once it has written all that came before. With `queues` something
// between holds what it was handed (a stick's request queue, the page cache of the disk under a
// FUSE driver): a range's write-back ends at once, only a sync waits for the disk. Whoever waits
// for it sleeps as long as the disk needs for that; the figures below are the disk's own, whatever
// the machine's load. Checks at every map save that each part the map names is on the disk.
class SlowWriteBack : public FileIo {
 public:
  SlowWriteBack(double rate, int64_t partBytes, bool queues = false)
      : rate_(rate), partBytes_(partBytes), queues_(queues) {}

  ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
    const ssize_t n = FileIo::Pwrite(fd, bytes, count, offset);
    if (n <= 0) return n;
    std::lock_guard<std::mutex> hold(lock_);
    Drain();
    queued_ += n;
    writes_.push_back({offset, offset + n, queued_});
    return n;
  }
  bool WaitWrittenBack(int, int64_t offset, int64_t length) override {
    if (queues_) return true;
    int64_t until = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const Write& w : writes_)
        if (w.begin < offset + length && w.end > offset) until = std::max(until, w.queuedAt);
    }
    WaitFor(until);
    return true;
  }
  bool Datasync(int) override {
    int64_t until = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      until = queued_;
    }
    WaitFor(until);
    return true;
  }
  bool SaveMap(const std::string& key, const std::wstring& text) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      Drain();
      for (size_t k = 2; k < text.size() && text[k] != L'@' && text[k] != L'>'; ++k) {
        if (text[k] != L'1') continue;
        const int64_t begin = static_cast<int64_t>(k - 2) * partBytes_;
        for (const Write& w : writes_)
          if (w.begin < begin + partBytes_ && w.end > begin && w.queuedAt > drained_) ++untrue_;
      }
    }
    return FileIo::SaveMap(key, text);
  }

  // From now on, what the engine waits for counts in SecondsAfterStop.
  void StopAsked() {
    std::lock_guard<std::mutex> hold(lock_);
    Drain();
    backlogAtStop_ = queued_ - drained_;
    drainedAtStop_ = drained_;
    waitedUntil_ = drained_;
    stopped_ = true;
  }
  int64_t Queued() {
    std::lock_guard<std::mutex> hold(lock_);
    return queued_;
  }
  // How long the disk had to write, from the stop on, before the last wait the engine began after
  // the stop could end.
  double SecondsAfterStop() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<double>(waitedUntil_ - drainedAtStop_) / rate_;
  }
  int64_t BacklogAtStop() {
    std::lock_guard<std::mutex> hold(lock_);
    return backlogAtStop_;
  }
  // Map saves that named a part not yet on the disk.
  int Untrue() {
    std::lock_guard<std::mutex> hold(lock_);
    return untrue_;
  }

 private:
  struct Write {
    int64_t begin, end;
    int64_t queuedAt;  // the disk has written it once `drained_` reaches this
  };
  // What the disk has written by now (under lock_).
  void Drain() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{}) {
      const double seconds = std::chrono::duration<double>(now - last_).count();
      drained_ = std::min(queued_, drained_ + static_cast<int64_t>(seconds * rate_));
    }
    last_ = now;
  }
  void WaitFor(int64_t until) {
    for (;;) {
      double seconds = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        Drain();
        if (drained_ >= until) return;
        seconds = static_cast<double>(until - drained_) / rate_;
        if (stopped_) waitedUntil_ = std::max(waitedUntil_, until);
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  }

  const double rate_;
  const int64_t partBytes_;
  const bool queues_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point last_{};
  int64_t queued_ = 0, drained_ = 0;
  std::deque<Write> writes_;
  bool stopped_ = false;
  int64_t drainedAtStop_ = 0, waitedUntil_ = 0;
  int64_t backlogAtStop_ = 0;
  int untrue_ = 0;
};

// A pause and the exit, each 48 MiB into a download to a disk that writes back 16 MB/s: the engine
// waits for no more than about a second of the disk after the stop (with what came in unbounded
// by the disk's pace it is the whole 48 MiB, up to the 128 MiB of the window), what it saves names
// only parts the disk has, and it names every part written but those of the transfers under way.
// Also where what was handed on waits below the page cache: there the window follows what the
// syncs take, not the write-back (which would let the download run the whole way ahead).
TEST_F(EngineTest, AStopOnADiskThatWritesBackSlowlyTakesEffectWithinASecond) {
  const double rate = 16 * 1000 * 1000;
  const int64_t size = 96 * MiB;
  struct Case {
    bool exit;
    int partMib;
    bool queues;
    double seconds;  // the disk's time the stop may wait for
  };
  // What is handed on but not synced stays under two windows (a second) there, written back or not.
  for (const Case& c :
       {Case{false, 1, false, 1.0}, Case{true, 4, false, 1.0}, Case{false, 1, true, 1.5}, Case{true, 4, true, 1.5}}) {
    const std::string name =
        std::string(c.exit ? "exit" : "pause") + std::to_string(c.partMib) + (c.queues ? "queued" : "");
    SCOPED_TRACE(name);
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(size, 81));
    ServeListFor({&host}, size, host.Crc(), c.partMib);
    SlowWriteBack disk(rate, int64_t{c.partMib} * MiB, c.queues);
    enginetest::Installed installed(disk);
    DownloadManager manager;
    ASSERT_TRUE(manager.Start(Row(Utf8ToWide(name + "/f.bin"), size, id)));
    EXPECT_TRUE(ui_.PumpUntil([&] { return disk.Queued() >= 48 * MiB; }, kSlowWait))
        << "waited for 48 MiB written, saw " << disk.Queued();
    disk.StopAsked();
    StopRunning(manager, id, c.exit);
    EXPECT_EQ(manager.RunningThreads(), 0);
    Deliver();
    EXPECT_EQ(LastLine(), id + L",stop,已暂停,0,0,00:00:00");
    EXPECT_LE(disk.SecondsAfterStop(), c.seconds) << "backlog at the stop: " << disk.BacklogAtStop();
    EXPECT_EQ(disk.Untrue(), 0);
    const std::vector<std::string> keys = DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id));
    ASSERT_EQ(keys.size(), 1u);
    const std::wstring bits = SavedBits(keys[0]);
    const int64_t named = std::count(bits.begin(), bits.end(), L'1') * int64_t{c.partMib} * MiB;
    const int64_t underWay = (c.partMib == 1 ? 16 : 5) * int64_t{c.partMib} * MiB;
    EXPECT_GE(named, 48 * MiB - underWay - 4 * MiB) << named;
  }
}

// fusefat walks a file's cluster chain from the place a descriptor last wrote, from the file's start
// for an earlier place. A disk that walks so: the parts' writes go through descriptors of their
// own, opened after the file has its length and never changing it, each close behind where it
// writes, so that the walks add up to about the file's length, not to many times it (one of them
// may take every write, where the chunks come in order). Elsewhere the held descriptor takes them.
TEST_F(EngineTest, AFatDiskThroughFuseIsWrittenByDescriptorsThatWalkForward) {
  struct WalkingDisk : FileIo {
    WalkingDisk(bool w, int64_t length) : walks(w), size(length) {}
    bool WalksToWrite(int) override { return walks; }
    ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
      struct stat st {};
      if (fstat(fd, &st) == 0 && offset + static_cast<int64_t>(count) > st.st_size) growers.insert(fd);
      if (offset < size) {
        // The held descriptor is open for reading too; those of their own only for writing.
        const bool own = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
        std::lock_guard<std::mutex> hold(lock);
        (own ? throughOwn : throughHeld) += 1;
        auto at = places.try_emplace(fd, 0).first;
        // A walk forward from the place, or from the start to an earlier one.
        walked += offset >= at->second ? offset - at->second : offset;
        at->second = offset + static_cast<int64_t>(count);
      }
      return FileIo::Pwrite(fd, bytes, count, offset);
    }
    const bool walks;
    const int64_t size;  // writes of the download's bytes count, not the reservation's or trailer's
    std::mutex lock;
    std::map<int, int64_t> places;  // descriptor -> where its last write ended
    std::set<int> growers;          // descriptors that made the file longer
    int64_t walked = 0;
    int throughOwn = 0, throughHeld = 0;  // writes of the download's bytes
  };
  const int64_t size = 28 * MiB + 5;
  for (const bool walks : {true, false}) {
    for (const int partMib : {1, 20}) {
      SCOPED_TRACE(std::string(walks ? "FAT through FUSE" : "a disk that seeks") + ", parts of " +
                   std::to_string(partMib) + " MiB");
      const std::string name = std::string(walks ? "walk" : "seek") + std::to_string(partMib);
      const std::wstring id = Utf8ToWide(name);
      FileHost host(server_, "/f/" + name, MakeBlob(size, 82));
      ServeListFor({&host}, size, host.Crc(), partMib);
      WalkingDisk disk(walks, size);
      {
        enginetest::Installed installed(disk);
        RunFlow(Row(Utf8ToWide(name + "/f.bin"), size, id));
      }
      EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
      EXPECT_TRUE(testsupport::ReadFile(Path(name + "/f.bin")) == host.Data());
      // The held descriptor alone made the file longer (its trailer), and only it.
      EXPECT_EQ(disk.growers.size(), 1u);
      if (walks) {
        EXPECT_EQ(disk.throughHeld, 0);
        EXPECT_GT(disk.throughOwn, 0);
        EXPECT_LE(disk.walked, 2 * size) << disk.walked;
      } else {
        EXPECT_EQ(disk.throughOwn, 0);
        EXPECT_EQ(disk.places.size(), 1u);
      }
    }
  }
}

// fusefat's own sync reaches no disk: what it wrote waits in the page cache of the disk under it.
// There a map that names parts is saved only after a sync of every disk, as long as that is cheap;
// one that takes long is not made again, and the download goes on.
TEST_F(EngineTest, WhereAFilesSyncReachesNoDiskAMapWaitsForASyncOfEveryDisk) {
  struct FuseFatSyncs : FileIo {
    explicit FuseFatSyncs(std::chrono::milliseconds c) : cost(c) {}
    bool SyncReachesDisk(int) override { return false; }
    void SyncEverything() override {
      std::this_thread::sleep_for(cost);
      std::lock_guard<std::mutex> hold(lock);
      events += 'S';
    }
    bool SaveMap(const std::string& key, const std::wstring& text) override {
      // Maps that name a part, not the finish's record.
      if (text.find(L'1') != std::wstring::npos && text.find(L'>') == std::wstring::npos) {
        std::lock_guard<std::mutex> hold(lock);
        events += 'M';
      }
      return FileIo::SaveMap(key, text);
    }
    bool Truncate(int fd, int64_t length) override {
      struct stat st {};
      if (fstat(fd, &st) == 0 && length < st.st_size) {
        std::lock_guard<std::mutex> hold(lock);
        events += 'C';
      }
      return FileIo::Truncate(fd, length);
    }
    bool DeleteMap(const std::string& key) override {
      {
        std::lock_guard<std::mutex> hold(lock);
        events += 'D';
      }
      return FileIo::DeleteMap(key);
    }
    const std::chrono::milliseconds cost;
    std::mutex lock;
    std::string events;  // S: every disk synced, M: a map saved, C: the token cut off, D: a map deleted
  };
  const int64_t size = 24 * MiB;
  for (const bool cheap : {true, false}) {
    SCOPED_TRACE(cheap ? "cheap" : "slow");
    const std::string name = cheap ? "cheap" : "dear";
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(size, 83));
    ServeListFor({&host}, size, host.Crc(), 1);
    FuseFatSyncs disk(std::chrono::milliseconds(cheap ? 0 : 400));
    {
      enginetest::Installed installed(disk);
      RunFlow(Row(Utf8ToWide(name + "/f.bin"), size, id));
    }
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(testsupport::ReadFile(Path(name + "/f.bin")) == host.Data());
    std::lock_guard<std::mutex> hold(disk.lock);
    ASSERT_NE(disk.events.find('M'), std::string::npos) << disk.events;
    if (cheap) {
      EXPECT_EQ(disk.events.find("MM"), std::string::npos) << disk.events;
      EXPECT_EQ(disk.events[0], 'S') << disk.events;
      // The finished file's name and length reach the disk before its map goes.
      EXPECT_NE(disk.events.find("CS"), std::string::npos) << disk.events;
      EXPECT_LT(disk.events.find("CS"), disk.events.rfind('D')) << disk.events;
    } else {
      EXPECT_EQ(std::count(disk.events.begin(), disk.events.end(), 'S'), 1) << disk.events;
    }
  }
}

TEST(MountTable, TypeOfAMount) {
  const std::string table =
      "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "46 28 0:42 / /mnt/stick rw,nosuid,nodev,relatime - fuse.fusefat fusefat rw,user_id=0,group_id=0\n"
      "47 28 8:17 / /media/u/CARD rw,relatime shared:40 master:3 - vfat /dev/sdb1 rw,fmask=0022\n";
  struct Case {
    uint64_t id;
    const char* type;
  } cases[] = {{28, "ext4"}, {46, "fuse.fusefat"}, {47, "vfat"}, {99, ""}, {2, ""}};
  for (const Case& c : cases) EXPECT_EQ(MountTypeIn(table, c.id), c.type) << c.id;
  EXPECT_EQ(MountTypeIn("", 28), "");
  // The real table names the mount a file is on.
  EXPECT_FALSE(MountTypeOf("/proc/self/mountinfo").empty());
  EXPECT_EQ(MountTypeOf("/proc/self/mountinfo"), "proc");
}

}  // namespace
