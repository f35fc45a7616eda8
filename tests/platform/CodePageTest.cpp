/*
 * Checks the conversions between wide text and GBK or UTF-8 bytes, including what stands in for
 * characters or bytes that cannot be converted.
 */
#include <gtest/gtest.h>

#include "Utils/TextHelper.h"
#include "support/TestSupport.h"

TEST(CodePage, PeerCodePageIsGbkByDefault) {
  testsupport::TempProgramDir prog;
  EXPECT_EQ(WideToMultiByte(L"提取码", CP_ACP), "\xCC\xE1\xC8\xA1\xC2\xEB");
  EXPECT_EQ(MultiByteToWide("\xCC\xE1\xC8\xA1\xC2\xEB", CP_ACP), L"提取码");
  // A character GBK lacks becomes '?'.
  EXPECT_EQ(WideToMultiByte(L"a\U0001F600b", CP_ACP), "a?b");
}

TEST(CodePage, EmptyTextStaysEmptyInEveryCodePage) {
  testsupport::TempProgramDir prog;
  for (uint32_t cp : {CP_ACP, CP_UTF8, 936u}) {
    EXPECT_EQ(WideToMultiByte(L"", cp), "");
    EXPECT_EQ(MultiByteToWide("", cp), L"");
  }
}

TEST(CodePage, Utf8RoundTripsAndReplacesInvalidInput) {
  EXPECT_EQ(WideToUtf8(L"Tovi灰雀\U0001F600"), "Tovi\xE7\x81\xB0\xE9\x9B\x80\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWide("Tovi\xE7\x81\xB0\xE9\x9B\x80"), L"Tovi灰雀");
  // The literal is split because 'b' is a hex digit and would be read as part of the \xFF escape.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), L"a\xFFFD" L"b");
  // Each of the two bytes gets its own replacement character.
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\xFFFD\xFFFD");      // overlong
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), L"\xFFFD");        // surrogate
  // A lone surrogate is written as U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}
