// CRC-32, MD5, SHA-1 and the Tovi content hash. Each object is used by one thread at a time.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// CRC-32 as zlib and PKZIP compute it (0xCBF43926 for "123456789"), with a carry-less-multiply
// path where the processor has one.
class Crc32 {
 public:
  void Update(const void* data, size_t size);
  uint32_t Value() const { return crc_; }
  // The CRC of the whole file behind `fd` (read from offset 0 whatever its position), in
  // 1 MiB pieces; a read error ends the data there. 0 when no buffer can be had. When `stop` is
  // set during the reading, it ends early (the caller checks the flag). A `length` of 0 or more
  // reads only the first `length` bytes.
  uint32_t CalcFile(int fd, const std::atomic<bool>* stop = nullptr, int64_t length = -1);

 private:
  uint32_t crc_ = 0;
};

// One-shot CRC-32 of a buffer.
uint32_t Crc32Of(const void* data, size_t size);

class MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Update(const void* data, size_t size);
  // Pads once; later calls return the same digest.
  const std::array<uint8_t, 16>& Finalize();
  // 32 lower-case hex digits of Finalize().
  std::wstring ToHexW();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::array<uint8_t, 16> digest_{};
  bool finalized_ = false;
};

class SHA1 {
 public:
  SHA1();
  ~SHA1();
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;
  void Update(const void* data, size_t size);
  // The digest of everything so far; more data may still be added afterwards.
  void Final(uint8_t out[20]);
  std::string RawDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

inline constexpr int64_t kToviBlockSize = 4194304;
inline constexpr uint32_t kToviPieceSize = 1048576;

// The Tovi content hash of a file: SHA-1 per block; one block gives 0x16 + its digest, any other
// count 0x96 + SHA-1 of the block digests; base64url of those 21 bytes, then the size in base 36.
// Every piece is read in full (a short read only means more to come), so the blocks are the
// same whatever the source delivers at once. "error" when the file cannot be opened or `stop`
// was set during the reading; a read error ends the data there.
std::wstring ToviFileHash(const std::wstring& path, int64_t blockSize = kToviBlockSize,
                          uint32_t pieceSize = kToviPieceSize, const std::atomic<bool>* stop = nullptr);
// The same over an open descriptor, read from its current position to its end, or for `length`
// bytes at most when it is 0 or more.
std::wstring ToviHashStream(int fd, int64_t blockSize = kToviBlockSize, uint32_t pieceSize = kToviPieceSize,
                            const std::atomic<bool>* stop = nullptr, int64_t length = -1);

// Lower-case base 36, no leading zeros; 0 gives "0". `value` must not be negative.
std::string ToBase36(int64_t value);
