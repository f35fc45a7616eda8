// A cloud item end to end: the Tovi download address, 20 MiB parts with the service's
// user agent, and the content-hash check.
#include <filesystem>
#include <fstream>

#include "Utils/Hash.h"
#include "ariac/EngineFixture.h"
#include "peers/ToviPeer.h"

namespace {

constexpr int64_t MiB = 1 << 20;

class CloudDownloadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dir_.WriteSettings(peers::CaBundleSetting() + "ToviApiHost=" + server_.HostPort() + "\n");
    tovi_.AddAccount(7, "dan", "tok-7");
    ToviUserItem user;
    user.userid = 7;
    user.username = L"dan";
    user.token = L"tok-7";
    ASSERT_TRUE(DBHelper::Instance().SaveToviUser(user));
  }
  // Places a file of `size` bytes on the drive; returns its content hash.
  std::string AddFile(const std::string& identity, const std::string& path, int64_t size) {
    // The fixed seed gives equal bytes for equal sizes, so files of one size share a hash and only
    // the identity tells them apart.
    auto content = peers::MakeBlob(static_cast<size_t>(size), 3);
    // The stream is a temporary, closed at the end of this statement, so the hash below reads the
    // complete file.
    std::ofstream(dir_.dir() + "hash.src", std::ios::binary) << *content;
    const std::string hash = WideToUtf8(ToviFileHash(Utf8ToWide(dir_.dir() + "hash.src")));
    peers::ToviNode node;
    node.listedIn = "/movies";
    node.path = path;
    node.name = "a.bin";
    node.identity = identity;
    node.hash = hash;
    node.size = size;
    node.content = content;
    tovi_.AddNode(7, node);
    // Holds only the latest file's bytes; another call replaces them.
    content_ = *content;
    return hash;
  }

  peers::ToviPeer tovi_{server_};
  std::string content_;
};

TEST_F(CloudDownloadTest, DownloadsWithTheServicesUserAgentAndChecksTheContentHash) {
  const std::string hash = AddFile("fid1", "/movies/a.bin", 21 * MiB + 3);
  const std::wstring id = L"tovi-7-fid1-" + Utf8ToWide(hash);
  RunFlow(Row(L"movies/a.bin", 21 * MiB + 3, id));
  EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(HasLine(id + L",downing,SHA校验中 耐心等几个小时,0,0,00:00:00"));
  EXPECT_EQ(testsupport::ReadFile(Path("movies/a.bin")), content_);
  int parts = 0;
  for (auto& req : server_.Requests()) {
    // The drive's API calls reach the same server, so only requests for the file itself count.
    if (req.path != "/dl/fid1") continue;
    ++parts;
    EXPECT_EQ(req.Header("User-Agent").value_or(""), "Brendalo-cli:0.1");
  }
  // 21 MiB + 3 bytes split into 20 MiB and 1 MiB + 3 bytes.
  EXPECT_EQ(parts, 2);  // two parts of 20 MiB
}

TEST_F(CloudDownloadTest, AWrongContentHashDeletesTheFile) {
  AddFile("fid2", "/movies/a.bin", 5000);
  // The hash AddFile returned is dropped; this id carries a different one, so the transfer
  // succeeds and the check after it fails.
  const std::wstring id = L"tovi-7-fid2-lto5o-5ea0sNMlW_75VgGJCv2AcJ0";
  RunFlow(Row(L"movies/a.bin", 5000, id));
  EXPECT_EQ(LastLine(), id + L",error,sha校验失败,0,0,00:00:00");
  EXPECT_FALSE(Exists(Path("movies/a.bin")));
  EXPECT_FALSE(Exists(Path("movies/a.bin.tovi")));
}

// With the file check on, a finished copy of the right name and size counts only when its
// content hash is the item's; with it off, the name and the size decide.
TEST_F(CloudDownloadTest, AFinishedCopyCountsWhenItsContentHashAgrees) {
  struct Case {
    const char* name;
    bool check;
    bool sameBytes;
    bool fetched;
  } cases[] = {{"off", false, false, false}, {"onother", true, false, true}, {"onsame", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppContext::Instance().verify_tovi_hash = c.check;
    const std::string identity = std::string("fid") + c.name;  // no '-': the id's separator
    const std::string folder = std::string("dup-") + c.name + "/";
    const std::string hash = AddFile(identity, "/" + folder + "a.bin", 300 * 1024);
    const std::wstring id = L"tovi-7-" + Utf8ToWide(identity) + L"-" + Utf8ToWide(hash);
    // The other copy has the same length, so only its content can rule it out.
    const std::string copy = c.sameBytes ? content_ : std::string(content_.size(), 'd');
    std::filesystem::create_directories(Path(folder));
    std::ofstream(Path(folder + "a.bin"), std::ios::binary) << copy;
    // The server's request list grows across the cases; counting starts here to leave out earlier
    // ones.
    const size_t before = server_.Requests().size();
    RunFlow(Row(Utf8ToWide(folder + "a.bin"), static_cast<int64_t>(content_.size()), id));
    EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
    int parts = 0;
    for (size_t i = before; i < server_.Requests().size(); ++i)
      parts += server_.Requests()[i].path == "/dl/" + identity;
    EXPECT_EQ(parts > 0, c.fetched);
    EXPECT_TRUE(testsupport::ReadFile(Path(folder + "a.bin")) == copy);
    // The existing copy keeps its name, so a fetched file lands beside it as a_c1.bin, which
    // happens only in the onother case.
    EXPECT_EQ(Exists(Path(folder + "a_c1.bin")), c.fetched);
    if (c.fetched) {
      EXPECT_TRUE(testsupport::ReadFile(Path(folder + "a_c1.bin")) == content_);
    }
  }
}

}  // namespace
