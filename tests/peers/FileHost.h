// A stand-in file host on a PeerServer: serves one blob under a path with byte ranges (206 and
// Content-Range), the "x-bs-file-size:" and "x-bs-meta-crc32:" headers, and faults on demand.
//
// Thread-safe: handlers run on the server's connection threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "peers/PeerServer.h"

namespace peers {

enum class Fault {
  None,
  Reset,        // close the connection without a byte
  Status500,    // answer 500
  Stall,        // wait before the body (`stallMs`), then answer normally
  WrongRange,   // 206 for the range one byte later than asked
  IgnoreRange,  // 200 with the whole file
  Short,        // 206 with the right Content-Range but the body cut short (honest length)
  Cut,          // 206 whose connection is closed halfway through the body
  Status403,    // answer 403, as for an expired link
  Gzip,         // 206 as asked, saying "Content-Encoding: gzip" (a precompressed file's answer)
};

// `size` bytes that differ from part to part (seeded), so misplaced bytes show.
std::shared_ptr<const std::string> MakeBlob(size_t size, uint32_t seed = 1);

class FileHost {
 public:
  FileHost(PeerServer& server, std::string path, std::shared_ptr<const std::string> data);

  std::wstring Url() const { return server_.WUrl(path_); }
  // Headers every answer carries (both on by default; crc = the blob's CRC-32).
  void SetSizeHeader(bool on);
  void SetCrcHeader(std::optional<uint32_t> crc);
  // Every request from now on meets `fault`.
  void SetFault(Fault fault);
  // Each request meets one of the faults at random with `probability` (seeded).
  void SetRandomFaults(double probability, uint32_t seed);
  // The first `n` requests meet `fault`, later ones are answered normally.
  void FailFirst(int n, Fault fault);
  void SetStallMs(int ms);
  // Called on the connection's thread before a ranged request is answered, with the range's first
  // byte: a test holds the answer there until what it waits for has happened.
  void SetBeforeAnswer(std::function<void(int64_t first)> hook);

  struct Hit {
    int64_t first = -1;  // requested range, -1 without a Range header
    int64_t last = -1;
    Fault fault = Fault::None;
  };
  std::vector<Hit> Hits() const;
  void ClearHits();
  uint32_t Crc() const { return crc_; }
  const std::string& Data() const { return *data_; }

 private:
  Response Answer(const Request& req);
  Fault Pick();

  PeerServer& server_;
  std::string path_;
  std::shared_ptr<const std::string> data_;
  uint32_t crc_ = 0;
  mutable std::mutex lock_;
  bool sizeHeader_ = true;
  std::optional<uint32_t> crcHeader_;
  Fault fault_ = Fault::None;
  int failFirst_ = 0;
  Fault firstFault_ = Fault::None;
  double probability_ = 0;
  std::mt19937 random_;
  int stallMs_ = 300;
  std::function<void(int64_t)> beforeAnswer_;
  std::vector<Hit> hits_;
};

}  // namespace peers
