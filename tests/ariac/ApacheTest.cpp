// Downloads from a real Apache httpd set up for precompressed files (MultiViews, "AddEncoding
// gzip .gz"): its answers for a name that only NAME.gz stands for are no part of the file.

#include "Utils/Log.h"
#include "ariac/EngineFixture.h"
#include "peers/ApacheHost.h"
#include "peers/NginxHost.h"

namespace {

constexpr int64_t MiB = 1 << 20;

TEST_F(EngineTest, ApachesPrecompressedAnswersAreNoPartOfTheFile) {
  peers::ApacheHost apache;
  if (const std::string why = apache.Unavailable(); !why.empty()) GTEST_SKIP() << why;
  LogInit(dir_.dataDir());
  const int64_t size = 2 * MiB + 5;  // three parts
  const uint32_t crc = peers::WriteRandomFile(apache.PathOf("plain.bin"), size, 51);
  // Only the .gz stands there; of random bytes it is a little longer than they are.
  peers::WriteRandomFile(apache.PathOf("packed.bin.gz"), size + 4321, 52);
  std::string error;
  ASSERT_TRUE(apache.Start(error)) << error;
  auto list = [&](const std::string& name, uint32_t listed) {
    ServeList("{\"filesize\":" + std::to_string(size) + ",\"filecrc32\":" + std::to_string(listed) +
              ",\"partmax\":1,\"header\":\"\",\"locatelink\":[{\"url\":\"" + apache.Url(name) + "\"}]}");
  };

  // Its plain answers pass, checked against the list's CRC.
  list("plain.bin", crc);
  RunFlow(Row(L"plain.bin", size, L"plain"));
  EXPECT_EQ(LastLine(), L"plain,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(testsupport::ReadFile(Path("plain.bin")) == testsupport::ReadFile(apache.PathOf("plain.bin")));

  // With the check off (the default) and nothing known of the bytes.
  FileCheck off(false);
  list("packed.bin", 0);
  RunFlow(Row(L"packed.bin", size, L"packed"));
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_EQ(LastLine(), L"packed,error,下载失败 请重试,0,0,00:00:00");
  EXPECT_FALSE(Exists(Path("packed.bin")));
  const std::string temp = testsupport::ReadFile(Path("packed.bin.tovi"));
  ASSERT_GE(temp.size(), static_cast<size_t>(size));
  EXPECT_TRUE(temp.substr(0, static_cast<size_t>(size)) == std::string(static_cast<size_t>(size), '\0'));
  EXPECT_NE(logs.find("down failed packed: 3 of 3 parts; " + apache.Url("packed.bin") +
                      " last HTTP 206 refused (total, encoding) (30 of 30 failed attempts)"),
            std::string::npos)
      << logs;
}

}  // namespace
