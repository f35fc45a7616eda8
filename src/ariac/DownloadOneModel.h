// One running download: the queue row, its progress reporter, its file and its part table.
//
// The model is shared (std::shared_ptr) between the download manager (UI thread) and the
// download thread. The only thing the UI thread does to it is Stop(), which sets flags from
// false to true; the download thread polls them. Everything else belongs to the download thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DAL/DownItems.h"
#include "ariac/DownloadFile.h"
#include "ariac/DownloadProg.h"

// Written by the constructors of the model and of every part, checked before each step and in
// every transfer callback; never changed.
struct ValidityStamp {
  static constexpr uint32_t kWord0 = 0x89ABCDE0;
  static constexpr uint32_t kWord1 = 0x01234567;
  uint32_t word0 = kWord0;
  uint32_t word1 = kWord1;
  bool Valid() const { return word0 == kWord0 && word1 == kWord1; }
};

// Receive buffers place a part's bytes as if they started at this offset of a larger buffer;
// the value is kept for what reads it (the layout tests).
inline constexpr int64_t kBufferOffsetModulus = 5242689;
// Parts longer than this are refused.
inline constexpr int64_t kMaxPartBytes = 26214400;
// The part map has 51,200 positions; part i sits at i + 1, positions 0 and 1 stay unused.
inline constexpr int32_t kPartMapSize = 51200;
inline constexpr int32_t kMaxParts = kPartMapSize - 2;

// A part's bytes go to the disk a chunk at a time as they arrive, so memory does not grow with
// the part size. Chunks start at multiples of this within a part (parts start at whole MiB), so
// every chunk but the file's last is page-aligned in the file as well as in memory.
inline constexpr int64_t kChunkBytes = 1 << 20;

// Chunk buffers are page-aligned, like the chunks in the file: writes cover whole pages.
struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using PartBuffer = std::unique_ptr<uint8_t[], AlignedFree>;
inline constexpr size_t kBufferAlign = 4096;

// Chunk buffers given back after their write, handed to the next chunks of the same table, so
// that a download does not map, fault in and unmap a buffer for every chunk. Any thread.
class PartBufferPool {
 public:
  // A buffer of at least `size` bytes, or null when none is spare.
  PartBuffer Take(size_t size, size_t& capacity);
  void Give(PartBuffer buffer, size_t capacity);

 private:
  static constexpr size_t kKeep = 64;
  std::mutex lock_;
  std::vector<std::pair<PartBuffer, size_t>> spare_;
};

struct DownloadPart;

// Takes the filled chunks of running parts (the transfer loop's writer). Download thread.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // `length` bytes of `part` for file offset `offset`. True: the sink owns the buffer now and
  // reports the write later; false: the attempt must end (the buffer stays with the caller).
  virtual bool Push(DownloadPart& part, PartBuffer& buffer, size_t capacity, int64_t offset, int64_t length) = 0;
};

// One HTTP range of the file.
struct DownloadPart {
  ValidityStamp stamp;
  int32_t index = 0;  // 1 for the first part
  int64_t start = 0;  // first byte, inclusive
  int64_t end = 0;    // last byte, inclusive
  PartBuffer buffer;          // the chunk being filled
  int32_t received = 0;       // bytes of the current attempt
  int32_t filled = 0;         // of those, bytes in `buffer` not yet handed on
  int32_t buffer_offset = 0;  // start mod 5,242,689
  std::string code;           // HTTP status of the last attempt without a transfer error
  uint32_t crc32 = 0;         // "x-bs-meta-crc32:" of the last 200/206 reply
  std::string headers;        // the header lines of the current attempt's latest reply
  int32_t retries = 0;
  int64_t file_size = 0;  // the download's size, which every reply must name
  int32_t link = -1;      // the link of the current attempt
  // What the current attempt's latest reply says of itself; 0, -1 and false before its headers.
  int32_t reply_code = 0;
  int64_t reply_first = -1;  // Content-Range
  int64_t reply_last = -1;
  int64_t reply_total = -1;    // after the slash; -1 for "*"
  int64_t reply_length = -1;   // Content-Length
  bool reply_encoded = false;  // a Content-Encoding other than identity
  uint8_t reply_field = 0;     // which of those fields its last header line was, for a folded line
  bool reply_judged = false;   // its headers are complete: `reply_refused` holds
  uint8_t reply_refused = 0;   // the rules it breaks (DownloadFlow::ReplyRule)
  // Chunks of the current attempt handed to the sink whose write has not come back yet, and
  // whether one of them could not be written. A part is settled only once none is out.
  int32_t writes_pending = 0;
  bool write_failed = false;
  enum class Ended : uint8_t { No, Incomplete, Complete };
  Ended ended = Ended::No;  // the current attempt's transfer is over
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  size_t buffer_capacity = 0;
  PartBufferPool* pool = nullptr;  // where buffers come from and go back to; null: the heap
  ChunkSink* sink = nullptr;       // where filled chunks go

  DownloadPart() = default;
  DownloadPart(const DownloadPart&) = delete;
  DownloadPart& operator=(const DownloadPart&) = delete;

  int64_t Length() const { return end - start + 1; }
  // Prepares an attempt: a chunk buffer (allocated once, reused) and nothing received. False
  // when no buffer could be had.
  bool AllocBuffer();
  void FreeBuffer();
  // Stores bytes after those already received, handing each full chunk (and the part's last)
  // to the sink. False when the bytes could not all be taken (more than the part lacks, no
  // buffer, or the sink refused); the attempt must end then.
  bool Append(const char* bytes, size_t count);
  // What the current attempt still lacks.
  int64_t Missing() const { return Length() - received; }

  bool IsComplete() const { return received == Length(); }
  bool IsIdle() const { return !running && !done && !failed; }
  bool IsFinished() const { return done || failed; }
  bool IsWritten() const { return done; }

 private:
  bool TakeBuffer();
};

// One download address.
struct MirrorLink {
  std::wstring url;
  MirrorLink() = default;
  explicit MirrorLink(std::wstring u) : url(std::move(u)) {}
};

struct PartTable {
  PartBufferPool buffers;  // outlives the parts
  std::vector<std::unique_ptr<DownloadPart>> parts;  // index order
  std::vector<std::unique_ptr<MirrorLink>> links;    // rotation order
  std::wstring header;  // request header lines for every part, '\n'-separated
  int32_t part_mib = 0;
  std::wstring share_fsid;
  std::atomic<bool> stop{false};

  // Guards the parts list itself (not the parts): a stop request may come while the download
  // list is being filled on the download thread.
  std::mutex parts_lock;

  explicit PartTable(std::wstring fsid = L"") : share_fsid(std::move(fsid)) {}
  // Sets the table's and every part's stop flag (any thread).
  void Stop();
};

class DownloadOneModel {
 public:
  explicit DownloadOneModel(const DowningItem& row);
  DownloadOneModel(const DownloadOneModel&) = delete;
  DownloadOneModel& operator=(const DownloadOneModel&) = delete;

  // Stop request from the UI thread.
  void Stop();

  // Fills the file record and the part table from a download list: size, CRC-32 (0 = unknown),
  // part size in MiB, and `part_count` parts in index order. Returns "success", or the message
  // that refuses a layout the engine cannot hold (size not positive, part size below 1 MiB or
  // above 25 MiB, more than 51,198 parts, whatever the size); nothing is filled then. Links and
  // header are the caller's to set.
  std::wstring SetLayout(int64_t size, uint32_t crc32, int32_t partMib);

  ValidityStamp stamp;
  std::wstring share_fsid;
  DowningItem item;
  DownloadProg prog;
  std::unique_ptr<DownloadFile> file;
  std::unique_ptr<PartTable> parts;
};

using DownloadModelPtr = std::shared_ptr<DownloadOneModel>;

// The message of a download list that the engine cannot use.
inline const std::wstring kBadDownListText = L"下载列表错误";

// True when `p` is not null and carries the stamp.
template <typename T>
bool StampOk(const T* p) {
  return p != nullptr && p->stamp.Valid();
}
template <typename T>
bool StampOk(const std::shared_ptr<T>& p) {
  return StampOk(p.get());
}
