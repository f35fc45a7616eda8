/*
 * Encrypts and decrypts database pages in place, each with its own AES key and start vector
 * computed from the database key and the page number. DeriveKey makes the 16-byte key that a codec
 * is built with; Encrypt and Decrypt then go through CryptUnit, which asks PageKey and PageIV for
 * the page's values. Page 1 is special because its bytes 16 to 23 stay readable, so both
 * directions shuffle bytes around the cipher run. The derivation steps and their constants are
 * part of the file format: a change to one makes existing files unreadable.
 */
#include "DAL/DbCodec.h"

#include <cstring>

#include <openssl/evp.h>

namespace {

// The password padding of the PDF standard security handler.
constexpr uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                  0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                  0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
// Fifteen characters plus the terminating zero fill the 16 bytes at the start of a SQLite file.
constexpr char kHeaderText[16] = "SQLite format 3";

// Fetched once: implicit fetches in every call would cost more than the page itself.
const EVP_MD* Md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_CIPHER* Aes128Cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

DbKeyBytes Md5Of(const void* data, size_t size) {
  DbKeyBytes out{};
  unsigned int len = 0;
  EVP_Digest(data, size, out.data(), &len, Md5(), nullptr);
  return out;
}

// RC4 is legacy in OpenSSL 3 (not in the default provider), so it is done here.
void Rc4(const uint8_t* key, size_t keyLength, uint8_t* data, size_t size) {
  // Encrypting and decrypting are the same operation. The key must have at least one byte, as it
  // is repeated by the remainder of its length.
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keyLength]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t n = 0, i = 0, j = 0; n < size; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[n] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

void PutLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// An empty key may come with a null pointer, as nothing is copied then. A 5-byte key is followed
// by the first 27 padding bytes; of a 40-byte key the first 32 bytes count and no padding is used.
DbKeyBytes DbCodec::DeriveKey(const void* key, size_t length) {
  uint8_t userPad[32];
  size_t n = std::min<size_t>(length, 32);
  if (n) memcpy(userPad, key, n);
  memcpy(userPad + n, kPadding, 32 - n);

  // The owner password is empty, so its pad is the padding itself.
  DbKeyBytes d = Md5Of(kPadding, 32);
  for (int i = 0; i < 50; ++i) d = Md5Of(d.data(), d.size());

  uint8_t ownerKey[32];
  memcpy(ownerKey, userPad, 32);
  for (int i = 0; i < 20; ++i) {
    uint8_t k[16];
    // Pass 0 uses the digest itself, pass 19 the digest with each byte XORed with 19.
    for (int j = 0; j < 16; ++j) k[j] = d[j] ^ static_cast<uint8_t>(i);
    Rc4(k, sizeof k, ownerKey, sizeof ownerKey);
  }

  uint8_t both[64];
  memcpy(both, userPad, 32);
  memcpy(both + 32, ownerKey, 32);
  DbKeyBytes e = Md5Of(both, sizeof both);
  for (int i = 0; i < 50; ++i) e = Md5Of(e.data(), e.size());
  return e;
}

DbKeyBytes DbCodec::PageKey(const DbKeyBytes& key, uint32_t page) {
  uint8_t input[24];
  memcpy(input, key.data(), 16);
  PutLe32(input + 16, page);
  memcpy(input + 20, "sAlT", 4);
  return Md5Of(input, sizeof input);
}

DbKeyBytes DbCodec::PageIV(uint32_t page) {
  uint8_t seeds[16];
  // 64 bits keep page + 1 from wrapping and let the difference below go negative. For page 1, z
  // starts at 2 and the first step gives 40692 * 2 = 81384.
  int64_t z = static_cast<int64_t>(page) + 1;
  for (int j = 0; j < 4; ++j) {
    z = 40692 * (z % 52774) - 3791 * (z / 52774);
    if (z < 0) z += 2147483399;
    PutLe32(seeds + 4 * j, static_cast<uint32_t>(z));
  }
  return Md5Of(seeds, sizeof seeds);
}

bool DbCodec::IsReadableHeader(const uint8_t* page1) {
  // Page size 4096 is stored as 0x10 0x00 and gives 16 * 256; 65536 is stored as 0x00 0x01 and
  // gives 1 * 65536.
  uint32_t pageSize = page1[16] * 256u + page1[17] * 65536u;
  bool powerOfTwo = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
  return powerOfTwo && page1[21] == 0x40 && page1[22] == 0x20 && page1[23] == 0x20;
}

DbCodec::DbCodec(const DbKeyBytes& key) : key_(key), aes_(EVP_CIPHER_CTX_new()) {}

DbCodec::~DbCodec() { EVP_CIPHER_CTX_free(aes_); }

// Each call starts again from the page's vector. Padding is off, so the output has the length of
// the input and fits in place.
bool DbCodec::CryptUnit(uint32_t page, bool encrypt, uint8_t* data, size_t size) {
  if (!aes_ || !Aes128Cbc() || size % 16 != 0) return false;
  DbKeyBytes pageKey = PageKey(key_, page);
  DbKeyBytes iv = PageIV(page);
  int outLen = 0;
  return EVP_CipherInit_ex2(aes_, Aes128Cbc(), pageKey.data(), iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(aes_, 0) == 1 &&
         EVP_CipherUpdate(aes_, data, &outLen, data, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(outLen) == size;
}

bool DbCodec::Encrypt(uint32_t page, uint8_t* data, size_t size) {
  if (page != 1) return CryptUnit(page, true, data, size);
  if (size < 32) return false;
  uint8_t plain[8];
  memcpy(plain, data + 16, 8);
  // The header text and the rest are two separate runs, so that Decrypt can start at byte 16
  // without the first block. A failure in the second run leaves the first 16 bytes already
  // encrypted.
  if (!CryptUnit(page, true, data, 16) || !CryptUnit(page, true, data + 16, size - 16)) return false;
  // The encrypted bytes 16..23 take the place of the second half of the encrypted header text.
  memcpy(data + 8, data + 16, 8);
  memcpy(data + 16, plain, 8);
  return true;
}

bool DbCodec::Decrypt(uint32_t page, uint8_t* data, size_t size) {
  // A page 1 without a readable header is taken as encrypted in one run from byte 0.
  if (page != 1 || size < 32 || !IsReadableHeader(data)) return CryptUnit(page, false, data, size);
  uint8_t plain[8];
  memcpy(plain, data + 16, 8);
  memcpy(data + 16, data + 8, 8);
  if (!CryptUnit(page, false, data + 16, size - 16)) return false;
  // With the right key the plain bytes come back; then the header text is known. Otherwise the
  // first 16 bytes stay encrypted and SQLite rejects the file.
  if (memcmp(data + 16, plain, 8) == 0) memcpy(data, kHeaderText, 16);
  // True says that the cipher ran, not that the key was right.
  return true;
}

// The result points into the one buffer of this codec and is overwritten by the next call.
const uint8_t* DbCodec::EncryptCopy(uint32_t page, const void* data, size_t size) {
  if (size > kMaxPageSize) return nullptr;
  if (!pageBuffer_) pageBuffer_ = std::make_unique<uint8_t[]>(kMaxPageSize);
  memcpy(pageBuffer_.get(), data, size);
  return Encrypt(page, pageBuffer_.get(), size) ? pageBuffer_.get() : nullptr;
}
