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
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ariac/DiskWrites.h"
#include "ariac/DownloadManager.h"
#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"
#include "support/Claims.h"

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

// fusefat keeps one place in a file's cluster chain per open descriptor: a read or a write further
// on walks the chain from there, an earlier one from the file's first cluster, as does the first
// through a descriptor opened anew. A layer that walks so (where `walks`) and counts what the
// download's reads and writes of its file walked.
class WalkingDisk : public FileIo {
 public:
  WalkingDisk(bool walks, int64_t size) : walks_(walks), size_(size) {}

  bool WalksToWrite(int) override { return walks_; }
  ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
    struct stat st {};
    const bool grows = fstat(fd, &st) == 0 && offset + static_cast<int64_t>(count) > st.st_size;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (grows) growers_.insert(fd);
      const bool back = places_.count(fd) && fcntl(fd, F_GETOWN) == getpid() && offset / kCluster < places_[fd];
      const int64_t walk = Walk(fd, offset, static_cast<int64_t>(count));
      // Writes of the download's bytes, not the reservation's or the trailer's.
      if (offset < size_) {
        if (firstPartWalk_ < 0) firstPartWalk_ = walk;
        partWalks_ += walk;
        backWalks_ += back ? 1 : 0;
        (growers_.count(fd) ? throughHeld_ : throughOwn_) += 1;
        descriptors_.insert(fd);
      }
    }
    return FileIo::Pwrite(fd, bytes, count, offset);
  }
  ssize_t Pread(int fd, void* bytes, size_t count, int64_t offset) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      const int64_t walk = Walk(fd, offset, static_cast<int64_t>(count));
      if (offset >= size_ && walk > 0) trailerWalks_ += 1;
    }
    return FileIo::Pread(fd, bytes, count, offset);
  }

  // What the writes of the download's bytes walked in all, and the first of them.
  int64_t PartWalks() { return Locked(partWalks_); }
  int64_t FirstPartWalk() { return Locked(firstPartWalk_); }
  // Writes of the download's bytes behind where their descriptor was: walked from the file's start.
  int BackWalks() { return Locked(backWalks_); }
  // Reads of the trailer that walked to it.
  int TrailerWalks() { return Locked(trailerWalks_); }
  // Writes of the download's bytes through the descriptor that made the file longer (the held one),
  // and through others; the descriptors they went through.
  int ThroughHeld() { return Locked(throughHeld_); }
  int ThroughOwn() { return Locked(throughOwn_); }
  size_t Descriptors() { return Locked(descriptors_).size(); }
  size_t Growers() { return Locked(growers_).size(); }

 private:
  template <typename T>
  T Locked(const T& value) {
    std::lock_guard<std::mutex> hold(lock_);
    return value;
  }
  // The bytes walked by an access at `offset` (under lock_), cluster by cluster: a descriptor stays
  // at the cluster of the last byte it read or wrote.
  int64_t Walk(int fd, int64_t offset, int64_t count) {
    // A descriptor opened anew, maybe with the number of one closed before, starts at the first
    // cluster: its open file has no owner set yet.
    if (fcntl(fd, F_GETOWN) != getpid()) {
      fcntl(fd, F_SETOWN, getpid());
      places_[fd] = 0;
    }
    int64_t& at = places_[fd];
    const int64_t cluster = offset / kCluster;
    const int64_t walk = (cluster >= at ? cluster - at : cluster) * kCluster;
    at = (offset + std::max<int64_t>(count, 1) - 1) / kCluster;
    return walk;
  }
  static constexpr int64_t kCluster = 4096;

  const bool walks_;
  const int64_t size_;
  std::mutex lock_;
  std::map<int, int64_t> places_;  // descriptor -> the cluster of its last access
  std::set<int> growers_, descriptors_;
  int64_t partWalks_ = 0, firstPartWalk_ = -1;
  int trailerWalks_ = 0, throughOwn_ = 0, throughHeld_ = 0, backWalks_ = 0;
};

// A disk that walks: the parts' writes go through descriptors of their own, opened after the file
// has its length and never changing it, each close behind where it writes, so that none walks back
// from the file's start (one of them may take every write, where the chunks come in order).
// Elsewhere the held descriptor takes them.
TEST_F(EngineTest, AFatDiskThroughFuseIsWrittenByDescriptorsThatWalkForward) {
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
      EXPECT_EQ(disk.Growers(), 1u);
      if (walks) {
        EXPECT_EQ(disk.ThroughHeld(), 0);
        EXPECT_GT(disk.ThroughOwn(), 0);
        // Each forward only: one descriptor for every write walked back from the start 2 to 18 times.
        EXPECT_EQ(disk.BackWalks(), 0) << "walked " << disk.PartWalks();
        EXPECT_LE(disk.Descriptors(), 16u);
      } else {
        EXPECT_EQ(disk.ThroughOwn(), 0);
        EXPECT_EQ(disk.Descriptors(), 1u);
      }
    }
  }
}

// A download paused far into its file, started again on a disk that walks: the claim's trailer is
// walked to once (through the descriptor that looks at it; the one that then holds the file is told
// to be the same by its numbers), and a descriptor of its own walks to where the first parts go
// while their bytes come, so that the first of them is not written with a walk from the file's start.
TEST_F(EngineTest, AResumeOnADiskThatWalksWalksToItsTrailerOnceAndToItsPartsAhead) {
  const int64_t size = 48 * MiB;
  const int done = 40;
  FileHost host(server_, "/f/resume", MakeBlob(size, 85));
  ServeListFor({&host}, size, host.Crc(), 1);
  const DowningItem row = Row(L"resume/f.bin", size, L"resume");
  {
    // Paused with the first parts in: the file holds them, and its map names them.
    DownloadFile paused(row.share_fsid);
    paused.size = size;
    paused.crc32 = host.Crc();
    paused.part_mib = 1;
    std::filesystem::create_directories(Path("resume"));
    paused.SetTargetPath(Utf8ToWide(Path("resume/f.bin")));
    paused.BuildTempName(0);
    const std::string temp = WideToUtf8(paused.temp_path);
    const std::wstring bits = L"00" + std::wstring(done, L'1') + std::wstring(size / MiB - done, L'0');
    ASSERT_FALSE(testsupport::ClaimTemporaryFile(temp, size, paused.progress_key, bits).empty());
    const int fd = open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, host.Data().data(), done * MiB, 0), done * MiB);
    close(fd);
  }
  WalkingDisk disk(true, size);
  {
    enginetest::Installed installed(disk);
    RunFlow(row);
  }
  EXPECT_EQ(LastLine(), L"resume,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(testsupport::ReadFile(Path("resume/f.bin")) == host.Data());
  std::set<int64_t> rest;
  for (int64_t part = done; part < size / MiB; ++part) rest.insert(part * MiB);
  EXPECT_EQ(PartStarts(host), rest);
  // The file has its length: nothing is reserved.
  EXPECT_FALSE(HasLine(L"resume,downing,预分配硬盘空间中,0,0,00:00:00"));
  EXPECT_EQ(disk.TrailerWalks(), 1);
  // The transfers under way span 16 parts.
  EXPECT_LE(disk.FirstPartWalk(), 16 * MiB);
}

// fusefat's own sync reaches no disk: what it wrote waits in the page cache of the disk under it (the
// image file or block device the driver writes to). A layer that answers so: the disk under the
// driver is a file of the test's, or cannot be told (every disk is synced then); each sync costs
// what the test says, and a sync of every disk may hang until let go, as it does while another stick
// has much unwritten; a sync of that disk may hang too, or fail. It records the order of syncs, map
// saves, the finish's cut, the map's deletion and the row's move, and counts maps that named a part
// written after the last sync that ended had begun.
class UnderTheDriver : public FileIo {
 public:
  UnderTheDriver(std::string disk, int64_t size, int64_t partBytes)
      : disk_(std::move(disk)), size_(size), partBytes_(partBytes) {}
  ~UnderTheDriver() override {
    // A sync left running by a stop ends before the layer goes.
    std::unique_lock<std::mutex> hold(lock_);
    hung_ = hangDisk_ = false;
    wake_.notify_all();
    wake_.wait(hold, [&] { return syncing_ == 0; });
  }

  bool SyncReachesDisk(int) override { return false; }
  int OpenDiskUnder(int) override {
    return disk_.empty() ? -1 : open(disk_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  bool SyncDisk(int fd) override {
    bool fails = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      fails = failDisk_;
    }
    Sync(fails ? 'F' : 'S');
    if (fails) errno = EIO;
    return !fails && fsync(fd) == 0;
  }
  void SyncEverything() override { Sync('E'); }
  bool Datasync(int fd) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (letGoAtFileSync_) {
        letGoAtFileSync_ = false;
        letGone_ = true;
        hung_ = hangDisk_ = false;
        wake_.notify_all();
      }
    }
    return FileIo::Datasync(fd);
  }
  ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
    if (writeCost.count() > 0) std::this_thread::sleep_for(writeCost);
    const ssize_t n = FileIo::Pwrite(fd, bytes, count, offset);
    std::lock_guard<std::mutex> hold(lock_);
    if (n > 0 && offset < size_) {
      written_ += n;
      for (int64_t part = offset / partBytes_; part * partBytes_ < offset + n; ++part) lastWrite_[part] = ++writes_;
    }
    return n;
  }
  bool SaveMap(const std::string& key, const std::wstring& text) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      bool names = false;
      for (size_t k = 2; k < text.size() && text[k] != L'@' && text[k] != L'>'; ++k) {
        if (text[k] != L'1') continue;
        names = true;
        if (lastWrite_[static_cast<int64_t>(k - 2)] > durable_) ++untrue_;
      }
      // Maps that name a part, not the finish's record.
      if (names && text.find(L'>') == std::wstring::npos) events_ += 'M';
    }
    return FileIo::SaveMap(key, text);
  }
  bool Truncate(int fd, int64_t length) override {
    struct stat st {};
    if (fstat(fd, &st) == 0 && length < st.st_size) Note('C');
    return FileIo::Truncate(fd, length);
  }
  bool DeleteMap(const std::string& key) override {
    Note('D');
    return FileIo::DeleteMap(key);
  }
  bool MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey) override {
    Note('V');
    return FileIo::MoveToDowned(item, shareFsid, mapKey);
  }

  // Every sync of every disk from now on hangs until LetGo.
  void Hang() {
    std::lock_guard<std::mutex> hold(lock_);
    hung_ = true;
  }
  // The syncs of the disk under the driver that begin once `after` is among the events ('\0': every
  // one) hang until LetGo.
  void HangDiskFrom(char after) {
    std::lock_guard<std::mutex> hold(lock_);
    hangDisk_ = true;
    hangAfter_ = after;
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(lock_);
    hung_ = hangDisk_ = false;
    wake_.notify_all();
  }
  // Every sync of the disk under the driver fails (EIO) from now on, or none.
  void FailDiskSyncs(bool fail) {
    std::lock_guard<std::mutex> hold(lock_);
    failDisk_ = fail;
  }
  // The next sync of the file itself (not of the disk under the driver) lets every hung sync go and
  // hangs no more; the syncs begun after it are counted.
  void LetGoAtTheNextFileSync() {
    std::lock_guard<std::mutex> hold(lock_);
    letGoAtFileSync_ = true;
  }
  bool LetGone() {
    std::lock_guard<std::mutex> hold(lock_);
    return letGone_;
  }
  int SyncsBegunSinceLetGo() {
    std::lock_guard<std::mutex> hold(lock_);
    return begunSinceLetGo_;
  }
  // Bytes of the download written.
  int64_t Written() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  int Hanging() {
    std::lock_guard<std::mutex> hold(lock_);
    return hanging_;
  }
  // S: the disk under the driver synced, F: its sync failed, E: every disk synced, M: a map naming
  // parts saved, C: the token cut off, D: a map deleted, V: a row moved to the finished list with its
  // map.
  std::string Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  int Untrue() {
    std::lock_guard<std::mutex> hold(lock_);
    return untrue_;
  }
  void WaitForSyncs(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait(hold, [&] { return ended_ >= n; });
  }

  std::chrono::milliseconds firstSyncCost{0}, syncCost{0};  // the first sync's, and every other's
  std::chrono::milliseconds writeCost{0};                   // of each write: a download that lasts

 private:
  void Note(char event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_ += event;
  }
  void Sync(char event) {
    std::unique_lock<std::mutex> hold(lock_);
    const uint64_t before = writes_;
    ++syncing_;
    if (letGone_) ++begunSinceLetGo_;
    const auto cost = syncs_++ == 0 ? firstSyncCost : syncCost;
    const auto hangs = [&] {
      return event == 'E' ? hung_ : hangDisk_ && (hangAfter_ == '\0' || events_.find(hangAfter_) != std::string::npos);
    };
    if (hangs()) {
      ++hanging_;
      wake_.wait(hold, [&] { return !hangs(); });
      --hanging_;
    }
    hold.unlock();
    std::this_thread::sleep_for(cost);
    hold.lock();
    durable_ = std::max(durable_, before);
    events_ += event;
    ++ended_;
    --syncing_;
    wake_.notify_all();
  }

  const std::string disk_;  // "" : it cannot be told
  const int64_t size_, partBytes_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::map<int64_t, uint64_t> lastWrite_;  // part -> its last write
  uint64_t writes_ = 0, durable_ = 0;      // writes made, and those a sync that ended began after
  int syncs_ = 0, syncing_ = 0, ended_ = 0, hanging_ = 0, untrue_ = 0, begunSinceLetGo_ = 0;
  int64_t written_ = 0;
  bool hung_ = false, hangDisk_ = false, failDisk_ = false, letGoAtFileSync_ = false, letGone_ = false;
  char hangAfter_ = '\0';
  std::string events_;
};

// Holds the host's answers to requests from `from` on until Open. Shared with the connections'
// threads, which may still hold it after the test.
class AnswerGate {
 public:
  static std::shared_ptr<AnswerGate> Hold(FileHost& host, int64_t from) {
    auto gate = std::make_shared<AnswerGate>();
    host.SetBeforeAnswer([gate, from](int64_t first) {
      std::unique_lock<std::mutex> hold(gate->lock_);
      if (first >= from) gate->wake_.wait(hold, [&] { return gate->open_; });
    });
    return gate;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    wake_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool open_ = false;
};

// There a map that names parts is saved only after a sync of the disk under the driver, where that
// can be told (a sync of every disk otherwise), while that is cheap: the verdict is taken on that
// disk's cost, and only a sync that stays slow (a slow stick) makes the saver give it up, not one
// slow moment. The download goes on either way.
TEST_F(EngineTest, WhereAFilesSyncReachesNoDiskAMapWaitsForASyncOfTheDiskUnderIt) {
  using std::chrono::milliseconds;
  const int64_t size = 48 * MiB;
  struct Case {
    const char* name;
    bool told;                         // the disk under the driver can be told
    milliseconds firstCost, restCost;  // of its syncs
    bool givenUp;                      // the saver stops syncing
  } cases[] = {
      {"told, cheap", true, milliseconds(0), milliseconds(0), false},
      {"told, a slow stick", true, milliseconds(300), milliseconds(300), true},
      {"not told, cheap", false, milliseconds(0), milliseconds(0), false},
      {"not told, one slow sync of every disk", false, milliseconds(400), milliseconds(0), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "under" + std::to_string(++n);
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(size, 83));
    ServeListFor({&host}, size, host.Crc(), 1);
    UnderTheDriver disk(c.told ? dir_.dir() + name + ".img" : "", size, MiB);
    disk.firstSyncCost = c.firstCost;
    disk.syncCost = c.restCost;
    disk.writeCost = milliseconds(8);
    if (c.givenUp) {
      // Parts are still to come once the saver has given the syncs up, however fast the machine:
      // the parts from 8k on are answered once k syncs have ended (k at most 3).
      host.SetBeforeAnswer(
          [&disk](int64_t first) { disk.WaitForSyncs(static_cast<int>(std::min<int64_t>(3, first / MiB / 8))); });
    }
    {
      enginetest::Installed installed(disk);
      RunFlow(Row(Utf8ToWide(name + "/f.bin"), size, id));
    }
    host.SetBeforeAnswer(nullptr);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(testsupport::ReadFile(Path(name + "/f.bin")) == host.Data());
    const std::string events = disk.Events();
    const char synced = c.told ? 'S' : 'E';
    // Another disk's write-back is not waited for where the disk under the driver is told.
    EXPECT_EQ(events.find(c.told ? 'E' : 'S'), std::string::npos) << events;
    ASSERT_NE(events.find('M'), std::string::npos) << events;
    const size_t cut = events.rfind('C');
    ASSERT_NE(cut, std::string::npos) << events;
    if (c.givenUp) {
      const size_t third = events.find(synced, events.find(synced, events.find(synced) + 1) + 1);
      EXPECT_EQ(std::count(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut), synced), 3) << events;
      EXPECT_NE(events.find('M', third), std::string::npos) << "maps are saved on: " << events;
    } else {
      EXPECT_EQ(disk.Untrue(), 0) << events;
      // Each save follows a sync of its own (the database pool may write two saves after their two
      // syncs), so no point of the record holds more maps than syncs.
      int syncs = 0, maps = 0;
      for (const char e : events) {
        syncs += e == synced;
        maps += e == 'M';
        if (maps > syncs) break;
      }
      EXPECT_LE(maps, syncs) << events;
      EXPECT_EQ(events[0], synced) << events;
    }
    // The finished file's name and length reach the disk before the row moves with its map, also
    // where the saves gave the syncs up: the finish comes once.
    const size_t cutSynced = events.find(synced, cut);
    ASSERT_NE(events.find('V'), std::string::npos) << events;
    EXPECT_LT(cutSynced, events.find('V')) << events;
  }
}

// A pause and the exit while a sync of every disk hangs (another stick writes back what it holds
// at 1 MB/s): neither waits for it, and the map they leave names only parts a sync that ended
// covered. Where the disk under the driver is told, every disk is never synced at all.
TEST_F(EngineTest, AStopDoesNotWaitForASyncOfOtherDisks) {
  const int64_t size = 64 * MiB;
  for (const bool told : {false, true}) {
    const bool exit = told;
    SCOPED_TRACE(told ? "the disk under the driver told, exit" : "not told, pause");
    const std::string name = told ? "told" : "untold";
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(size, 84));
    ServeListFor({&host}, size, host.Crc(), 1);
    UnderTheDriver disk(told ? dir_.dir() + name + ".img" : "", size, MiB);
    disk.writeCost = std::chrono::milliseconds(10);
    // The second half is answered only after the stop: the download is under way when it comes,
    // however fast the machine.
    const auto gate = AnswerGate::Hold(host, size / 2);
    enginetest::Installed installed(disk);
    disk.Hang();
    DownloadManager manager;
    ASSERT_TRUE(manager.Start(Row(Utf8ToWide(name + "/f.bin"), size, id)));
    const auto underWay = [&] { return told ? disk.Events().find('M') != std::string::npos : disk.Hanging() > 0; };
    EXPECT_TRUE(ui_.PumpUntil(underWay, kSlowWait)) << "a sync under way, or a map saved: " << disk.Events();
    StopRunning(manager, id, exit);
    gate->Open();
    EXPECT_EQ(manager.RunningThreads(), 0);
    Deliver();
    EXPECT_EQ(LastLine(), id + L",stop,已暂停,0,0,00:00:00");
    EXPECT_EQ(disk.Untrue(), 0) << disk.Events();
    if (told) {
      EXPECT_EQ(disk.Events().find('E'), std::string::npos) << disk.Events();
    } else {
      // The exit ends the process at once while one is left running.
      EXPECT_EQ(DeviceSyncsUnderWay(), 1);
    }
    disk.LetGo();
    EXPECT_TRUE(ui_.PumpUntil([] { return DeviceSyncsUnderWay() == 0; }, kSlowWait)) << DeviceSyncsUnderWay();
  }
}

// There the finish's commit (the row's move, which takes the map with it) and an empty file's wait
// for a sync of the disk under the driver that ended. A pause while that sync hangs ends the start
// "stopped", the row not moved and the map that records the final name kept (an empty file has
// none); the next start completes the finish, again only after such a sync, and one whose sync
// fails ends with the step's error, keeping the map.
TEST_F(EngineTest, WhereAFilesSyncReachesNoDiskTheFinishWaitsForTheDiskUnderIt) {
  struct Case {
    const char* name;
    int64_t size;
    const wchar_t* failed;  // when the sync fails
    int stoppedStarts;      // the finish's, then the next start's completing it
  };
  for (const Case& c : {Case{"finish", 3 * MiB, L"保存文件失败", 2}, Case{"empty", 0, L"创建文件失败0", 1}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("commit-") + c.name;
    const std::wstring id = Utf8ToWide(name);
    FileHost host(server_, "/f/" + name, MakeBlob(c.size, 86));
    ServeListFor({&host}, c.size, host.Crc(), 1);
    const DowningItem row = Row(Utf8ToWide(name + "/f.bin"), c.size, id);
    UnderTheDriver disk(dir_.dir() + name + ".img", c.size, MiB);
    enginetest::Installed installed(disk);
    const auto maps = [&] { return DBHelper::Instance().GetConfigKeys(ProgressKeyPrefix(id)); };
    const auto notMoved = [&] {
      EXPECT_EQ(disk.Events().find('V'), std::string::npos) << disk.Events();
      const std::vector<std::string> left = maps();
      ASSERT_EQ(left.size(), c.size > 0 ? 1u : 0u);
      // The final name stays recorded.
      if (c.size > 0) {
        EXPECT_NE(DBHelper::Instance().GetConfigData(left[0]).find(L'>'), std::wstring::npos);
      }
    };
    for (int start = 0; start < c.stoppedStarts; ++start) {
      SCOPED_TRACE("paused start " + std::to_string(start + 1));
      // The first start's saves go through; its finish's sync, after the cut, hangs.
      disk.HangDiskFrom(c.size > 0 && start == 0 ? 'C' : '\0');
      DownloadManager manager;
      ASSERT_TRUE(manager.Start(row));
      EXPECT_TRUE(
          ui_.PumpUntil([&] { return disk.Hanging() > 0 || LastLine().find(id + L",downed,") == 0; }, kSlowWait))
          << disk.Events();
      StopRunning(manager, id, false);
      disk.LetGo();
      EXPECT_TRUE(ui_.PumpUntil([] { return DeviceSyncsUnderWay() == 0; }, kSlowWait));
      Deliver();
      EXPECT_EQ(LastLine(), id + L",stop,已暂停,0,0,00:00:00");
      notMoved();
    }
    disk.FailDiskSyncs(true);
    RunFlow(row);
    EXPECT_EQ(LastLine(), id + L",error," + c.failed + L",0,0,00:00:00");
    notMoved();
    disk.FailDiskSyncs(false);
    const size_t from = disk.Events().size();
    RunFlow(row);
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(testsupport::ReadFile(Path(name + "/f.bin")) == host.Data());
    EXPECT_EQ(FilesIn(Path(name)), (std::set<std::string>{"f.bin"}));
    EXPECT_TRUE(maps().empty());
    const std::string events = disk.Events().substr(from);
    const size_t moved = events.find('V');
    ASSERT_NE(moved, std::string::npos) << events;
    EXPECT_NE(events.rfind('S', moved), std::string::npos) << events;
  }
}

// A stop waits for the disk under the driver once: one budget, however many of the download's steps
// wait. Here the saver's round under way at the stop waits for a sync that hangs; its last round
// comes once that wait is over, and the hung sync ends as it begins: that round neither waits for
// the sync nor begins another (which would wait a budget of its own), and saves nothing.
TEST_F(EngineTest, AStopWaitsForTheDiskUnderTheDriverOnce) {
  const int64_t size = 48 * MiB;
  FileHost host(server_, "/f/once", MakeBlob(size, 87));
  ServeListFor({&host}, size, host.Crc(), 1);
  UnderTheDriver disk(dir_.dir() + "once.img", size, MiB);
  disk.writeCost = std::chrono::milliseconds(2);
  // Parts are recorded while the first save's sync hangs, and the last third waits for the stop.
  const auto gate = AnswerGate::Hold(host, 2 * size / 3);
  enginetest::Installed installed(disk);
  disk.HangDiskFrom('\0');
  DownloadManager manager;
  ASSERT_TRUE(manager.Start(Row(L"once/f.bin", size, L"once")));
  EXPECT_TRUE(ui_.PumpUntil([&] { return disk.Hanging() > 0 && disk.Written() >= 2 * size / 3; }, kSlowWait))
      << disk.Written();
  // Nothing syncs the file now until the saver's next round: the writes are done.
  disk.LetGoAtTheNextFileSync();
  manager.Stop(L"once");
  gate->Open();
  StopRunning(manager, L"once", false);
  Deliver();
  EXPECT_EQ(LastLine(), L"once,stop,已暂停,0,0,00:00:00");
  EXPECT_TRUE(disk.LetGone()) << "the saver's last round did not come";
  EXPECT_EQ(disk.SyncsBegunSinceLetGo(), 0) << disk.Events();
  EXPECT_EQ(disk.Events().find('M'), std::string::npos) << disk.Events();
  EXPECT_TRUE(ui_.PumpUntil([] { return DeviceSyncsUnderWay() == 0; }, kSlowWait)) << DeviceSyncsUnderWay();
}

TEST(MountTable, TypeAndSourceOfAMount) {
  const std::string table =
      "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "46 28 0:42 / /mnt/stick rw,nosuid,nodev,relatime - fuse.fusefat fusefat rw,user_id=0,group_id=0\n"
      "47 28 8:17 / /media/u/CARD rw,relatime shared:40 master:3 - vfat /dev/sdb1 rw,fmask=0022\n"
      "48 28 0:43 / /mnt/b rw,relatime - fuse.fusefat /home/u/my\\040disk.img rw,user_id=0\n";
  struct Case {
    uint64_t id;
    const char* type;
    const char* source;
  } cases[] = {{28, "ext4", "/dev/vda"},
               {46, "fuse.fusefat", "fusefat"},
               {47, "vfat", "/dev/sdb1"},
               {48, "fuse.fusefat", "/home/u/my disk.img"},
               {99, "", ""},
               {2, "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(MountTypeIn(table, c.id), c.type) << c.id;
    EXPECT_EQ(MountSourceIn(table, c.id), c.source) << c.id;
  }
  EXPECT_EQ(MountPointIn(table, 46), "/mnt/stick");
  EXPECT_EQ(MountPointIn(table, 99), "");
  EXPECT_EQ(MountTypeIn("", 28), "");
  // The real table names the mount a file is on.
  EXPECT_FALSE(MountTypeOf("/proc/self/mountinfo").empty());
  EXPECT_EQ(MountTypeOf("/proc/self/mountinfo"), "proc");
}

TEST(MountTable, ConnectionAFuseDescriptorServes) {
  struct Case {
    const char* fdinfo;
    int64_t connection;
  } cases[] = {{"pos:\t0\nflags:\t02\nmnt_id:\t26\nino:\t5\nfuse_connection:\t42\n", 42},
               {"pos:\t0\nflags:\t02\nmnt_id:\t26\nino:\t5\n", -1},  // older kernels
               {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(FuseConnectionIn(c.fdinfo), c.connection) << c.fdinfo;
}

// Where the kernel names no connection, the driver is the one whose command line names the mount.
TEST(MountTable, ADriverNamedByTheMountPointOnItsCommandLine) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    const char* cwd;
    bool names;
  } cases[] = {
      {"fusefat\0-o\0rw+\0/dev/sdb1\0/mnt/stick\0"s, "/", true},
      {"fusefat\0-o\0rw+\0/dev/sdb1\0/mnt/stick/\0"s, "/", true},
      {"fusefat\0disk.img\0stick\0"s, "/mnt", true},  // relative to where it was started
      {"fusefat\0disk.img\0stick\0"s, "/home/u", false},
      {"fusefat\0/dev/sdb1\0/mnt/stick2\0"s, "/", false},
      {"/mnt/stick\0-f\0"s, "/", false},  // the program's own name
      {"fusefat\0/mnt/./x/../stick\0"s, "/", true},
      {""s, "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLineNames(c.cmdline, c.cwd, "/mnt/stick"), c.names) << c.cmdline;
  EXPECT_FALSE(CommandLineNames("fusefat\0stick\0"s, "", "/mnt/stick"));
}

}  // namespace
