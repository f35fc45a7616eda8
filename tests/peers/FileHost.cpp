/*
 * Serves a blob through a route registered in the constructor. For each request Answer picks a
 * fault, notes the hit, runs the test's hook and then builds either a regular answer through
 * ServeBytes or a deliberately wrong one. The setters and Answer share their state under lock_,
 * which is free again while the hook runs and the body is built. The blob itself is only read.
 */
#include "peers/FileHost.h"

#include <zlib.h>

#include <cstring>

#include <algorithm>

namespace peers {

std::shared_ptr<const std::string> MakeBlob(size_t size, uint32_t seed) {
  auto blob = std::make_shared<std::string>(size, '\0');
  std::mt19937 gen(seed);
  // The generator yields four bytes a step. For size 10 the copies are 4, 4 and 2 bytes; the min
  // keeps the last one inside the buffer.
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t v = gen();
    memcpy(blob->data() + i, &v, std::min<size_t>(4, size - i));
  }
  return blob;
}

FileHost::FileHost(PeerServer& server, std::string path, std::shared_ptr<const std::string> data)
    : server_(server), path_(std::move(path)), data_(std::move(data)) {
  // crc32_z takes a size_t length, where crc32 would narrow it to 32 bits.
  crc_ = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data_->data()), data_->size()));
  crcHeader_ = crc_;
  // The route holds a bare pointer to this object, so the object must outlive any request the
  // server may still hand to it.
  server_.Route("GET", path_, [this](const Request& req) { return Answer(req); });
}

void FileHost::SetSizeHeader(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  sizeHeader_ = on;
}
void FileHost::SetCrcHeader(std::optional<uint32_t> crc) {
  std::lock_guard<std::mutex> hold(lock_);
  crcHeader_ = crc;
}
void FileHost::SetFault(Fault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  fault_ = fault;
  // Pick asks the counter and the probability before fault_, so both are cleared or they would
  // hide the new fault.
  failFirst_ = 0;
  probability_ = 0;
}
void FileHost::SetRandomFaults(double probability, uint32_t seed) {
  std::lock_guard<std::mutex> hold(lock_);
  probability_ = probability;
  random_.seed(seed);
}
// The count comes before the other settings. Once it is used up, Pick falls back to the random
// faults or the fixed one if those are set.
void FileHost::FailFirst(int n, Fault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  failFirst_ = n;
  firstFault_ = fault;
}
void FileHost::SetStallMs(int ms) {
  std::lock_guard<std::mutex> hold(lock_);
  stallMs_ = ms;
}
std::vector<FileHost::Hit> FileHost::Hits() const {
  std::lock_guard<std::mutex> hold(lock_);
  return hits_;
}
void FileHost::ClearHits() {
  std::lock_guard<std::mutex> hold(lock_);
  hits_.clear();
}

// The caller must hold lock_, since this changes the counter and the generator. The order is
// counted faults, then random ones, then fault_; while a probability is set, fault_ is not
// consulted.
Fault FileHost::Pick() {
  if (failFirst_ > 0) {
    --failFirst_;
    return firstFault_;
  }
  if (probability_ > 0) {
    std::uniform_real_distribution<double> coin(0, 1);
    // With probability 0.25 a draw of 0.1 goes on to a fault and a draw of 0.25 does not.
    if (coin(random_) >= probability_) return Fault::None;
    // Status403 and Gzip are not drawn; they come only from SetFault or FailFirst.
    static const Fault kinds[] = {Fault::Reset,      Fault::Status500, Fault::Stall, Fault::WrongRange,
                                  Fault::IgnoreRange, Fault::Short,     Fault::Cut};
    return kinds[random_() % (sizeof kinds / sizeof kinds[0])];
  }
  return fault_;
}

void FileHost::SetBeforeAnswer(std::function<void(int64_t first)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  beforeAnswer_ = std::move(hook);
}

Response FileHost::Answer(const Request& req) {
  Fault fault;
  HeaderList extra;
  int stallMs;
  std::function<void(int64_t)> beforeAnswer;
  {
    // One lock covers the pick and the copies, so a setter running meanwhile cannot mix old and
    // new settings in one answer.
    std::lock_guard<std::mutex> hold(lock_);
    fault = Pick();
    stallMs = stallMs_;
    beforeAnswer = beforeAnswer_;
    if (sizeHeader_) extra.push_back({"x-bs-file-size", std::to_string(data_->size())});
    if (crcHeader_) extra.push_back({"x-bs-meta-crc32", std::to_string(*crcHeader_)});
  }
  const uint64_t size = data_->size();
  std::optional<ByteRange> range = ParseRange(req.Header("Range"), size);
  {
    std::lock_guard<std::mutex> hold(lock_);
    Hit hit;
    if (range) hit = {static_cast<int64_t>(range->first), static_cast<int64_t>(range->last), fault};
    hit.fault = fault;
    // Noted before the hook runs, so a test can see the request in Hits() while its answer is
    // still held back.
    hits_.push_back(hit);
  }
  // Called without lock_: a hook that blocks must not stop the setters, Hits() or other requests.
  if (beforeAnswer && range) beforeAnswer(static_cast<int64_t>(range->first));

  // The header names first to last while the body has sendBytes bytes, so the two can disagree on
  // purpose.
  auto partial = [&](uint64_t first, uint64_t last, uint64_t sendBytes) {
    Response r;
    r.status = 206;
    r.headers = extra;
    r.Header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    r.body = data_->substr(first, sendBytes);
    return r;
  };
  // These faults do not depend on the range. The ones in the second switch need a satisfiable
  // range; without it the request gets a regular answer, though its hit still names the fault.
  switch (fault) {
    case Fault::Reset:
      return Response::Drop();
    case Fault::Status500:
      return Response::Text(500, "boom");
    case Fault::Status403:
      return Response::Text(403, "forbidden");
    case Fault::IgnoreRange: {
      Response r = Response::Text(200, *data_, "application/octet-stream");
      for (auto& h : extra) r.headers.insert(r.headers.begin(), h);
      return r;
    }
    default:
      break;
  }
  if (!range || !range->satisfiable) return ServeBytes(req, data_, extra);
  const uint64_t length = range->last - range->first + 1;
  switch (fault) {
    case Fault::WrongRange: {
      // Of 1000 bytes, a request for 0-99 gets 1-100 and one for 900-999 gets 901-999, as both
      // ends stop at the last byte.
      const uint64_t first = std::min(range->first + 1, size - 1);
      const uint64_t last = std::min(range->last + 1, size - 1);
      return partial(first, last, last - first + 1);
    }
    case Fault::Short:
      // For 100 bytes asked, Content-Range still names 100 and the body has 50; for a single byte
      // the body is empty.
      return partial(range->first, range->last, length > 1 ? length / 2 : 0);
    case Fault::Cut: {
      Response r = partial(range->first, range->last, length);
      // Unlike Short, the body is complete here and the connection ends after half of it, 50 bytes
      // of 100.
      r.cutAfter = length / 2;
      return r;
    }
    case Fault::Gzip: {
      Response r = partial(range->first, range->last, length);
      // Only the header says gzip; the body stays the blob's plain bytes.
      r.Header("Content-Encoding", "gzip");
      return r;
    }
    case Fault::Stall: {
      Response r = partial(range->first, range->last, length);
      r.headerDelay = std::chrono::milliseconds(stallMs);
      return r;
    }
    default:
      return ServeBytes(req, data_, extra);
  }
}

}  // namespace peers
