// How a download's part bytes reach its temporary file (see DiskWrites.h).
#include "ariac/DiskWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The longest a sync of every disk may take before each map save, where a file's own sync
// reaches no disk (fusefat): past it, the saver stops doing it for the download.
constexpr std::chrono::milliseconds kCheapDeviceSync{250};

// Descriptors of their own for the writes, where the file system walks the file to each: one per
// transfer at most.
constexpr size_t kMostPlaces = 16;

}  // namespace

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
  if (syncDue) {
    if (!SyncFile()) {
      const int err = errno;
      VLOG("part data sync failed %s", std::strerror(err));
      MarkFailed(err);
    } else {
      Synced(mark);
    }
  }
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

bool DiskWrites::SyncFile() {
  // The descriptor the parts were written through: the file this record holds, whatever may
  // stand at its name meanwhile.
  return Io().Datasync(HeldFd()) && SyncPlaces();
}

bool DiskWrites::Sync() {
  if (!SyncFile()) {
    const int err = errno;
    VLOG("part data sync failed %s", std::strerror(err));
    MarkFailed(err);
    return false;
  }
  SyncDevice();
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
    // Opened only now that the file has its length: one opened before keeps an empty file's
    // entry and would start a second cluster chain. The length changes through the held one only.
    const int opened = open(NarrowPath(file_.temp_path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    FileIo::Stat held, same;
    if (opened >= 0 && Io().StatFd(HeldFd(), held) && Io().StatFd(opened, same) && held.dev == same.dev &&
        held.ino == same.ino) {
      places_.push_back({opened, 0});
      best = &places_.back();
    } else if (opened >= 0) {
      close(opened);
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

void DiskWrites::SyncDevice() {
  if (deviceSync_ < 0) deviceSync_ = Io().SyncReachesDisk(HeldFd()) ? 0 : 1;
  if (deviceSync_ == 0) return;
  // Where a file's own sync reaches no disk, only a sync of everything does; it is used while it is
  // cheap (the disk under the driver fast, little else waiting). Else the map is as durable as the
  // system's write-back makes it, and the disk is to be ejected before it is pulled.
  const auto began = std::chrono::steady_clock::now();
  Io().SyncEverything();
  const auto took = std::chrono::steady_clock::now() - began;
  if (took > kCheapDeviceSync) {
    deviceSync_ = 0;
    VLOG_INFO("a sync of every disk took %.2f s: the part map of %s is saved without one",
              std::chrono::duration<double>(took).count(), NarrowPath(file_.temp_path).c_str());
  }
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
  // Asked again for each file: the same file held anew (by its new name, say) keeps the verdict.
  deviceSync_ = -1;
  std::lock_guard<std::mutex> hold(failLock_);
  failure_ = 0;
}
