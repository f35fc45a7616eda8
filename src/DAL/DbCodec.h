// The page cipher of the database file: AES-128-CBC per page, key derived from the database key
// with MD5 and RC4 (the wxSQLite3 AES-128 scheme), bytes 16 to 23 of page 1 left readable.
//
// A DbCodec belongs to one open file and is used by one thread at a time (SQLite serializes
// the connection). Pages are multiples of 16 bytes, 512 to 65536.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

using DbKeyBytes = std::array<uint8_t, 16>;

class DbCodec {
 public:
  // The largest page SQLite writes.
  static constexpr size_t kMaxPageSize = 65536;

  // The 16-byte AES key of a database key (only its first 32 bytes count).
  static DbKeyBytes DeriveKey(const void* key, size_t length);
  // Page key: MD5(key | page number LE32 | "sAlT").
  static DbKeyBytes PageKey(const DbKeyBytes& key, uint32_t page);
  // Page vector: MD5 of four steps of the Park-Miller generator seeded with page + 1.
  static DbKeyBytes PageIV(uint32_t page);
  // True when bytes 16..23 of a page 1 hold a page size and the fixed payload fractions.
  static bool IsReadableHeader(const uint8_t* page1);

  explicit DbCodec(const DbKeyBytes& key);
  ~DbCodec();
  DbCodec(const DbCodec&) = delete;
  DbCodec& operator=(const DbCodec&) = delete;

  const DbKeyBytes& key() const { return key_; }

  // Encrypt or decrypt a whole page in place. False only when the crypto library fails.
  bool Encrypt(uint32_t page, uint8_t* data, size_t size);
  bool Decrypt(uint32_t page, uint8_t* data, size_t size);
  // Encrypts a copy of `data` into the codec's page buffer and returns it (nullptr on failure),
  // so that SQLite's own copy stays plain.
  const uint8_t* EncryptCopy(uint32_t page, const void* data, size_t size);

 private:
  // One CBC run with the page's key and vector over `size` bytes (a multiple of 16).
  bool CryptUnit(uint32_t page, bool encrypt, uint8_t* data, size_t size);

  DbKeyBytes key_;
  evp_cipher_ctx_st* aes_ = nullptr;
  std::unique_ptr<uint8_t[]> pageBuffer_;
};
