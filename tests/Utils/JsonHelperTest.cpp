// JsonHelper: the verdicts and the reply envelope, including archives built to hurt.
#include "Utils/JsonHelper.h"

#include <gtest/gtest.h>

#include "Utils/Settings.h"
#include "peers/Zip.h"
#include "support/TestSupport.h"

using peers::BuildZip;
using peers::Scramble;
using peers::ZipEntry;

namespace {

class JsonHelperTest : public ::testing::Test {
 protected:
  // Builds a body as GetFromZip expects it: a zip scrambled with the key the settings hold at the
  // time of the call.
  std::string Wrap(const std::vector<ZipEntry>& entries) {
    return Scramble(BuildZip(entries), GetSettings().EnvelopeKey);
  }
  testsupport::TempProgramDir dir_;
};

// Entries count only when the name is exactly "json", with case and folder included. Their
// contents are joined in archive order, so "[1," and "2]" give "[1,2]" even with another entry
// between them. An entry whose checksum is wrong is dropped whole and the next is still read.
// Bodies that can't be unpacked give an empty string.
TEST_F(JsonHelperTest, EnvelopeGivesTheJsonEntries) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"empty body", "", ""},
      {"shorter than nine bytes", "PK\x03\x04", ""},
      {"no zip", std::string(4096, 'x'), ""},
      {"one entry", Wrap({{"json", R"({"state":"success"})"}}), R"({"state":"success"})"},
      {"stored entry", Wrap({{"json", "{}", false}}), "{}"},
      {"entry in a folder", Wrap({{"dir/json", "{}"}}), ""},
      {"other names", Wrap({{"JSON", "a"}, {"json.txt", "b"}, {"jso", "c"}}), ""},
      {"two entries", Wrap({{"json", "[1,"}, {"other", "x"}, {"json", "2]"}}), "[1,2]"},
      {"bad crc", Wrap({{"json", "{}", true, std::nullopt, 1234u}, {"json", "[]"}}), "[]"},
      {"unscrambled zip", BuildZip({{"json", "{}"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonHelper::GetFromZip(c.body), c.expected) << c.what;
}

TEST_F(JsonHelperTest, EnvelopeKeyComesFromTheSettings) {
  dir_.WriteSettings("EnvelopeKey=0x33\n");
  EXPECT_EQ(JsonHelper::GetFromZip(Scramble(BuildZip({{"json", "{}"}}), 0x33)), "{}");
  // A body scrambled with a different key than the configured one no longer reads as a zip.
  EXPECT_EQ(JsonHelper::GetFromZip(Scramble(BuildZip({{"json", "{}"}}), 0x5A)), "");
}

TEST_F(JsonHelperTest, StateVerdicts) {
  struct Case {
    std::string text;
    // The state itself on success, otherwise the message, which is empty when the reply has none.
    // A document that isn't an object, or a state that isn't text, gives "error".
    std::wstring withState;
    // GetJson judges only whether the text parses, so a failed state is still "success" here.
    std::wstring plain;
  } cases[] = {
      {"", L"error", L"error"},
      {R"({"state":"success","message":"ignored"})", L"success", L"success"},
      {R"({"state":"fail","message":"\u94fe\u63a5\u5931\u6548"})", L"\u94fe\u63a5\u5931\u6548", L"success"},
      {R"({"state":"fail"})", L"", L"success"},
      {R"([1,2])", L"error", L"success"},
      {R"({"state":{"a":1}})", L"error", L"success"},
      {R"({"state":)", L"error", L"error"},
      {"not json", L"error", L"error"},
  };
  for (const auto& c : cases) {
    Json::Value a, b;
    EXPECT_EQ(JsonHelper::GetJsonWith_state(c.text, a), c.withState) << c.text;
    EXPECT_EQ(JsonHelper::GetJson(c.text, b), c.plain) << c.text;
  }
  Json::Value v;
  JsonHelper::GetJsonWith_state(R"({"state":"fail","data":{"n":7}})", v);
  EXPECT_EQ(v["data"]["n"].asInt(), 7);  // the caller still reads the document
}

// The bound is set to 1 MiB. Sizes claimed in the archive can be wrong either way: 4294967280
// bytes for a 2-byte entry, or 10 for one of 1000. Each bad entry must add nothing to the result
// and leave enough of the bound for the good entry after it.
TEST_F(JsonHelperTest, ZipBombsAreSkippedWithinTheBound) {
  dir_.WriteSettings("MaxZipEntryBytes=1048576\n");
  const std::string good = R"({"state":"success"})";
  struct Case {
    const char* what;
    ZipEntry bomb;
  } cases[] = {
      {"claims 4 GiB", {"json", "{}", true, 0xFFFFFFF0u}},
      {"claims 4 GiB, stored", {"json", "{}", false, 0xFFFFFFF0u}},
      {"claims less than it holds", {"json", std::string(1000, 'a'), true, 10u}},
      {"inflates past the bound", {"json", std::string(3u << 20, '\0')}},
      {"just past the bound", {"json", std::string((1u << 20) + 1, ' ')}},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonHelper::GetFromZip(Wrap({c.bomb, {"json", good}})), good) << c.what;
  // Right at the bound is still read, and the bound covers all entries together.
  const std::string full((1u << 20), ' ');
  EXPECT_EQ(JsonHelper::GetFromZip(Wrap({{"json", full}})).size(), full.size());
  // The first entry uses up all 1048576 bytes, so the single "x" would exceed the total and is
  // left out.
  EXPECT_EQ(JsonHelper::GetFromZip(Wrap({{"json", full}, {"json", "x"}})).size(), full.size());
}

}  // namespace
