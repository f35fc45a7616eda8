// Big files from a real nginx: both part sizes, and a download killed with SIGKILL again and
// again that still ends byte-identical without fetching a part the saved map had recorded.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "ariac/EngineFixture.h"
#include "peers/NginxHost.h"

namespace {

constexpr int64_t MiB = 1 << 20;

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(MiB), bb(MiB);
  while (fa && fb) {
    fa.read(ba.data(), MiB);
    fb.read(bb.data(), MiB);
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

class BigFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (peers::NginxHost::Binary().empty()) GTEST_SKIP() << "nginx is not installed";
  }
  // Places a random file on a started nginx; its CRC goes into a reply header.
  std::string Serve(peers::NginxHost& nginx, const std::string& name, int64_t size, uint32_t& crc) {
    const std::string tmp = dir_.dir() + name + ".src";
    crc = peers::WriteRandomFile(tmp, static_cast<uint64_t>(size), 42);
    const std::string onHost = nginx.AddFile(name, {{"x-bs-meta-crc32", std::to_string(crc)}});
    std::filesystem::rename(tmp, onHost);
    return onHost;
  }
  void ServeNginxList(const peers::NginxHost& nginx, const std::string& name, int64_t size, uint32_t crc, int partMib) {
    ServeList("{\"filesize\":" + std::to_string(size) + ",\"filecrc32\":" + std::to_string(crc) + ",\"partmax\":" +
              std::to_string(partMib) + ",\"header\":\"\",\"locatelink\":[{\"url\":\"" + nginx.Url(name) + "\"}]}");
  }
};

TEST_F(BigFileTest, BothPartSizesFromNginx) {
  struct Case {
    const char* name;
    int64_t size;
    int partMib;
  } cases[] = {{"big1.bin", 48 * MiB + 12345, 1}, {"big20.bin", 61 * MiB + 7, 20}};
  peers::NginxHost nginx;
  std::vector<std::pair<std::string, uint32_t>> sources;
  for (auto& c : cases) {
    uint32_t crc = 0;
    sources.push_back({Serve(nginx, c.name, c.size, crc), crc});
  }
  std::string error;
  ASSERT_TRUE(nginx.Start(error)) << error;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ServeNginxList(nginx, cases[i].name, cases[i].size, sources[i].second, cases[i].partMib);
    RunFlow(Row(Utf8ToWide(cases[i].name), cases[i].size, L"big" + std::to_wstring(i)));

    EXPECT_EQ(LastLine(), L"big" + std::to_wstring(i) + L",downed,已完成,0,0,00:00:00");
    EXPECT_TRUE(SameFiles(Path(cases[i].name), sources[i].first)) << cases[i].name;
  }
}

TEST_F(BigFileTest, KilledAgainAndAgainResumesToTheSameBytes) {
  const int64_t size = 256 * MiB;
  const std::string name = "crash.bin";
  peers::NginxHost nginx;
  uint32_t crc = 0;
  const std::string source = Serve(nginx, name, size, crc);
  std::string error;
  ASSERT_TRUE(nginx.Start(error)) << error;
  ServeNginxList(nginx, name, size, crc, 1);
  const std::string key = ProgressKey(L"crash1", size, crc, 1, 0);
  WaitDb();
  DBHelper::Instance().Close();

  auto spawn = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(VARNEL_DOWNLOAD_CHILD, "ariac_download_child", dir_.dir().c_str(), WideToUtf8(server_.WUrl("/")).c_str(),
            "crash1", downDir_.c_str(), name.c_str(), std::to_string(size).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // Parts the saved map records, read as the next child will read them.
  auto recorded = [&] {
    std::set<int64_t> starts;
    EXPECT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    const std::wstring map = DBHelper::Instance().GetConfigData(key);
    DBHelper::Instance().Close();
    for (size_t k = 2; k < map.size(); ++k)
      if (map[k] == L'1') starts.insert(static_cast<int64_t>(k - 2) * MiB);
    return starts;
  };

  std::mt19937 random(20240601);
  size_t seen = 0;
  std::set<int64_t> marked;
  // No part request since the last look asks for a part the saved map had recorded.
  auto noneRefetched = [&] {
    auto hits = nginx.Hits();
    for (size_t i = seen; i < hits.size(); ++i) {
      if (hits[i].first >= 0 && hits[i].last > 1) {
        EXPECT_EQ(marked.count(hits[i].first), 0u) << "refetched " << hits[i].first;
      }
    }
    seen = hits.size();
  };
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = spawn();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 400));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    noneRefetched();
    marked = recorded();
  }
  // The last run goes to its end.
  const pid_t pid = spawn();
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the last run did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  noneRefetched();
  EXPECT_TRUE(SameFiles(Path(name), source));
  // Nothing of the kills is left: no temporary file under any name, no scratch file of a creation
  // a kill cut short.
  EXPECT_EQ(FilesIn(downDir_), std::set<std::string>{name});
  ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
}

}  // namespace
