/*
 * Checks the database page cipher against hex values and a file made outside this code, and
 * against a second CBC run made with OpenSSL directly. That second run takes its page key and
 * vector from DbCodec, so it proves the layout of a page, while the fixed hex values prove the
 * derivation. Page 1 needs tests of its own because part of its header stays readable. One test
 * goes through DBHelper, a shared instance that has to be closed at the end.
 */
#include "DAL/DbCodec.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "DAL/DbTestUtil.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string Hex(const DbKeyBytes& k) { return Hex(k.data(), k.size()); }

// The hex values below and reference-enc.db belong to this key, so a change here means making both
// again.
const std::string kDefaultKey = "QorbelTandivKresum";

DbKeyBytes DefaultKey() { return DbCodec::DeriveKey(kDefaultKey.data(), kDefaultKey.size()); }

// A page that looks like SQLite's page 1 of the given size, with random content after the header.
std::vector<uint8_t> Page1(size_t size, uint32_t seed) {
  std::vector<uint8_t> page(size);
  std::mt19937 rng(seed);
  for (auto& b : page) b = static_cast<uint8_t>(rng());
  // Copies 16 bytes: the 15 characters and the closing NUL, which SQLite counts as part of its
  // header text.
  memcpy(page.data(), "SQLite format 3", 16);
  // The page size, high byte first: 1024 gives 04 00. 65536 does not fit in two bytes and gives 00
  // 01, which is how SQLite writes that size.
  page[16] = static_cast<uint8_t>((size >> 8) & 0xFF);
  page[17] = static_cast<uint8_t>(size >> 16);
  page[18] = page[19] = 1;
  page[20] = 0;
  // SQLite fixes these three payload fractions at 64, 32 and 32, so they help to tell a plain
  // header from encrypted bytes.
  page[21] = 0x40;
  page[22] = page[23] = 0x20;
  return page;
}

// One CBC run with OpenSSL directly, from the page key and vector alone.
std::vector<uint8_t> CbcCrypt(uint32_t page, const std::vector<uint8_t>& in, bool encrypt) {
  DbKeyBytes key = DbCodec::PageKey(DefaultKey(), page);
  DbKeyBytes iv = DbCodec::PageIV(page);
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // Without padding the output is as long as the input, as a page must keep its size. The input
  // must then be a multiple of 16 bytes, and the update call alone delivers the last block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}
std::vector<uint8_t> CbcEncrypt(uint32_t page, const std::vector<uint8_t>& plain) {
  return CbcCrypt(page, plain, true);
}

}  // namespace

// Computed independently of this code, once, by tests/DAL/data/make_reference.py (Python's
// hashlib MD5, RC4 written out in Python, AES-128-CBC from `openssl enc`), output pasted here.
TEST(DbCodec, KeyDerivationAndPageVectorsMatchTheReference) {
  EXPECT_EQ(Hex(DefaultKey()), "00018d30d875ec02a7f55ed6c0b39e12");
  EXPECT_EQ(Hex(DbCodec::PageKey(DefaultKey(), 1)), "22b4eb15fd460ffa32a29b8c2876a108");
  EXPECT_EQ(Hex(DbCodec::PageIV(1)), "20d7420f9c37a35dca6fe92a1c6999a9");
  EXPECT_EQ(Hex(DbCodec::PageKey(DefaultKey(), 2)), "2a7b3e62194b8770368a98163198c3c9");
  EXPECT_EQ(Hex(DbCodec::PageIV(2)), "b2547aac5270eef583e1d267a725d988");
}

// reference-plain.db was made by Python's sqlite3 (page size 1024, UTF-16le, the four tables
// and three rows); reference-enc.db is the same file encrypted page by page by the script.
TEST(DbCodec, PagesMatchAnIndependentlyEncryptedFileByteForByte) {
  std::string plain = testsupport::ReadFile(VARNEL_DAL_TEST_DATA "reference-plain.db");
  std::string enc = testsupport::ReadFile(VARNEL_DAL_TEST_DATA "reference-enc.db");
  ASSERT_EQ(plain.size(), enc.size());
  ASSERT_EQ(plain.size() % 1024, 0u);
  // At least two pages, so that both page 1 with its readable bytes and an ordinary page are
  // compared.
  ASSERT_GE(plain.size(), 2048u);
  DbCodec codec(DefaultKey());
  for (size_t off = 0; off < plain.size(); off += 1024) {
    uint32_t page = static_cast<uint32_t>(off / 1024 + 1);
    std::vector<uint8_t> buf(plain.begin() + off, plain.begin() + off + 1024);
    ASSERT_TRUE(codec.Encrypt(page, buf.data(), buf.size()));
    EXPECT_EQ(memcmp(buf.data(), enc.data() + off, 1024), 0) << "encrypting page " << page;
    std::vector<uint8_t> back(enc.begin() + off, enc.begin() + off + 1024);
    ASSERT_TRUE(codec.Decrypt(page, back.data(), back.size()));
    EXPECT_EQ(memcmp(back.data(), plain.data() + off, 1024), 0) << "decrypting page " << page;
  }
}

TEST(DbCodec, TheReferenceFileOpensThroughDBHelper) {
  testsupport::TempProgramDir dir;
  std::string path = dir.dataDir() + "datav1.db";
  dbtest::WriteFile(path, testsupport::ReadFile(VARNEL_DAL_TEST_DATA "reference-enc.db"));
  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(path)));
  EXPECT_EQ(db.GetConfigData("DownPath"), L"/home/用户/下载");
  std::vector<DowningItem> rows;
  db.GetDowningList(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].share_fsid, L"123456");
  EXPECT_EQ(rows[0].server_filename, L"文件.zip");
  EXPECT_EQ(rows[0].size, 5000000000LL);
  EXPECT_EQ(rows[0].sizedownedstr, L"600MB");
  EXPECT_EQ(db.GetToviUserToken(7), L"tok");
  // Our own writes into it keep it readable.
  ASSERT_TRUE(db.SaveConfigData("FileHash", L"1"));
  db.Close();
  ASSERT_TRUE(db.Open(Utf8ToWide(path)));
  EXPECT_EQ(db.GetConfigData("FileHash"), L"1");
  EXPECT_EQ(db.GetConfigData("DownPath"), L"/home/用户/下载");
  db.Close();
}

TEST(DbCodec, EveryPageSizeReadsBackExactly) {
  DbCodec codec(DefaultKey());
  for (size_t size = 512; size <= 65536; size *= 2) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> page1 = Page1(size, static_cast<uint32_t>(size));
    std::vector<uint8_t> buf = page1;
    ASSERT_TRUE(codec.Encrypt(1, buf.data(), size));
    // Only bytes 16..23 stay readable; the header text does not.
    EXPECT_EQ(memcmp(buf.data() + 16, page1.data() + 16, 8), 0);
    EXPECT_NE(memcmp(buf.data(), "SQLite format 3", 16), 0);
    // Bytes 0..7 are the encrypted header text, 8..15 and 24.. one CBC run from byte 16.
    std::vector<uint8_t> head(page1.begin(), page1.begin() + 16);
    std::vector<uint8_t> rest(page1.begin() + 16, page1.end());
    // Both runs start from page 1's key and vector. With 512 bytes, head is one block of which the
    // first 8 encrypted bytes are kept; rest is 496 bytes, whose first 8 encrypted bytes move to
    // offset 8, since 16..23 stay plain, and whose other 488 stay in place from offset 24.
    std::vector<uint8_t> headEnc = CbcEncrypt(1, head), restEnc = CbcEncrypt(1, rest);
    EXPECT_EQ(memcmp(buf.data(), headEnc.data(), 8), 0);
    EXPECT_EQ(memcmp(buf.data() + 8, restEnc.data(), 8), 0);
    EXPECT_EQ(memcmp(buf.data() + 24, restEnc.data() + 8, size - 24), 0);
    ASSERT_TRUE(codec.Decrypt(1, buf.data(), size));
    EXPECT_EQ(buf, page1);

    // The same header look on page 7 changes nothing: the page number decides, and the whole page
    // is one CBC run.
    std::vector<uint8_t> other = Page1(size, 99);
    std::vector<uint8_t> enc = other;
    ASSERT_TRUE(codec.Encrypt(7, enc.data(), size));
    EXPECT_EQ(enc, CbcEncrypt(7, other));
    ASSERT_TRUE(codec.Decrypt(7, enc.data(), size));
    EXPECT_EQ(enc, other);
  }
}

TEST(DbCodec, SamePageGivesSameBytesAndPagesDifferFromEachOther) {
  DbCodec codec(DefaultKey());
  std::vector<uint8_t> content(4096, 0xAB);
  // Equal input must give equal output, so nothing random may enter a page; the page number alone
  // makes a and b differ.
  std::vector<uint8_t> a = content, again = content, b = content;
  codec.Encrypt(2, a.data(), a.size());
  codec.Encrypt(2, again.data(), again.size());
  codec.Encrypt(3, b.data(), b.size());
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_NE(a, content);
  // The codec's copy leaves the caller's page plain.
  const uint8_t* copy = codec.EncryptCopy(2, content.data(), content.size());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, a.data(), a.size()), 0);
  EXPECT_EQ(content, std::vector<uint8_t>(4096, 0xAB));
}

TEST(DbCodec, OnlyTheFirst32BytesOfAKeyCount) {
  std::string k32 = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(DbCodec::DeriveKey((k32 + "tail").data(), 36), DbCodec::DeriveKey(k32.data(), 32));
  EXPECT_EQ(DbCodec::DeriveKey((k32 + "x").data(), 33), DbCodec::DeriveKey((k32 + "yz").data(), 34));
  // Below the limit the length does count: 31 bytes of the same text give another key.
  EXPECT_NE(DbCodec::DeriveKey(k32.data(), 31), DbCodec::DeriveKey(k32.data(), 32));
}

TEST(DbCodec, APageOneWithoutAReadableHeaderIsDecryptedFromByteZero) {
  DbCodec codec(DefaultKey());
  // What the file shows at bytes 16..23: header-like except for one field each time.
  const std::vector<std::pair<int, uint8_t>> spoilers = {{16, 0x11}, {17, 0x02}, {21, 0x41}, {23, 0x00}};
  for (auto [at, value] : spoilers) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> onDisk = Page1(4096, 11);
    onDisk[at] = value;
    ASSERT_FALSE(DbCodec::IsReadableHeader(onDisk.data()));
    std::vector<uint8_t> want = CbcCrypt(1, onDisk, false);
    ASSERT_TRUE(codec.Decrypt(1, onDisk.data(), onDisk.size()));
    EXPECT_EQ(onDisk, want);
  }
}

TEST(DbCodec, AWrongKeyLeavesTheHeaderTextEncrypted) {
  std::vector<uint8_t> page = Page1(1024, 3);
  DbCodec right(DefaultKey());
  ASSERT_TRUE(right.Encrypt(1, page.data(), page.size()));
  std::vector<uint8_t> onDisk = page;
  DbCodec wrong(DbCodec::DeriveKey("other", 5));
  // Decrypt reports success with a wrong key too, so its result does not tell whether the key
  // fits. The sign is that bytes 0..15 stay as on disk, so the page lacks the text SQLite looks
  // for.
  ASSERT_TRUE(wrong.Decrypt(1, page.data(), page.size()));
  EXPECT_EQ(memcmp(page.data(), onDisk.data(), 16), 0);
}
