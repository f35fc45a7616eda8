// How a download's part bytes reach its temporary file: through a page-cache window that follows
// what the syncs show the disk makes durable, through descriptors of their own where the file system
// walks the file to each write, and the syncs that make them durable before the map names them.
//
// Owned by the download's file record, which it reads for the held file, its name, the file layer,
// the stop request and the largest window. Writes come from the writer threads, syncs from the map
// saver; everything here may be called from any of the download's threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DownloadFile;
class FileIo;
struct DeviceSyncs;

// Syncs of a disk under a FUSE driver still running on threads of their own (a stop does not wait
// for them to end).
int DeviceSyncsUnderWay();

// errno of a failed write of `length` bytes at `offset` through `fd`, 0 when all was written
// (`written` says how much was). Pieces of at most 256 KiB: larger writes let recent kernels give
// the file large folios, whose allocation was measured at several times the cost of the copy.
int WriteAll(FileIo& io, int fd, const uint8_t* bytes, int64_t offset, int64_t length, int64_t& written);

class DiskWrites {
 public:
  explicit DiskWrites(const DownloadFile& file) : file_(file) {}
  DiskWrites(const DiskWrites&) = delete;
  DiskWrites& operator=(const DiskWrites&) = delete;

  // Writes bytes of a part at `offset` and starts their write-back. Past the window the writer
  // waits for the oldest ranges to be written back and drops them from the page cache; past about
  // a second of bytes not yet synced, it syncs the file. False when not all was written; the
  // failure then stands (Failed).
  bool Write(const uint8_t* bytes, int64_t offset, int64_t length);
  // What Sync covers is everything written before this mark, taken as the sync begins.
  struct SyncMark {
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point at{};
  };
  SyncMark Mark();
  // Syncs the file's data through every descriptor it was written through. False (the failure
  // stands) when a sync failed.
  bool Sync();
  // The ranges written before `mark` are on the disk: they leave the window, and what they took
  // tells the disk's pace.
  void Synced(const SyncMark& mark);
  // Where the file's own sync reaches no disk (FileIo::SyncReachesDisk), syncs the disk under the
  // driver (every disk where that cannot be told) while that is cheap, on a thread of its own; the
  // verdict holds until Reset. False when the bytes written before may not be on the disk: a stop
  // ended the wait first, or the sync failed (Failed then). True where no such sync is needed or
  // the verdict is that it is not cheap.
  bool SyncDevice();
  // The same before a commit that names the file open at `fd` (held by this record or not; `name`
  // for the log): the disk under its driver is synced whatever the verdict, which weighs the cost
  // of a sync per save, not of a commit that comes once.
  bool SyncDeviceFor(int fd, const std::string& name);
  // Whether the file system walks the file to each write (FileIo::WalksToWrite of the held file).
  bool WalksToWrite();
  // Where it does, and no descriptor of their own is open yet: opens one and has it walk to
  // `offset` now, where the first parts will be written (a resume far into the file), so that their
  // bytes find it there instead of walking from the file's start when they come.
  void ReachPlace(int64_t offset);
  // Closes the descriptors of their own: no write comes after the last save, and a FUSE driver
  // writes through a descriptor by the name it was opened with.
  void ClosePlaces();
  // True once a write, a sync or a write-back failed: what the page cache holds may never reach
  // the disk, so nothing more is recorded.
  bool Failed() const;
  bool FailedForRoom() const;
  void MarkFailed(int err);
  // Before the held file is closed: whatever is clean goes from the page cache, and the window
  // starts anew.
  void Close();
  // For a file held anew: no failure, and every verdict asked again.
  void Reset();

 private:
  struct CachedRange {
    int64_t offset;
    int64_t length;
    uint64_t seq;  // in the order written
  };
  // `bytes` written after `since` are durable now (under cacheLock_): the window follows the rate.
  void NoteDurable(int64_t bytes, std::chrono::steady_clock::time_point since);
  // The descriptor for a write of `length` bytes at `offset`: the held one, or where the file
  // system walks the file to each write, one of the places.
  int TakePlace(int64_t offset, int64_t length);
  // A new descriptor of its own for the held file (under placesLock_), -1 when it cannot be had.
  int OpenPlace();
  bool SyncPlaces();
  // Runs a sync of `syncs`' disk after the one under way, if any, and waits for it to end; false
  // when it failed (Failed then) or a stop ended the wait.
  bool WaitForDevice(const std::shared_ptr<DeviceSyncs>& syncs);
  // Whether a stop has had its wait for the disk under the driver: kDeviceSyncOnStop from when the
  // first wait saw it, once for the record however many wait (the saver's round under way, its
  // last one, the finish).
  bool StopWaitOver();
  bool Stopping() const;
  int HeldFd() const;
  FileIo& Io() const;
  // Drops written ranges from the page cache once they are on the disk.
  void Uncache(const std::deque<CachedRange>& ranges);

  const DownloadFile& file_;
  mutable std::mutex failLock_;
  int failure_ = 0;  // errno of the first failed write or sync
  std::mutex cacheLock_;
  std::deque<CachedRange> cached_;  // written, maybe still in the page cache; oldest first
  int64_t cachedBytes_ = 0;
  // Written back, maybe not yet on the disk: a device (or the disk under a FUSE driver) may hold
  // what it was handed. Oldest first: seq and length.
  std::deque<std::pair<uint64_t, int64_t>> handed_;
  int64_t handedBytes_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t syncedSeq_ = 0;                                // every range written before it is durable
  int64_t window_ = 0;                                    // what the window holds at most now; 0 until the first write
  int64_t durable_ = 0;                                   // bytes made durable since the last measure
  std::chrono::steady_clock::time_point measureSince_{};  // they were all written after this
  double rate_ = 0;                                       // bytes a second the disk was seen to make durable
  struct Place {
    int fd;
    int64_t end;  // where its last write ends
  };
  std::mutex placesLock_;
  std::vector<Place> places_;
  int walks_ = -1;  // WalksToWrite of the held file; -1 until asked
  std::mutex deviceLock_;
  bool deviceAsked_ = false;
  bool deviceCheap_ = true;  // the verdict, kept while the file is held anew
  // Where a file's own sync reaches no disk: the syncs of the disk under the driver, shared with
  // the thread that runs them (which a stop leaves behind).
  std::shared_ptr<DeviceSyncs> device_;
  std::mutex stopLock_;
  std::chrono::steady_clock::time_point stopSeen_{};  // by a wait for the disk under the driver
};
