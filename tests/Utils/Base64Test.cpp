/*
 * Checks the URL-safe Base64 pair, which pads with "*", against fixed examples and by round trips,
 * and the general encoder with the standard alphabet.
 */
#include "Utils/Base64.h"

#include <random>

#include <gtest/gtest.h>

TEST(Base64Url, EncodeExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"a", "YQ**"},   {"ab", "YWI*"}, {"abc", "YWJj"}, {"\xFB\xFF", "-_8*"},
      {"hello world", "aGVsbG8gd29ybGQ*"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(Base64UrlEncode(in), out) << in;
  // 21 bytes are seven full groups of three, giving 7 * 4 = 28 characters and no padding.
  EXPECT_EQ(Base64UrlEncode(std::string(21, '\x96')).size(), 28u);
  EXPECT_EQ(Base64UrlEncode(std::string(21, '\x96')).find('*'), std::string::npos);
}

TEST(Base64Url, DecodeStopsAtTheFirstCharacterOutsideTheAlphabet) {
  // A lone "Y" carries six bits, too few for a byte, so it decodes to nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"YQ**", "a"},     {"YQ*", "a"},        {"YQ", "a"},    {"YWJjYQ==", "abca"},
      {"-_8*", "\xFB\xFF"}, {"+/8=", ""},     {"", ""},       {"Y", ""},
      {"YWJj\n", "abc"}, {"YWJj YWJj", "abc"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(Base64UrlDecode(in), out) << in;
  // The explicit length keeps the zero byte, where decoding stops after "YW".
  EXPECT_EQ(Base64UrlDecode(std::string("YW\0Jj", 5)), "a");
}

TEST(Base64Url, AnyBytesRoundTrip) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes) << n;
  }
}

TEST(Base64, StandardAlphabetWithEqualsPadding) {
  EXPECT_EQ(Base64Encode("\xFB\xFF", 2, kBase64StdAlphabet, '='), "+/8=");
}
