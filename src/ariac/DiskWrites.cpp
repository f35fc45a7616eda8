// How a download's part bytes reach its temporary file (see DiskWrites.h).
#include "ariac/DiskWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>

#include "Utils/Log.h"
#include "ariac/DownloadFile.h"

namespace {

constexpr int64_t kWritePieceBytes = 256 << 10;

// The page-cache window: it starts at kFirstCacheWindowBytes and then holds kWriteBackSpan of
// what the syncs make durable per second, measured over kRateSpan or kRateBytes at a time, never
// less than kLeastCacheWindowBytes, growing to at most twice what it was at each measure. What is
// written and not yet synced stays under kUnsyncedWindows windows once the disk's pace is known
// (about a second of it), under one before.
constexpr int64_t kFirstCacheWindowBytes = 8 << 20;
constexpr int64_t kLeastCacheWindowBytes = 2 << 20;
constexpr double kWriteBackSpan = 0.5;  // seconds
constexpr std::chrono::milliseconds kRateSpan{250};
constexpr int64_t kRateBytes = 8 << 20;
constexpr int64_t kUnsyncedWindows = 2;

// Where a file's own sync reaches no disk (fusefat), the disk under the driver is synced before
// each map save while that is cheap: once kSlowDeviceSyncs syncs in a row took longer than
// kCheapDeviceSync each, the saver stops doing it for the download. A slow stick is slow at every
// sync; a busy moment of the machine (or another disk's write-back, where every disk is synced)
// makes one slow.
constexpr std::chrono::milliseconds kCheapDeviceSync{250};
constexpr int kSlowDeviceSyncs = 3;
// How long a stop still waits for syncs of the disk under a driver, from when a wait first sees it:
// once per file record, however many wait.
constexpr std::chrono::milliseconds kDeviceSyncOnStop{500};
constexpr std::chrono::milliseconds kStopPoll{20};

// Descriptors of their own for the writes, where the file system walks the file to each: one per
// transfer at most.
constexpr size_t kMostPlaces = 16;

}  // namespace

// The syncs of the disk under a FUSE driver whose file syncs reach no disk, each on a thread of its
// own: a sync of every disk waits for every disk's write-back, a slow stick's elsewhere too, and a
// stop waits for neither that nor this stick's. Shared by the file record and the thread of the
// sync under way, which may outlive the record.
struct DeviceSyncs {
  DeviceSyncs(FileIo& fileIo, int diskFd, std::string file) : io(fileIo), disk(diskFd), name(std::move(file)) {}
  ~DeviceSyncs() {
    if (disk >= 0) close(disk);
  }
  DeviceSyncs(const DeviceSyncs&) = delete;
  DeviceSyncs& operator=(const DeviceSyncs&) = delete;

  FileIo& io;
  const int disk;          // the disk under the driver, -1: every disk is synced
  const std::string name;  // the file, for the log
  std::mutex lock;
  std::condition_variable ended;
  uint64_t begun = 0, done = 0;  // syncs begun, and the last that ended
  int failure = 0;               // errno of the last that ended, 0 when it went well
  int slowInARow = 0;
  bool cheap = true;  // the verdict
};

namespace {

std::atomic<int> g_deviceSyncs{0};

void RunDeviceSync(const std::shared_ptr<DeviceSyncs>& syncs, uint64_t ticket) {
  const auto began = std::chrono::steady_clock::now();
  int err = 0;
  if (syncs->disk < 0) {
    syncs->io.SyncEverything();
  } else if (!syncs->io.SyncDisk(syncs->disk)) {
    err = errno != 0 ? errno : EIO;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  std::lock_guard<std::mutex> hold(syncs->lock);
  syncs->done = ticket;
  syncs->failure = err;
  syncs->slowInARow = took > kCheapDeviceSync ? syncs->slowInARow + 1 : 0;
  if (syncs->cheap && syncs->slowInARow >= kSlowDeviceSyncs) {
    syncs->cheap = false;
    VLOG_INFO("%d syncs of %s in a row took over %.2f s (the last %.2f s): the part map of %s is saved without one",
              kSlowDeviceSyncs, syncs->disk < 0 ? "every disk" : "the disk under the driver",
              std::chrono::duration<double>(kCheapDeviceSync).count(), std::chrono::duration<double>(took).count(),
              syncs->name.c_str());
  }
  syncs->ended.notify_all();
}

}  // namespace

int DeviceSyncsUnderWay() { return g_deviceSyncs.load(); }

int WriteAll(FileIo& io, int fd, const uint8_t* bytes, int64_t offset, int64_t length, int64_t& written) {
  while (written < length) {
    const int64_t piece = std::min(length - written, kWritePieceBytes);
    const ssize_t n = io.Pwrite(fd, bytes + written, static_cast<size_t>(piece), offset + written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return EIO;
    written += n;
  }
  return 0;
}

int DiskWrites::HeldFd() const { return file_.temp_file.Fd(); }

FileIo& DiskWrites::Io() const { return *file_.io; }

bool DiskWrites::Stopping() const { return file_.stop_flag && file_.stop_flag->load(); }

bool DiskWrites::Write(const uint8_t* bytes, int64_t offset, int64_t length) {
  if (!file_.temp_file.IsOpen() || length < 0) return false;
  const int fd = HeldFd();
  const int through = TakePlace(offset, length);
  int64_t written = 0;
  if (const int err = WriteAll(Io(), through, bytes, offset, length, written); err != 0) {
    VLOG("WriteToFile error write=%ld bufflen=%ld %s", static_cast<long>(written), static_cast<long>(length),
         std::strerror(err));
    // A disk that refused a write (read-only now, failing, full) refuses the rest too.
    MarkFailed(err);
    return false;
  }
  // Start the write-back now: the disk then works alongside the transfers, and the sync before
  // the next map save finds little left to do.
  sync_file_range(through, offset, length, SYNC_FILE_RANGE_WRITE);

  // Past the window, the oldest ranges leave the page cache once they are written back. Their
  // pages serve the next writes: a download goes over the same few pages of memory instead of a
  // new one for every byte, and leaves the rest of the cache to the user's programs. Written back
  // is not yet on the disk where something stands between that holds what it was handed (a
  // stick's queue, the page cache of the disk under a FUSE driver): only a sync tells that. So
  // past about a second of bytes not yet synced the writer syncs, and the window follows what
  // the syncs make durable: about half a second of the disk, so that a stop's last sync is short
  // on any disk. Once a stop is asked for, nobody waits for the disk here any more.
  std::deque<CachedRange> settled;
  bool syncDue = false;
  SyncMark mark;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    if (window_ == 0) {
      window_ = std::min(file_.cache_window, kFirstCacheWindowBytes);
      measureSince_ = std::chrono::steady_clock::now();
      syncedSeq_ = nextSeq_;
    }
    cached_.push_back({offset, length, nextSeq_++});
    cachedBytes_ += length;
    while (cachedBytes_ > window_ && !cached_.empty() && !Stopping()) {
      const CachedRange& oldest = cached_.front();
      settled.push_back(oldest);
      handed_.emplace_back(oldest.seq, oldest.length);
      handedBytes_ += oldest.length;
      cachedBytes_ -= oldest.length;
      cached_.pop_front();
    }
    const int64_t unsynced = rate_ > 0 ? kUnsyncedWindows * window_ : window_;
    syncDue = cachedBytes_ + handedBytes_ > unsynced && !Stopping();
    if (syncDue) mark = {nextSeq_, std::chrono::steady_clock::now()};
  }
  for (const CachedRange& range : settled) {
    if (!Io().WaitWrittenBack(fd, range.offset, range.length)) {
      const int err = errno;
      VLOG("part data write-back failed %s", std::strerror(err));
      MarkFailed(err);
    }
  }
  Uncache(settled);
  if (syncDue && Sync()) Synced(mark);
  return true;
}

void DiskWrites::NoteDurable(int64_t bytes, std::chrono::steady_clock::time_point since) {
  durable_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  const auto span = now - measureSince_;
  // No time has passed (the clock's grain): there is no rate to tell yet.
  if ((span < kRateSpan && durable_ < kRateBytes) || span <= std::chrono::steady_clock::duration::zero()) return;
  // Every byte counted was written after measureSince_, so the disk took no more than the span for
  // them: however the syncs bunch up, the rate is never above the disk's. What becomes durable is
  // what comes in once the window is full: the disk's pace where it is behind, else the transfers'
  // (the disk then keeps up, and holds little unwritten whatever the window).
  const double rate = static_cast<double>(durable_) / std::chrono::duration<double>(span).count();
  rate_ = rate_ == 0 ? rate : (rate_ + rate) / 2;
  const auto held = static_cast<int64_t>(rate_ * kWriteBackSpan);
  const int64_t least = std::min(file_.cache_window, kLeastCacheWindowBytes);
  window_ = std::clamp(std::min(held, 2 * window_), least, file_.cache_window);
  durable_ = 0;
  // What the next measure counts was written after the sync that made this one began.
  measureSince_ = since;
}

DiskWrites::SyncMark DiskWrites::Mark() {
  std::lock_guard<std::mutex> hold(cacheLock_);
  return {nextSeq_, std::chrono::steady_clock::now()};
}

bool DiskWrites::Sync() {
  // The descriptor the parts were written through: the file this record holds, whatever may
  // stand at its name meanwhile.
  if (!Io().Datasync(HeldFd()) || !SyncPlaces()) {
    const int err = errno;
    VLOG("part data sync failed %s", std::strerror(err));
    MarkFailed(err);
    return false;
  }
  return true;
}

void DiskWrites::Synced(const SyncMark& mark) {
  std::deque<CachedRange> synced;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    // A sync begun before the last one counted covers nothing more (two may run at once).
    if (window_ == 0 || mark.seq <= syncedSeq_) return;
    int64_t bytes = 0;
    while (!handed_.empty() && handed_.front().first < mark.seq) {
      handedBytes_ -= handed_.front().second;
      bytes += handed_.front().second;
      handed_.pop_front();
    }
    while (!cached_.empty() && cached_.front().seq < mark.seq) {
      cachedBytes_ -= cached_.front().length;
      bytes += cached_.front().length;
      synced.push_back(cached_.front());
      cached_.pop_front();
    }
    syncedSeq_ = mark.seq;
    if (bytes > 0) NoteDurable(bytes, mark.at);
  }
  Uncache(synced);
}

bool DiskWrites::WalksToWrite() {
  std::lock_guard<std::mutex> hold(placesLock_);
  if (walks_ < 0 && file_.temp_file.IsOpen()) walks_ = Io().WalksToWrite(HeldFd()) ? 1 : 0;
  return walks_ == 1;
}

int DiskWrites::TakePlace(int64_t offset, int64_t length) {
  if (!WalksToWrite()) return HeldFd();
  std::lock_guard<std::mutex> hold(placesLock_);
  // The descriptor closest behind the write walks the least (a part's next chunk finds the one its
  // last went through); one ahead of it walks from the file's start, as a new one does.
  Place* best = nullptr;
  for (Place& p : places_)
    if (p.end <= offset && (!best || p.end > best->end)) best = &p;
  if (!best && places_.size() < kMostPlaces) {
    if (const int opened = OpenPlace(); opened >= 0) {
      places_.push_back({opened, 0});
      best = &places_.back();
    }
  }
  if (!best) {
    if (places_.empty()) return HeldFd();
    best = &*std::min_element(places_.begin(), places_.end(),
                              [](const Place& a, const Place& b) { return a.end < b.end; });
  }
  best->end = offset + length;
  return best->fd;
}

int DiskWrites::OpenPlace() {
  // Opened only now that the file has its length: one opened before keeps an empty file's entry and
  // would start a second cluster chain. The length changes through the held one only; reading lets
  // a descriptor walk to a place before it writes there.
  const int opened = open(NarrowPath(file_.temp_path).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  FileIo::Stat held, same;
  if (opened >= 0 && Io().StatFd(HeldFd(), held) && Io().StatFd(opened, same) && held.dev == same.dev &&
      held.ino == same.ino)
    return opened;
  if (opened >= 0) close(opened);
  return -1;
}

void DiskWrites::ReachPlace(int64_t offset) {
  if (!WalksToWrite() || offset < 0 || offset >= file_.size) return;
  std::lock_guard<std::mutex> hold(placesLock_);
  if (!places_.empty()) return;
  const int opened = OpenPlace();
  if (opened < 0) return;
  // A read there walks the descriptor's place in the cluster chain as a write would.
  uint8_t byte = 0;
  Io().Pread(opened, &byte, 1, offset);
  places_.push_back({opened, offset});
}

bool DiskWrites::SyncDevice() {
  std::shared_ptr<DeviceSyncs> syncs;
  {
    std::lock_guard<std::mutex> hold(deviceLock_);
    if (!deviceAsked_ && file_.temp_file.IsOpen()) {
      deviceAsked_ = true;
      if (!Io().SyncReachesDisk(HeldFd())) {
        const int disk = Io().OpenDiskUnder(HeldFd());
        device_ = std::make_shared<DeviceSyncs>(Io(), disk, NarrowPath(file_.temp_path));
        device_->cheap = deviceCheap_;
        if (disk < 0) VLOG_INFO("the disk under %s cannot be told: every disk is synced", device_->name.c_str());
      }
    }
    syncs = device_;
  }
  if (!syncs) return true;
  // Where a file's own sync reaches no disk, only a sync of the disk under the driver does; it is
  // used while it is cheap. Else the map is as durable as the system's write-back makes it, and the
  // disk is to be ejected before it is pulled.
  {
    std::lock_guard<std::mutex> hold(syncs->lock);
    if (!syncs->cheap) return true;
  }
  return WaitForDevice(syncs);
}

bool DiskWrites::SyncDeviceFor(int fd, const std::string& name) {
  if (Io().SyncReachesDisk(fd)) return true;
  const int disk = Io().OpenDiskUnder(fd);
  if (disk < 0) VLOG_INFO("the disk under %s cannot be told: every disk is synced", name.c_str());
  return WaitForDevice(std::make_shared<DeviceSyncs>(Io(), disk, name));
}

bool DiskWrites::StopWaitOver() {
  if (!Stopping()) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(stopLock_);
  if (stopSeen_ == std::chrono::steady_clock::time_point{}) stopSeen_ = now;
  return now - stopSeen_ >= kDeviceSyncOnStop;
}

bool DiskWrites::WaitForDevice(const std::shared_ptr<DeviceSyncs>& syncs) {
  // A sync begun now would end after the stop's wait: nobody would wait for it.
  if (StopWaitOver()) return false;
  std::unique_lock<std::mutex> hold(syncs->lock);
  const auto waitUntil = [&](const auto& ready) {
    while (!ready()) {
      if (StopWaitOver()) return false;
      syncs->ended.wait_for(hold, kStopPoll);
    }
    return true;
  };
  // One still under way began before some of the bytes this one is for were written.
  if (!waitUntil([&] { return syncs->done == syncs->begun; })) return false;
  const uint64_t ticket = ++syncs->begun;
  ++g_deviceSyncs;
  hold.unlock();
  const auto run = [syncs, ticket] {
    RunDeviceSync(syncs, ticket);
    --g_deviceSyncs;
  };
  try {
    std::thread(run).detach();
  } catch (const std::exception&) {
    run();  // no thread to be had: on this one
  }
  hold.lock();
  if (!waitUntil([&] { return syncs->done >= ticket; })) return false;
  if (syncs->failure != 0) {
    VLOG("the sync of the disk under %s failed %s", syncs->name.c_str(), std::strerror(syncs->failure));
    MarkFailed(syncs->failure);
    return false;
  }
  return true;
}

bool DiskWrites::SyncPlaces() {
  std::lock_guard<std::mutex> hold(placesLock_);
  for (const Place& p : places_)
    if (!Io().Datasync(p.fd)) return false;
  return true;
}

void DiskWrites::ClosePlaces() {
  std::lock_guard<std::mutex> hold(placesLock_);
  for (const Place& p : places_) close(p.fd);
  places_.clear();
  walks_ = -1;
}

void DiskWrites::Uncache(const std::deque<CachedRange>& ranges) {
  // Only clean pages go: a range written again meanwhile keeps its new pages until their turn.
  for (const CachedRange& range : ranges) posix_fadvise(HeldFd(), range.offset, range.length, POSIX_FADV_DONTNEED);
}

bool DiskWrites::Failed() const {
  std::lock_guard<std::mutex> hold(failLock_);
  return failure_ != 0;
}

bool DiskWrites::FailedForRoom() const {
  std::lock_guard<std::mutex> hold(failLock_);
  return failure_ == ENOSPC || failure_ == EDQUOT;
}

void DiskWrites::MarkFailed(int err) {
  std::lock_guard<std::mutex> hold(failLock_);
  if (failure_ == 0) failure_ = err != 0 ? err : EIO;
}

void DiskWrites::Close() {
  // Whatever the ranges left behind that is clean by now (pages shared by two ranges, say).
  if (file_.temp_file.IsOpen()) posix_fadvise(HeldFd(), 0, 0, POSIX_FADV_DONTNEED);
  {
    // The disk under the driver is not held while the file is not; the same file held anew (by its
    // new name, say) keeps the verdict.
    std::lock_guard<std::mutex> hold(deviceLock_);
    if (device_) {
      std::lock_guard<std::mutex> verdict(device_->lock);
      deviceCheap_ = device_->cheap;
    }
    device_.reset();
    deviceAsked_ = false;
  }
  std::lock_guard<std::mutex> hold(cacheLock_);
  cached_.clear();
  cachedBytes_ = 0;
  handed_.clear();
  handedBytes_ = 0;
  window_ = 0;
  durable_ = 0;
  rate_ = 0;
}

void DiskWrites::Reset() {
  {
    // Asked again for each file.
    std::lock_guard<std::mutex> hold(deviceLock_);
    device_.reset();
    deviceAsked_ = false;
    deviceCheap_ = true;
  }
  std::lock_guard<std::mutex> hold(failLock_);
  failure_ = 0;
}
