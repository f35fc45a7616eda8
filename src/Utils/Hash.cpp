#include "Utils/Hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <new>

#include <openssl/evp.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VARNEL_HAVE_CLMUL 1
#endif

#include "Utils/Base64.h"
#include "Utils/TextHelper.h"

namespace {

#ifdef VARNEL_HAVE_CLMUL
#define VARNEL_CLMUL __attribute__((target("pclmul,sse4.1")))

VARNEL_CLMUL inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Moves the 128 bits of x forward by the distance that k stands for, onto the next 128 bits.
VARNEL_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds 64 bytes at a time with carry-less multiplies (four independent lanes) down to one
// 128-bit value that stands for all the data before it, then lets zlib finish those 16 bytes
// and the tail (zlib has no such path: it is about half as fast). The constants are
// x^(4*128+32) and x^(4*128-32), then x^(128+32) and x^(128-32), mod P, for the reflected
// polynomial 0xEDB88320. `size` must be at least 64.
VARNEL_CLMUL uint32_t CrcFold(uint32_t crc, const unsigned char* p, size_t size) {
  const __m128i k4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x0 = fold(x0, k4, load(p));
    x1 = fold(x1, k4, load(p + 16));
    x2 = fold(x2, k4, load(p + 32));
    x3 = fold(x3, k4, load(p + 48));
    p += 64;
    size -= 64;
  }
  __m128i x = fold(fold(fold(x0, k1, x1), k1, x2), k1, x3);
  while (size >= 16) {
    x = fold(x, k1, load(p));
    p += 16;
    size -= 16;
  }
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  // The folded bytes already carry the initial value: run them from a zero register.
  uLong c = crc32_z(0xFFFFFFFFul, rest, sizeof rest);
  return static_cast<uint32_t>(crc32_z(c, p, size));
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}
#endif

uint32_t CrcUpdate(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef VARNEL_HAVE_CLMUL
  if (size >= 64 && HaveClmul()) return CrcFold(crc, p, size);
#endif
  return static_cast<uint32_t>(crc32_z(crc, p, size));
}

// read()/pread() that retries on EINTR; -1 on error.
ssize_t ReadSome(int fd, void* buf, size_t size, int64_t offset = -1) {
  for (;;) {
    ssize_t n = offset < 0 ? read(fd, buf, size) : pread(fd, buf, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Fills `size` bytes unless the data ends (or fails) first; the count read.
size_t ReadFull(int fd, unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ReadSome(fd, buf + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

struct EvpCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  explicit EvpCtx(const EVP_MD* md) {
    if (ctx) EVP_DigestInit_ex(ctx, md, nullptr);
  }
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
  EvpCtx(const EvpCtx&) = delete;
  EvpCtx& operator=(const EvpCtx&) = delete;
};

}  // namespace

void Crc32::Update(const void* data, size_t size) {
  if (size) crc_ = CrcUpdate(crc_, data, size);
}

uint32_t Crc32::CalcFile(int fd, const std::atomic<bool>* stop, int64_t length) {
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kPiece]);
  if (!buf) return 0;
  for (int64_t offset = 0; !Stopped(stop) && (length < 0 || offset < length);) {
    const size_t want = length < 0 ? kPiece : static_cast<size_t>(std::min<int64_t>(kPiece, length - offset));
    ssize_t n = ReadSome(fd, buf.get(), want, offset);
    if (n <= 0) break;
    Update(buf.get(), static_cast<size_t>(n));
    offset += n;
  }
  return crc_;
}

uint32_t Crc32Of(const void* data, size_t size) {
  Crc32 c;
  c.Update(data, size);
  return c.Value();
}

struct MD5::Ctx : EvpCtx {
  Ctx() : EvpCtx(EVP_md5()) {}
};

MD5::MD5() : ctx_(std::make_unique<Ctx>()) {}
MD5::~MD5() = default;

void MD5::Update(const void* data, size_t size) {
  if (!finalized_ && ctx_->ctx) EVP_DigestUpdate(ctx_->ctx, data, size);
}

const std::array<uint8_t, 16>& MD5::Finalize() {
  if (!finalized_) {
    unsigned len = 0;
    if (ctx_->ctx) EVP_DigestFinal_ex(ctx_->ctx, digest_.data(), &len);
    finalized_ = true;
  }
  return digest_;
}

std::wstring MD5::ToHexW() {
  static const char kHex[] = "0123456789abcdef";
  std::wstring out;
  for (uint8_t b : Finalize()) {
    out.push_back(static_cast<wchar_t>(kHex[b >> 4]));
    out.push_back(static_cast<wchar_t>(kHex[b & 15]));
  }
  return out;
}

struct SHA1::Ctx : EvpCtx {
  Ctx() : EvpCtx(EVP_sha1()) {}
};

SHA1::SHA1() : ctx_(std::make_unique<Ctx>()) {}
SHA1::~SHA1() = default;

void SHA1::Update(const void* data, size_t size) {
  if (ctx_->ctx) EVP_DigestUpdate(ctx_->ctx, data, size);
}

void SHA1::Final(uint8_t out[20]) {
  // Finish a copy, so the running state can take more data.
  EvpCtx copy(EVP_sha1());
  unsigned len = 0;
  if (!ctx_->ctx || !copy.ctx || !EVP_MD_CTX_copy_ex(copy.ctx, ctx_->ctx) || !EVP_DigestFinal_ex(copy.ctx, out, &len)) {
    std::fill(out, out + 20, 0);
  }
}

std::string SHA1::RawDigest() {
  uint8_t d[20];
  Final(d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string ToBase36(int64_t value) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value <= 0) return "0";
  char buf[16];
  char* p = buf + sizeof buf;
  for (uint64_t v = static_cast<uint64_t>(value); v; v /= 36) *--p = kDigits[v % 36];
  return std::string(p, buf + sizeof buf);
}

std::wstring ToviHashStream(int fd, int64_t blockSize, uint32_t pieceSize, const std::atomic<bool>* stop,
                            int64_t length) {
  std::string digests;
  int64_t total = 0;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[pieceSize ? pieceSize : 1]);
  if (buf && pieceSize) {
    for (;;) {
      // One block: pieces until the block is full or the data ends.
      SHA1 block;
      int64_t count = 0;
      while (blockSize > 0) {
        if (Stopped(stop)) return L"error";
        const size_t want =
            length < 0 ? pieceSize : static_cast<size_t>(std::min<int64_t>(pieceSize, length - total - count));
        const size_t n = want == 0 ? 0 : ReadFull(fd, buf.get(), want);
        if (n == 0) break;
        block.Update(buf.get(), n);
        count += static_cast<int64_t>(n);
        if (count >= blockSize || n < pieceSize) break;
      }
      if (count <= 0) break;
      digests += block.RawDigest();
      total += count;
    }
  }
  std::string h;
  if (digests.size() == 20) {
    h = '\x16' + digests;
  } else {
    SHA1 outer;
    outer.Update(digests.data(), digests.size());
    h = '\x96' + outer.RawDigest();
  }
  return Utf8ToWide(Base64UrlEncode(h) + ToBase36(total));
}

std::wstring ToviFileHash(const std::wstring& path, int64_t blockSize, uint32_t pieceSize,
                          const std::atomic<bool>* stop) {
  int fd = open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return L"error";
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return L"error";
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::wstring out = ToviHashStream(fd, blockSize, pieceSize, stop);
  close(fd);
  return out;
}
