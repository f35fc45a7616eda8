/*
 * Checks the text helpers with tables of inputs and exact results: cutting and splitting strings,
 * formatting sizes, speeds and times, and turning a relative path from outside into a path below a
 * chosen folder. The path tests combine exact results with ExpectContained, which checks the rules
 * that must hold for every input and itself relies on SplitText.
 */
#include "Utils/TextHelper.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

// A missing start mark gives nothing, while a missing end mark gives the rest of the text. Empty
// marks stand for the start and the end of the text. Ending at "\n" leaves the "\r" of a CRLF line
// in the result.
TEST(TextBetween, Examples) {
  EXPECT_EQ(TextBetween("abc", "x", "\n"), "");
  EXPECT_EQ(TextBetween("key=val\nnext", "key=", "\n"), "val");
  EXPECT_EQ(TextBetween("key=val", "key=", "\n"), "val");
  EXPECT_EQ(TextBetween("", "", ""), "");
  EXPECT_EQ(TextBetween("abc", "", ""), "abc");
  EXPECT_EQ(TextBetween("abc", "", "c"), "ab");
  EXPECT_EQ(TextBetween("Location: https://pan.baidu.com/share/init?surl=Xy9\r\nA: b",
                        "pan.baidu.com/share/init?surl=", "\n"),
            "Xy9\r");
}

// An empty piece is kept except at the very end, so "," gives one empty piece and an empty text
// gives none.
TEST(SplitText, Examples) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(SplitText(L"a,,b", L','), (V{L"a", L"", L"b"}));
  EXPECT_EQ(SplitText(L"a,b,", L','), (V{L"a", L"b"}));
  EXPECT_EQ(SplitText(L",", L','), (V{L""}));
  EXPECT_EQ(SplitText(L"", L','), V{});
  EXPECT_EQ(SplitText(L"abc", L','), (V{L"abc"}));
}

TEST(FormatSize, Table) {
  // Two decimals are cut to five characters, so 102400 gives "100.00" and then "100.0KB". The unit
  // changes at 1000 although the divisor is 1024: 1000 bytes are 0.98KB. 1023995 bytes are
  // 999.995KB, still below 1000, and round to "1000.KB". TB is the last unit.
  const std::pair<int64_t, const wchar_t*> cases[] = {
      {0, L"0B"},           {-5, L"0B"},          {1, L"1.00B"},          {10, L"10.00B"},
      {999, L"999.0B"},     {1000, L"0.98KB"},    {1024, L"1.00KB"},      {1536, L"1.50KB"},
      {102400, L"100.0KB"}, {1023995, L"1000.KB"}, {1048576, L"1.00MB"},  {5368709120, L"5.00GB"},
      {1ll << 40, L"1.00TB"}, {5ll << 50, L"5120.TB"},
  };
  for (auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
}

TEST(FormatSpeed, Examples) {
  EXPECT_EQ(FormatSpeed(0), L"0.00B/s");
  // Only negative speeds give the short "0B/s"; zero is formatted with decimals, unlike in
  // FormatSize.
  EXPECT_EQ(FormatSpeed(-1), L"0B/s");
  EXPECT_EQ(FormatSpeed(1536), L"1.50kb/s");
  EXPECT_EQ(FormatSpeed(1048576), L"1.00mb/s");
  EXPECT_EQ(FormatSpeed(5ll << 50), L"5120.tb/s");
}

TEST(FormatLeftTime, Examples) {
  // 359999 seconds are 99 h 59 min 59 s, the last value that fits. From 360000 on the result is
  // the fixed text 99:99:99.
  const std::pair<int64_t, const wchar_t*> cases[] = {
      {-1, L"00:00:00"},     {0, L"00:00:00"},      {10, L"00:00:10"},     {59, L"00:00:59"},
      {600, L"00:10:00"},    {3600, L"01:00:00"},   {36000, L"10:00:00"},  {359999, L"99:59:59"},
      {360000, L"99:99:99"}, {INT64_MAX, L"99:99:99"},
  };
  for (auto& [s, text] : cases) EXPECT_EQ(FormatLeftTime(s), text) << s;
}

TEST(FormatTime, LocalTimeFullAndDateOnly) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(1594717500, false), "2020-07-14 09:05");
  EXPECT_EQ(FormatTime(1594717500, true), "2020-07-14");
  // Above 2^31: no sign extension.
  EXPECT_EQ(FormatTime(0xFFFFFFFFu, true), "2106-02-07");
  // The sign in a POSIX zone is reversed: "CST-8" is eight hours ahead of UTC, so 09:05 becomes
  // 17:05.
  setenv("TZ", "CST-8", 1);  // POSIX form: needs no tzdata
  tzset();
  EXPECT_EQ(FormatTime(1594717500, false), "2020-07-14 17:05");
  unsetenv("TZ");
  tzset();
}

// The clock is read before and after, so the whole seconds of both stamps must lie between the two
// readings. A fraction that carried into the seconds could break the upper limit.
TEST(TimeStamps, SecondsFromTheClockAndTheRestFromTheTick) {
  uint64_t before = static_cast<uint64_t>(time(nullptr));
  uint64_t ms = TimeStampMs();
  uint64_t us = TimeStampUs();
  uint64_t after = static_cast<uint64_t>(time(nullptr));
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
  EXPECT_GE(us / 1000000, before);
  EXPECT_LE(us / 1000000, after);
}

TEST(SplitPath, Examples) {
  std::wstring folder = L"keep", name = L"keep";
  EXPECT_FALSE(SplitPath(L"name", folder, name));
  EXPECT_FALSE(SplitPath(L"", folder, name));
  // A path without a slash leaves both outputs untouched.
  EXPECT_EQ(folder, L"keep");
  ASSERT_TRUE(SplitPath(L"/dir/", folder, name));
  EXPECT_EQ(folder, L"/dir/");
  EXPECT_EQ(name, L"");
  ASSERT_TRUE(SplitPath(L"/dl/a/b.txt", folder, name));
  EXPECT_EQ(folder, L"/dl/a/");
  EXPECT_EQ(name, L"b.txt");
}

namespace {

// Path limits count UTF-8 bytes, not characters: one Chinese character takes three.
size_t Utf8Bytes(const std::wstring& s) { return WideToUtf8(s).size(); }

// What every result must satisfy: inside the folder, no climbing or empty components, and room
// for the longest name derived from it.
void ExpectContained(const std::wstring& folder, const std::wstring& rel) {
  std::wstring out = SanitizeSavePath(folder, rel);
  SCOPED_TRACE(WideToUtf8(rel));
  // The folder is compared as a plain prefix, so callers must pass it already normalised and
  // ending in a slash.
  ASSERT_EQ(out.compare(0, folder.size(), folder), 0) << WideToUtf8(out);
  std::wstring rest = out.substr(folder.size());
  std::vector<std::wstring> parts = SplitText(rest, L'/');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::wstring& part = parts[i];
    // SplitText drops the empty piece after a final slash, so the last part is a file name only
    // when there is no such slash. Only a file name needs room for the suffix.
    bool isName = i + 1 == parts.size() && !rest.ends_with(L'/');
    EXPECT_FALSE(part.empty() || part == L"." || part == L"..") << WideToUtf8(out);
    EXPECT_LE(Utf8Bytes(part) + (isName ? kSavedNameSuffixBytes : 0), 255u) << WideToUtf8(out);
    for (wchar_t c : part) EXPECT_TRUE(c >= 0x20 && c != 0x7F && c != L'\\') << WideToUtf8(out);
  }
  EXPECT_LT(Utf8Bytes(out) + kSavedNameSuffixBytes, 4096u);
  // The scratch file lies in the same folder under its own name, so its length is checked with the
  // folder alone.
  EXPECT_LT(Utf8Bytes(out.substr(0, out.rfind(L'/') + 1)) + kScratchNameBytes, 4096u) << WideToUtf8(out);
}

}  // namespace

TEST(SanitizeSavePath, DesignedCleaning) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"a//b\\c.\\d?.txt", L"/dl/a/b/c/d.txt"},   // doubled separators, trailing dot, removed '?'
      {L"x:*?\"<>|y.bin", L"/dl/xy.bin"},
      {L"名字/文件.mp4", L"/dl/名字/文件.mp4"},
      {L"", L"/dl/"},
      {L"sub/", L"/dl/sub/"},
      {L"a.../b", L"/dl/a/b"},
      {L"name.", L"/dl/name."},                    // only folder names lose their dots
      {L"v1.2/readme", L"/dl/v1.2/readme"},
  };
  for (auto& [rel, want] : cases) EXPECT_EQ(SanitizeSavePath(L"/dl/", rel), want) << WideToUtf8(rel);
  // The user's folder is kept as chosen, only normalised.
  EXPECT_EQ(SanitizeSavePath(L"/home/u/a:b//./dl", L"f"), L"/home/u/a:b/dl/f");
  EXPECT_EQ(SanitizeSavePath(L"/", L"f"), L"/f");
  // An empty result means the folder can't be used: it is relative, empty or contains "..".
  EXPECT_EQ(SanitizeSavePath(L"relative/dl", L"f"), L"");
  EXPECT_EQ(SanitizeSavePath(L"", L"f"), L"");
  EXPECT_EQ(SanitizeSavePath(L"/home/u/../etc", L"f"), L"");
}

TEST(SanitizeSavePath, HostileNamesStayInsideTheFolder) {
  const std::wstring folder = L"/srv/down load/";
  std::wstring longChinese(300, L'汉');
  // ".." is dropped and not resolved, so "a/../../b" becomes "a/b". "...." loses its dots as a
  // folder name and disappears. The length 12 keeps the text after the embedded zero character.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"..", folder},
      {L"../../etc/x", folder + L"etc/x"},
      {L"/etc/passwd", folder + L"etc/passwd"},
      {L"a/../../b", folder + L"a/b"},
      {L"..\\..\\b", folder + L"b"},
      {L"./././f", folder + L"f"},
      {std::wstring(L"a\0b/c\x01\x1f\x7f.txt", 12), folder + L"ab/c.txt"},
      {L"\n/\t", folder},
      {L"..../f", folder + L"f"},
  };
  for (auto& [rel, want] : cases) {
    EXPECT_EQ(SanitizeSavePath(folder, rel), want) << WideToUtf8(rel);
    ExpectContained(folder, rel);
  }

  // 300 Chinese characters (900 UTF-8 bytes): the file name keeps its last characters.
  std::wstring named = SanitizeSavePath(folder, longChinese + L".mp4");
  ASSERT_FALSE(named.empty());
  std::wstring folderOut, name;
  ASSERT_TRUE(SplitPath(named, folderOut, name));
  EXPECT_EQ(folderOut, folder);
  EXPECT_EQ(name.substr(name.size() - 4), L".mp4");
  // 79 * 3 + 4 = 241. An 80th character would make 244, too much once the suffix is added under
  // the limit of 255.
  EXPECT_EQ(Utf8Bytes(name), 241u);  // 79 whole characters and ".mp4"
  for (const std::wstring& rel : testsupport::HostileRelativePaths()) {
    ExpectContained(folder, rel);
    ExpectContained(L"/", rel);
  }

  // Deep trees: the deepest folders go, the folder and the file name stay.
  std::wstring deep;
  // 40 folders of 201 bytes make 8040, about twice the limit. The lower limit of 3800 below shows
  // that no more folders are dropped than needed.
  for (int i = 0; i < 40; ++i) deep += std::wstring(200, L'd') + L"/";
  std::wstring deepOut = SanitizeSavePath(folder, deep + L"file.txt");
  ASSERT_FALSE(deepOut.empty());
  EXPECT_EQ(deepOut.substr(deepOut.size() - 9), L"/file.txt");
  EXPECT_LT(Utf8Bytes(deepOut) + kSavedNameSuffixBytes, 4096u);
  EXPECT_GT(Utf8Bytes(deepOut), 3800u);
  // A short file name: the scratch name beside it is the longest, and it fits too.
  std::wstring fine;
  // 4200 bytes in steps of two bring the result close to the limit.
  for (int i = 0; i < 2100; ++i) fine += L"d/";
  for (const std::wstring& rel : {fine + L"a.b", fine + L"x"}) ExpectContained(folder, rel);

  // A folder that leaves no room at all is unusable.
  EXPECT_EQ(SanitizeSavePath(L"/" + std::wstring(4090, L'f') + L"/", L"x"), L"");
}
