#include "Utils/Hash.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "Utils/Base64.h"
#include "Utils/TextHelper.h"
#include "support/TestSupport.h"

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file of `size` bytes in `dir`, each byte from a pattern that differs per 4 MiB block.
std::string WritePatternFile(const std::string& dir, const std::string& name, size_t size) {
  std::string path = dir + name;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4194304 * 7) & 0xFF);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return path;
}

TEST(Crc32, CheckValueAndEmpty) {
  EXPECT_EQ(Crc32Of("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32Of("", 0), 0u);
}

TEST(Crc32, MatchesZlibForEveryLengthAndSplit) {
  // Lengths around the 16- and 64-byte folding steps, at odd alignments, fed whole and in pieces.
  std::string data = RandomBytes(4096 + 7, 1);
  for (size_t off : {0u, 1u, 3u}) {
    for (size_t len = 0; len + off <= 600; ++len) {
      const char* p = data.data() + off;
      uint32_t want = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), len));
      ASSERT_EQ(Crc32Of(p, len), want) << "len " << len << " off " << off;
      Crc32 split;
      split.Update(p, len / 3);
      split.Update(p + len / 3, len - len / 3);
      ASSERT_EQ(split.Value(), want) << "split len " << len;
    }
  }
  uint32_t want = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  EXPECT_EQ(Crc32Of(data.data(), data.size()), want);
}

TEST(Crc32, CalcFileCoversTheWholeFileWhereverTheDescriptorStands) {
  testsupport::TempProgramDir prog;
  std::string path = WritePatternFile(prog.dir(), "f.bin", (3 << 20) + 17);
  std::string data = testsupport::ReadFile(path);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  lseek(fd, 0, SEEK_END);
  Crc32 crc;
  EXPECT_EQ(crc.CalcFile(fd),
            static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
  close(fd);
}

TEST(Digests, MD5AndSHA1KnownValues) {
  MD5 md5;
  md5.Update("abc", 3);
  EXPECT_EQ(md5.ToHexW(), L"900150983cd24fb0d6963f7d28e17f72");
  md5.Update("more", 4);  // after Finalize: ignored, same digest
  EXPECT_EQ(md5.ToHexW(), L"900150983cd24fb0d6963f7d28e17f72");

  SHA1 sha;
  sha.Update("ab", 2);
  uint8_t first[20];
  sha.Final(first);
  sha.Update("c", 1);  // Final leaves the state open
  EXPECT_EQ(sha.RawDigest(),
            std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20));
}

TEST(ToBase36, Examples) {
  EXPECT_EQ(ToBase36(0), "0");
  EXPECT_EQ(ToBase36(35), "z");
  EXPECT_EQ(ToBase36(36), "10");
  EXPECT_EQ(ToBase36(4194304), "2hwcg");
  EXPECT_EQ(ToBase36(INT64_MAX), "1y2p0ij32e8e7");
}

TEST(ToviFileHash, WorkedExamplesAndBlockBoundary) {
  testsupport::TempProgramDir prog;
  std::string abc = prog.dir() + "abc";
  testsupport::WriteFile(abc, "abc");
  EXPECT_EQ(ToviFileHash(Utf8ToWide(abc)), L"FqmZPjZHBoFquj4lcXhQwmyc0Nid3");
  std::string empty = prog.dir() + "empty";
  testsupport::WriteFile(empty, "");
  EXPECT_EQ(ToviFileHash(Utf8ToWide(empty)), L"lto5o-5ea0sNMlW_75VgGJCv2AcJ0");

  // Exactly one block: 0x16 and the block's own SHA-1.
  std::string one = WritePatternFile(prog.dir(), "one", 4194304);
  SHA1 whole;
  std::string data = testsupport::ReadFile(one);
  whole.Update(data.data(), data.size());
  std::wstring h1 = ToviFileHash(Utf8ToWide(one));
  EXPECT_EQ(h1, Utf8ToWide(Base64UrlEncode('\x16' + whole.RawDigest()) + "2hwcg"));

  // One byte more: two blocks, 0x96 and the SHA-1 of both block digests.
  std::string two = WritePatternFile(prog.dir(), "two", 4194305);
  data = testsupport::ReadFile(two);
  SHA1 b1, b2, outer;
  b1.Update(data.data(), 4194304);
  b2.Update(data.data() + 4194304, 1);
  std::string digests = b1.RawDigest() + b2.RawDigest();
  outer.Update(digests.data(), digests.size());
  EXPECT_EQ(ToviFileHash(Utf8ToWide(two)), Utf8ToWide(Base64UrlEncode('\x96' + outer.RawDigest()) + "2hwch"));

  EXPECT_EQ(ToviFileHash(Utf8ToWide(prog.dir() + "missing")), L"error");
  EXPECT_EQ(ToviFileHash(Utf8ToWide(prog.dir())), L"error");  // a folder is not a file
}

// A source that hands over a few KiB at a time (a pipe, as a network or FUSE folder would) must
// hash like the file itself: short reads may not move the block boundaries.
TEST(ToviFileHash, ShortReadsGiveTheSameHash) {
  testsupport::TempProgramDir prog;
  const size_t size = 9 * 1048576 + 123;
  const std::string path = WritePatternFile(prog.dir(), "nine", size);
  const std::string data = testsupport::ReadFile(path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread feeder([&] {
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min<size_t>(3000 + at % 5000, data.size() - at);
      const ssize_t w = write(fds[1], data.data() + at, n);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    close(fds[1]);
  });
  const std::wstring fromPipe = ToviHashStream(fds[0]);
  feeder.join();
  close(fds[0]);
  EXPECT_EQ(fromPipe, ToviFileHash(Utf8ToWide(path)));
  EXPECT_EQ(fromPipe.substr(28), Utf8ToWide(ToBase36(static_cast<int64_t>(size))));

  // A stop request ends both loops early.
  std::atomic<bool> stop{true};
  EXPECT_EQ(ToviFileHash(Utf8ToWide(path), kToviBlockSize, kToviPieceSize, &stop), L"error");
  Crc32 crc;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(crc.CalcFile(fd, &stop), 0u);
  close(fd);
}

}  // namespace
