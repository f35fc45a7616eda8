// A cloud item end to end: the Tovi download address, 20 MiB parts with the service's
// user agent, and the content-hash check.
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
    auto content = peers::MakeBlob(static_cast<size_t>(size), 3);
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
    if (req.path != "/dl/fid1") continue;
    ++parts;
    EXPECT_EQ(req.Header("User-Agent").value_or(""), "Brendalo-cli:0.1");
  }
  EXPECT_EQ(parts, 2);  // two parts of 20 MiB
}

TEST_F(CloudDownloadTest, AWrongContentHashDeletesTheFile) {
  AddFile("fid2", "/movies/a.bin", 5000);
  const std::wstring id = L"tovi-7-fid2-lto5o-5ea0sNMlW_75VgGJCv2AcJ0";
  RunFlow(Row(L"movies/a.bin", 5000, id));
  EXPECT_EQ(LastLine(), id + L",error,sha校验失败,0,0,00:00:00");
  EXPECT_FALSE(Exists(Path("movies/a.bin")));
  EXPECT_FALSE(Exists(Path("movies/a.bin.tovi")));
}

}  // namespace
