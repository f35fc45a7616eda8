#include "Utils/TextHelper.h"

#include <ctime>

#include <gtest/gtest.h>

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

TEST(SplitText, Examples) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(SplitText(L"a,,b", L','), (V{L"a", L"", L"b"}));
  EXPECT_EQ(SplitText(L"a,b,", L','), (V{L"a", L"b"}));
  EXPECT_EQ(SplitText(L",", L','), (V{L""}));
  EXPECT_EQ(SplitText(L"", L','), V{});
  EXPECT_EQ(SplitText(L"abc", L','), (V{L"abc"}));
}

TEST(FormatSize, Table) {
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
  EXPECT_EQ(FormatSpeed(-1), L"0B/s");
  EXPECT_EQ(FormatSpeed(1536), L"1.50kb/s");
  EXPECT_EQ(FormatSpeed(1048576), L"1.00mb/s");
  EXPECT_EQ(FormatSpeed(5ll << 50), L"5120.tb/s");
}

TEST(FormatLeftTime, Examples) {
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
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(FormatTime(1594717500, false), "2020-07-14 17:05");
  unsetenv("TZ");
  tzset();
}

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
  EXPECT_EQ(folder, L"keep");
  ASSERT_TRUE(SplitPath(L"/dir/", folder, name));
  EXPECT_EQ(folder, L"/dir/");
  EXPECT_EQ(name, L"");
  ASSERT_TRUE(SplitPath(L"/dl/a/b.txt", folder, name));
  EXPECT_EQ(folder, L"/dl/a/");
  EXPECT_EQ(name, L"b.txt");
}
