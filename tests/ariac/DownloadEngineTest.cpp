// The download flow and the part transfers against a stand-in link server and file host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "Utils/Log.h"
#include "ariac/EngineFixture.h"
#include "ariac/RemovableDisk.h"
#include "support/PageCache.h"

namespace {

using peers::Fault;
using peers::FileHost;
using peers::MakeBlob;

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }
void Spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

constexpr int64_t MiB = 1 << 20;

// The download's bytes in its temporary file, without the claim past them ("" when there is none).
std::string TempBytes(const std::string& path) {
  const std::string all = Slurp(path);
  if (all.size() < static_cast<size_t>(kClaimBytes) || ReadClaimAt(path).empty()) return "";
  return all.substr(0, all.size() - static_cast<size_t>(kClaimBytes));
}

// Sets (or, with null, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The disk as a power loss would leave it: bytes count as durable only once a sync of the
// descriptor they were written through came after their write, a length set by ftruncate only
// once a sync came after it, and the names of a watched folder are those it had at its last
// sync. Checks at every map save that each part the map names is durable in a file under a
// durable name, and at the map's deletion that the finished file is durable under its final
// name at its final length. Can make saving and deleting maps fail.
class PowerLossRecorder : public FileIo {
 public:
  PowerLossRecorder(int64_t size, int64_t partBytes) : durable_(static_cast<size_t>(size)), partBytes_(partBytes) {}
  ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
    const ssize_t n = FileIo::Pwrite(fd, bytes, count, offset);
    std::lock_guard<std::mutex> hold(lock_);
    if (n > 0 && offset + n <= static_cast<int64_t>(durable_.size())) unsynced_.push_back({fd, offset, n, nextSeq_++});
    return n;
  }
  bool Truncate(int fd, int64_t length) override {
    if (!FileIo::Truncate(fd, length)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    unsyncedLengths_.insert(fd);
    return true;
  }
  // What a sync covers is every write through fd that ended before it began, also those another
  // sync under way took first: the kernel's sync waits for their write-back too.
  bool Datasync(int fd) override {
    uint64_t before = 0;
    bool lengthSet = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      before = nextSeq_;
      lengthSet = unsyncedLengths_.count(fd) > 0;
    }
    if (!FileIo::Datasync(fd)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (lengthSet) unsyncedLengths_.erase(fd);
    std::erase_if(unsynced_, [&](const Write& w) {
      if (w.fd != fd || w.seq >= before) return false;
      std::fill_n(durable_.begin() + w.offset, w.n, true);
      return true;
    });
    ++syncs;
    return true;
  }
  bool SyncDir(const std::string& dir) override {
    CheckClaimed();
    if (!FileIo::SyncDir(dir)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    syncedDirs.insert(std::filesystem::weakly_canonical(dir).string());
    std::error_code ec;
    if (!folder_.empty() && std::filesystem::equivalent(dir, folder_, ec)) {
      names_.clear();
      for (auto& entry : std::filesystem::directory_iterator(folder_)) names_.insert(entry.path().filename().string());
    }
    return true;
  }
  bool SaveMap(const std::string& key, const std::wstring& text) override {
    CheckClaimed();
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++saves;
      bool namesAPart = false;
      for (size_t k = 2; k < text.size() && text[k] != L'@'; ++k) {
        if (text[k] != L'1') continue;
        namesAPart = true;
        const int64_t first = static_cast<int64_t>(k - 2) * partBytes_;
        const int64_t last = std::min<int64_t>(first + partBytes_, static_cast<int64_t>(durable_.size()));
        if (!std::all_of(durable_.begin() + first, durable_.begin() + last, [](bool b) { return b; })) ++undurable;
      }
      // Under either name: a save queued before the rename may land after it.
      if (namesAPart && !folder_.empty() && !names_.count(tempName_) && !names_.count(finalName_)) ++lostNames;
    }
    return !failMapWrites && FileIo::SaveMap(key, text);
  }
  bool DeleteMap(const std::string& key) override {
    CheckFinished();
    return !failMapWrites && FileIo::DeleteMap(key);
  }
  bool MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey) override {
    if (!mapKey.empty()) CheckFinished();
    return !failMapWrites && FileIo::MoveToDowned(item, shareFsid, mapKey);
  }
  // Follows the names of one download's temporary and final file in `folder`; its maps' keys
  // begin with `keyPrefix`.
  void WatchFolder(std::string folder, std::string tempName, std::string finalName, std::string keyPrefix) {
    folder_ = std::move(folder);
    keyPrefix_ = std::move(keyPrefix);
    tempName_ = std::move(tempName);
    finalName_ = std::move(finalName);
  }

  std::atomic<bool> failMapWrites{false};  // saves (after the check above) and deletions fail
  // Read after the database pool is idle.
  int syncs = 0, saves = 0, deletions = 0, undurable = 0, lostNames = 0, uncut = 0;
  std::atomic<int> unclaimed{0};     // times a file stood at the watched temporary name unclaimed
  std::set<std::string> syncedDirs;  // canonical

 private:
  // The finished file's map goes: the file must be durable under its final name, cut.
  void CheckFinished() {
    std::lock_guard<std::mutex> hold(lock_);
    ++deletions;
    if (!folder_.empty() && (!names_.count(finalName_) || names_.count(tempName_))) ++lostNames;
    if (!unsyncedLengths_.empty()) ++uncut;
  }
  // A crash now must not leave a file at the temporary name that no saved map names.
  void CheckClaimed() {
    if (folder_.empty()) return;
    const std::string temp = folder_ + "/" + tempName_;
    if (!std::filesystem::exists(temp)) return;
    const std::string token = ReadClaimAt(temp);
    for (const std::string& key : DBHelper::Instance().GetConfigKeys(keyPrefix_)) {
      std::wstring bits;
      std::string held;
      SplitSavedMap(DBHelper::Instance().GetConfigData(key), bits, held);
      if (!token.empty() && held == token) return;
    }
    ++unclaimed;
  }

  struct Write {
    int fd;
    int64_t offset;
    ssize_t n;
    uint64_t seq;  // in the order written
  };
  std::mutex lock_;
  std::vector<Write> unsynced_;
  uint64_t nextSeq_ = 0;
  std::vector<bool> durable_;
  std::set<int> unsyncedLengths_;  // descriptors whose length was set since their last sync
  int64_t partBytes_;
  std::string folder_, tempName_, finalName_, keyPrefix_;
  std::set<std::string> names_;
};

TEST_F(EngineTest, DownloadsVerifiesAndHandsOver) {
  FileHost host(server_, "/f/movie", MakeBlob(3 * MiB + 5));
  ServeListFor({&host}, 3 * MiB + 5, host.Crc(), 1, "X-Extra: yes");
  auto model = RunFlow(Row(L"a/movie.mp4", 3 * MiB + 5));

  EXPECT_EQ(Slurp(Path("a/movie.mp4")), host.Data());
  EXPECT_FALSE(Exists(Path("a/movie.mp4.tovi")));
  const std::wstring id = L"88001";
  EXPECT_TRUE(HasLine(id + L",downing,预分配硬盘空间中,0,0,00:00:00"));
  EXPECT_TRUE(HasLine(id + L",downing,离线中,0,0,00:00:00"));
  EXPECT_TRUE(HasLine(id + L",downing,CRC校验中 耐心等,0,0,00:00:00"));
  EXPECT_TRUE(HasLine(id + L",downing,0B/s,100," + std::to_wstring(3 * MiB + 5) + L",00:00:00"));
  EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
  EXPECT_EQ(EventCount(EventUIType::DownloadFinished), 1);
  EXPECT_EQ(EventCount(EventUIType::DownedAdded), 1);
  // Four parts, each asked once, with the list's header line; the map is gone.
  EXPECT_EQ(host.Hits().size(), 4u);
  for (auto& req : server_.Requests()) {
    if (req.path == "/f/movie") {
      EXPECT_EQ(req.Header("X-Extra").value_or(""), "yes");
    }
  }
  EXPECT_EQ(DBHelper::Instance().GetConfigData(model->file->progress_key), L"");
  std::vector<DownedItem> downed;
  DBHelper::Instance().GetDownedList(downed);
  ASSERT_EQ(downed.size(), 1u);
  EXPECT_EQ(downed[0].down_file, Utf8ToWide(Path("a/movie.mp4")));
  EXPECT_EQ(downed[0].size, 3 * MiB + 5);
}

TEST_F(EngineTest, ResumesWithTheMissingPartsOnly) {
  FileHost host(server_, "/f/r", MakeBlob(4 * MiB));
  // Parts 1 and 2 are on disk already; 3 and 4 hold garbage.
  auto model = Resumed("r.bin", host, host.Data().substr(0, 2 * MiB) + std::string(2 * MiB, 'x'), L"0011");

  ASSERT_TRUE(DownloadFlow::DownloadParts(model));
  auto hits = host.Hits();
  ASSERT_EQ(hits.size(), 2u);
  std::set<int64_t> starts{hits[0].first, hits[1].first};
  EXPECT_EQ(starts, (std::set<int64_t>{2 * MiB, 3 * MiB}));
  model->file->Close();
  EXPECT_TRUE(TempBytes(Path("r.bin.tovi")) == host.Data());
  WaitDb();
  EXPECT_EQ(SavedBits(model->file->progress_key), L"001111");
}

TEST_F(EngineTest, FullMapEndsWithoutARequest) {
  FileHost host(server_, "/f/full", MakeBlob(4 * MiB));
  auto model = Resumed("full.bin", host, host.Data(), L"011111");
  EXPECT_TRUE(DownloadFlow::DownloadParts(model));
  Deliver();
  EXPECT_TRUE(host.Hits().empty());
  EXPECT_EQ(LastLine(), L"88001,downing,0B/s,100," + std::to_wstring(4 * MiB) + L",00:00:00");
}

// A host that sends the whole file for a range: a part of a bigger file cannot take it.
TEST_F(EngineTest, WholeFileAnswersFailAPartAfterTenAttempts) {
  FileHost host(server_, "/f/whole", MakeBlob(2 * MiB));
  host.SetFault(Fault::IgnoreRange);
  auto model = OpenModel(L"whole.bin", 2 * MiB, 1, {&host});
  EXPECT_FALSE(DownloadFlow::DownloadParts(model));
  Deliver();
  EXPECT_EQ(host.Hits().size(), 20u);
  EXPECT_EQ(LastLine(), L"88001,error,下载失败 请重试,0,0,00:00:00");

  // A file of one part takes the 200.
  FileHost one(server_, "/f/one", MakeBlob(1000));
  one.SetFault(Fault::IgnoreRange);
  auto single = OpenModel(L"one.bin", 1000, 1, {&one});
  EXPECT_TRUE(DownloadFlow::DownloadParts(single));
  EXPECT_EQ(one.Hits().size(), 1u);

  // Without a length (chunked) a 200 holds the file when its body is the file's bytes: a longer
  // or a shorter one is no answer.
  const struct {
    std::string path;
    std::string body;
    bool takes;
  } chunked[] = {{"/f/chunked", one.Data(), true},
                 {"/f/chunked-long", one.Data() + "x", false},
                 {"/f/chunked-short", one.Data().substr(1), false}};
  for (const auto& c : chunked) {
    server_.Route("GET", c.path, [body = c.body](const peers::Request&) {
      peers::Response r = peers::Response::Text(200, body, "application/octet-stream");
      r.chunked = true;
      return r;
    });
    auto model = OpenModel(Utf8ToWide(c.path.substr(3)) + L".bin", 1000, 1, {&one});
    model->parts->links[0]->url = server_.WUrl(c.path);
    EXPECT_EQ(DownloadFlow::DownloadParts(model), c.takes) << c.path;
    if (!c.takes) continue;
    model->file->Close();
    EXPECT_EQ(TempBytes(WideToUtf8(model->file->temp_path)), one.Data());
  }
}

TEST_F(EngineTest, BadAnswersAreRetriedUntilTheRightBytesCome) {
  for (Fault fault : {Fault::Short, Fault::WrongRange, Fault::Status500, Fault::Reset, Fault::Cut}) {
    FileHost host(server_, "/f/retry" + std::to_string(static_cast<int>(fault)), MakeBlob(MiB + 300, 7));
    host.FailFirst(3, fault);
    auto model = OpenModel(L"retry" + std::to_wstring(static_cast<int>(fault)) + L".bin", MiB + 300, 1, {&host});
    ASSERT_TRUE(DownloadFlow::DownloadParts(model)) << static_cast<int>(fault);
    EXPECT_EQ(host.Hits().size(), 5u) << static_cast<int>(fault);
    model->file->Close();
    EXPECT_TRUE(TempBytes(WideToUtf8(model->file->temp_path)) == host.Data());
  }
}

TEST_F(EngineTest, TwoMirrorsAlternate) {
  auto blob = MakeBlob(1000);
  FileHost a(server_, "/f/m0", blob), b(server_, "/f/m1", blob);
  a.SetFault(Fault::Status500);
  b.SetFault(Fault::Status500);
  auto model = OpenModel(L"mirror.bin", 1000, 1, {&a, &b});
  EXPECT_FALSE(DownloadFlow::DownloadParts(model));
  std::string order;
  for (auto& req : server_.Requests()) order += req.path.back();
  // Part 1 starts on link (0 + 1) % 2 and moves on with every retry.
  EXPECT_EQ(order, "1010101010");
}

// A reply counts only as bytes of the file the list describes. A host serving a file of another
// length, or its bytes encoded, fails its attempts and nothing it sends reaches the file, with
// the file check off or on, the CRC known or not (file hosts send no x-bs headers); beside a good
// mirror it costs retries only.
TEST_F(EngineTest, RepliesOfAnotherFileNeverReachIt) {
  constexpr int64_t kSize = 3 * MiB + 5;     // four parts
  peers::PeerServer plain(peers::Tls::Off);  // a refused reply ends its connection: no handshakes
  struct Case {
    const char* name;
    int64_t otherSize;  // of the file the other host serves
    Fault fault;
    bool beside;  // a good mirror after it in the list
  } cases[] = {
      {"a file 3 bytes longer", kSize + 3, Fault::None, false},
      {"a file 3 bytes shorter", kSize - 3, Fault::None, false},
      {"its bytes in gzip", kSize, Fault::Gzip, false},
      {"a version 1 MiB longer beside a good mirror", kSize + MiB, Fault::None, true},
      {"a version 1 MiB shorter beside a good mirror", kSize - MiB, Fault::None, true},
  };
  enum class Check { kOff, kOnCrcUnknown, kOnCrcKnown };
  int n = 0;
  for (const Case& c : cases) {
    for (Check check : {Check::kOff, Check::kOnCrcUnknown, Check::kOnCrcKnown}) {
      const std::string tag = std::to_string(n++);
      SCOPED_TRACE(std::string(c.name) + ", check " + std::to_string(static_cast<int>(check)));
      FileHost good(plain, "/f/good" + tag, MakeBlob(kSize, 30));
      FileHost other(plain, "/f/other" + tag, MakeBlob(static_cast<size_t>(c.otherSize), 31));
      for (FileHost* host : {&good, &other}) {
        host->SetSizeHeader(false);
        host->SetCrcHeader(std::nullopt);
      }
      other.SetFault(c.fault);
      FileCheck fileCheck(check != Check::kOff);
      std::vector<const FileHost*> mirrors{&other};
      if (c.beside) mirrors.push_back(&good);
      ServeListFor(mirrors, kSize, check == Check::kOnCrcKnown ? good.Crc() : 0, 1);
      const std::wstring id = L"o" + Utf8ToWide(tag);
      const std::string name = "other" + tag + ".bin";
      RunFlow(Row(Utf8ToWide(name), kSize, id));
      auto partRequests = [](const FileHost& host) {
        size_t count = 0;
        for (auto& hit : host.Hits()) count += hit.last > 1;  // not the list's two-byte probe
        return count;
      };
      if (c.beside) {
        EXPECT_EQ(LastLine(), id + L",downed,已完成,0,0,00:00:00");
        EXPECT_TRUE(Slurp(Path(name)) == good.Data());
        EXPECT_EQ(partRequests(good), 4u);  // every part once
      } else {
        EXPECT_EQ(LastLine(), id + L",error,下载失败 请重试,0,0,00:00:00");
        EXPECT_FALSE(Exists(Path(name)));
        EXPECT_TRUE(TempBytes(Path(name + ".tovi")) == std::string(kSize, '\0'));
        EXPECT_EQ(partRequests(other), 40u);  // ten attempts per part
      }
    }
  }
}

// A socket bound to a port of 127.0.0.1 that does not listen: connections to it are refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A failed download says in one log line how each address failed, and how often so, without the
// credentials and queries the addresses carry; however many and long they are, the line is
// bounded.
TEST_F(EngineTest, AFailedDownloadSaysInTheLogHowEachAddressFailed) {
  LogInit(dir_.dataDir());
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  FileHost deny(server_, "/f/deny", MakeBlob(1000, 40));
  deny.SetFault(Fault::Status403);
  deny.FailFirst(1, Fault::Status500);
  FileHost gzip(server_, "/f/gz", MakeBlob(1000, 41));
  gzip.SetFault(Fault::Gzip);
  FileHost longer(server_, "/f/long", MakeBlob(1003, 42));
  const std::string hostPort = server_.HostPort();
  auto model = OpenModel(L"why.bin", 1000, 1, {});
  for (const std::string& url : {"https://reader:pa55@" + hostPort + "/f/deny?sig=s1gned",
                                 refusing.Url("/f/gone?t=t0ken"), server_.Url("/f/gz"), server_.Url("/f/long#frag")})
    model->parts->links.push_back(std::make_unique<MirrorLink>(Utf8ToWide(url)));
  EXPECT_FALSE(DownloadFlow::DownloadParts(model));

  // Many addresses with long paths, all refusing: 20 parts reach 29 of them.
  auto many = OpenModel(L"many.bin", 20 * MiB, 1, {});
  for (int i = 0; i < 40; ++i)
    many->parts->links.push_back(std::make_unique<MirrorLink>(
        Utf8ToWide(refusing.Url("/" + std::string(3000, 'p') + std::to_string(i) + "?t=t0ken"))));
  EXPECT_FALSE(DownloadFlow::DownloadParts(many));
  Deliver();
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_EQ(LastLine(), L"88001,error,下载失败 请重试,0,0,00:00:00");
  std::vector<std::string> lines;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);)
    if (line.find("down failed 88001") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << logs;
  // Part 1's ten attempts go to the links 1, 2, 3, 0, 1, 2, 3, 0, 1, 2.
  const std::string& why = lines[0];
  for (const std::string& said :
       {std::string("1 of 1 parts"), "https://" + hostPort + "/f/deny last HTTP 403 (1 of 2 failed attempts)",
        refusing.Url("/f/gone") + " last curl 7 " + curl_easy_strerror(CURLE_COULDNT_CONNECT) +
            " (3 of 3 failed attempts)",
        server_.Url("/f/gz") + " last HTTP 206 refused (encoding) (3 of 3 failed attempts)",
        server_.Url("/f/long") + " last HTTP 206 refused (total) (2 of 2 failed attempts)"})
    EXPECT_NE(why.find(said), std::string::npos) << said << "\n" << why;
  const std::string& bounded = lines[1];
  EXPECT_NE(bounded.find("20 of 20 parts"), std::string::npos) << bounded;
  EXPECT_NE(bounded.find("; and 21 more addresses"), std::string::npos) << bounded;
  EXPECT_LT(bounded.size(), 3000u);
  for (const char* secret : {"pa55", "reader", "s1gned", "t0ken", "frag"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(EngineTest, ChecksumFromAPartsHeader) {
  FileHost host(server_, "/f/crc", MakeBlob(3 * MiB));
  host.SetSizeHeader(true);
  auto model = OpenModel(L"crc.bin", 3 * MiB, 1, {&host});
  ASSERT_TRUE(DownloadFlow::DownloadParts(model));
  EXPECT_EQ(model->file->crc32, host.Crc());

  // A wrong checksum deletes the temporary file.
  FileHost liar(server_, "/f/liar", MakeBlob(MiB));
  ServeListFor({&liar}, MiB, 12345, 1);
  RunFlow(Row(L"liar.bin", MiB, L"liar"));
  EXPECT_EQ(LastLine(), L"liar,error,crc校验失败,0,0,00:00:00");
  EXPECT_FALSE(Exists(Path("liar.bin.tovi")));
  EXPECT_FALSE(Exists(Path("liar.bin")));

  // With the check off the same file is kept.
  AppContext::Instance().verify_tovi_hash = false;
  RunFlow(Row(L"liar.bin", MiB, L"liar"));
  EXPECT_EQ(LastLine(), L"liar,downed,已完成,0,0,00:00:00");
  EXPECT_EQ(Slurp(Path("liar.bin")), liar.Data());
}

TEST_F(EngineTest, StopDuringTheTransfer) {
  FileHost host(server_, "/f/stall", MakeBlob(8 * MiB));
  host.SetFault(Fault::Stall);
  host.SetStallMs(20000);
  ServeListFor({&host}, 8 * MiB, host.Crc(), 1);
  auto model = std::make_shared<DownloadOneModel>(Row(L"stall.bin", 8 * MiB));
  // The list, then eight parts at once.
  EXPECT_LT(StopFlowAfter(model, 1 + 8), std::chrono::seconds(5));
  EXPECT_EQ(LastLine(), L"88001,stop,已暂停,0,0,00:00:00");
  EXPECT_EQ(host.Hits().size(), 8u);
  EXPECT_TRUE(Exists(Path("stall.bin.tovi")));
  EXPECT_FALSE(Exists(Path("stall.bin")));
  server_.Stop();  // its stalled answers still use the host
}

TEST_F(EngineTest, EmptyFilesNeedNoRequest) {
  RunFlow(Row(L"e/empty.txt", 0, L"e1"));
  EXPECT_TRUE(Exists(Path("e/empty.txt")));
  EXPECT_EQ(LastLine(), L"e1,downed,已完成,0,0,00:00:00");
  // A taken name moves on to the next free or empty one.
  Spit(Path("e/taken.txt"), "x");
  RunFlow(Row(L"e/taken.txt", 0, L"e2"));
  EXPECT_EQ(std::filesystem::file_size(Path("e/taken_c1.txt")), 0u);
  EXPECT_EQ(Slurp(Path("e/taken.txt")), "x");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// An empty file takes the first final name that is free or empty, up to the last one a download
// may end with, and its name is on the disk before the row moves to the finished list.
TEST_F(EngineTest, AnEmptyFileTakesTheFirstFreeNameAndIsDurable) {
  struct FolderSyncs : FileIo {
    bool SyncDir(const std::string& dir) override {
      std::lock_guard<std::mutex> hold(lock);
      synced.insert(std::filesystem::weakly_canonical(dir).string());
      return FileIo::SyncDir(dir);
    }
    std::mutex lock;
    std::set<std::string> synced;
  } disk;
  std::filesystem::create_directories(Path("e14"));
  Spit(Path("e14/e.txt"), "x");
  for (int i = 1; i < kLastFinalName; ++i) Spit(Path("e14/e_c" + std::to_string(i) + ".txt"), "x");
  {
    enginetest::Installed installed(disk);
    RunFlow(Row(L"e14/e.txt", 0, L"e14"));
  }
  EXPECT_EQ(LastLine(), L"e14,downed,已完成,0,0,00:00:00");
  EXPECT_EQ(std::filesystem::file_size(Path("e14/e_c14.txt")), 0u);
  EXPECT_EQ(disk.synced.count(std::filesystem::weakly_canonical(Path("e14")).string()), 1u);
}

// A path near the length limit: every name the engine makes beside the file fits, also the
// scratch name a new temporary file is made at, which is longer than a short file's own names.
TEST_F(EngineTest, APathNearTheLengthLimitIsDownloaded) {
  FileHost host(server_, "/f/deep", MakeBlob(1000));
  ServeListFor({&host}, 1000, 0, 1);
  // Folders up to 4,070 bytes with the download folder: within the bound of the file's own names.
  const size_t want = 4070 - downDir_.size();
  size_t whole = want / 101, rest = want % 101;
  std::wstring deep;
  if (rest == 1) {
    --whole;
    rest = 102;
  }
  for (size_t i = 0; i < whole; ++i) deep += std::wstring(100, L'd') + L"/";
  if (rest != 0) deep += std::wstring(rest - 1, L'r') + L"/";
  const std::wstring cleaned = SanitizeSavePath(Utf8ToWide(downDir_), deep + L"a.b");
  ASSERT_GT(WideToUtf8(cleaned).size(), 3900u);
  RunFlow(Row(deep + L"a.b", 1000, L"deep"));
  EXPECT_EQ(LastLine(), L"deep,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(Slurp(WideToUtf8(cleaned)) == host.Data());
}

TEST_F(EngineTest, AFinishedCopyOfTheRightSizeEndsAtOnce) {
  AppContext::Instance().verify_tovi_hash = false;  // with the check on, its checksum decides
  FileHost host(server_, "/f/dup", MakeBlob(5000));
  ServeListFor({&host}, 5000, 0, 1);
  Spit(Path("dup.bin"), std::string(5000, 'd'));
  RunFlow(Row(L"dup.bin", 5000));
  EXPECT_EQ(LastLine(), L"88001,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(host.Hits().size() <= 1u);  // the size probe at most, no part
  EXPECT_EQ(Slurp(Path("dup.bin")), std::string(5000, 'd'));

  // Another size is left alone; the download gets final name 1.
  Spit(Path("other.bin"), "short");
  RunFlow(Row(L"other.bin", 5000));
  EXPECT_EQ(Slurp(Path("other.bin")), "short");
  EXPECT_EQ(Slurp(Path("other_c1.bin")), host.Data());
}

TEST_F(EngineTest, FinalNamesRunToC14ThenTheTemporaryFileStays) {
  FileHost host(server_, "/f/names", MakeBlob(100));
  ServeListFor({&host}, 100, 0, 1);
  Spit(Path("n.txt"), "0");
  for (int i = 1; i <= 13; ++i) Spit(Path("n_c" + std::to_string(i) + ".txt"), "0");
  RunFlow(Row(L"n.txt", 100));
  EXPECT_EQ(Slurp(Path("n_c14.txt")), host.Data());

  std::filesystem::remove(Path("n_c14.txt"));
  Spit(Path("n_c14.txt"), "0");
  RunFlow(Row(L"n.txt", 100));
  EXPECT_EQ(LastLine(), L"88001,error,保存文件失败,0,0,00:00:00");
  EXPECT_EQ(TempBytes(Path("n.txt.tovi")), host.Data());
}

TEST_F(EngineTest, NamesWithoutExtensionUseThePlaceholder) {
  FileHost host(server_, "/f/readme", MakeBlob(10));
  ServeListFor({&host}, 10, 0, 1);
  auto model = RunFlow(Row(L"v1.2/readme", 10));
  EXPECT_EQ(Slurp(Path("v1.2/readme")), host.Data());
  EXPECT_EQ(model->file->target_path, Utf8ToWide(Path("v1.2/readme.aext")));
  EXPECT_FALSE(Exists(Path("v1.2/readme.aext.tovi")));
}

TEST_F(EngineTest, ContentHashOfCloudItems) {
  struct Case {
    std::wstring id;
    bool kept;
  } cases[] = {
      {L"tovi-7-id1-" + std::wstring(L"FqmZPjZHBoFquj4lcXhQwmyc0Nid3"), true},  // "abc"
      {L"tovi-7-id2-FqmZPjZHBoFquj4lcXhQwmyc0Nid4", false},
      {L"tovi-7-id3-", true},  // no hash to check with
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "cloud" + std::to_string(n++) + ".txt";
    auto model = std::make_shared<DownloadOneModel>(Row(Utf8ToWide(name), 3, c.id));
    ASSERT_EQ(model->SetLayout(3, 0, 20), L"success");
    model->file->SetTargetPath(Utf8ToWide(Path(name)));
    model->file->BuildTempName(0);
    Spit(Path(name + ".tovi"), "abc");
    SaveMapFor(*model->file, L"001");
    ASSERT_EQ(model->file->TryOpen(), 1);
    EXPECT_EQ(DownloadFlow::r4_SaveToFinalFile(model), c.kept);
    EXPECT_EQ(Exists(Path(name)), c.kept);
    EXPECT_FALSE(Exists(Path(name + ".tovi")));
  }
  Deliver();
  EXPECT_TRUE(HasLine(cases[1].id + L",error,sha校验失败,0,0,00:00:00"));
}

TEST_F(EngineTest, ListErrorsEndTheDownload) {
  const std::string limited =
      peers::Envelope(R"({"state":"limit","message":"流量限制请明天再试"})", GetSettings().EnvelopeKey);
  server_.Route("GET", "/api/getdownfilelist",
                [limited](const peers::Request&) { return peers::Response::Text(200, limited); });
  RunFlow(Row(L"lim.bin", 10));
  EXPECT_EQ(LastLine(), L"88001,error,流量限制请明天再试,0,0,00:00:00");
  EXPECT_EQ(EventCount(EventUIType::TrafficLimitNotice), 1);

  server_.Route("GET", "/api/getdownfilelist", [](const peers::Request&) { return peers::Response::Text(500, "x"); });
  RunFlow(Row(L"net.bin", 10));
  EXPECT_EQ(LastLine(), L"88001,error,网络错误,0,0,00:00:00");
}

TEST_F(EngineTest, SpeedLinesAndProgressSaves) {
  DowningItem row = Row(L"p.bin", 100);
  SaveDowningBatchTask({row});
  DownloadProg prog(row.share_fsid);
  prog.UpdateSpeed(40, 100);
  prog.UpdateSpeed(44, 100);
  Deliver();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"88001,downing,0.00B/s,40,40,00:01:00");
  EXPECT_EQ(lines[1], L"88001,downing,2.00B/s,44,44,00:00:18");
  std::vector<DowningItem> rows;
  DBHelper::Instance().GetDowningList(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].down_prog, 40);  // 44 is within 5 points of the saved 40
  EXPECT_EQ(rows[0].sizedownedstr, L"40.00B");
}

TEST_F(EngineTest, FullDiskIsReported) {
  const std::string mnt = Path("tiny");
  std::filesystem::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  FileHost host(server_, "/f/big", MakeBlob(4 * MiB));
  ServeListFor({&host}, 4 * MiB, 0, 1);
  RunFlow(Row(L"tiny/big.bin", 4 * MiB));
  const std::wstring last = LastLine();
  const bool hasRoom = Exists(mnt + "/big.bin");
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(last, L"88001,error,硬盘剩余空间不足,0,0,00:00:00");
  EXPECT_FALSE(hasRoom);
  EXPECT_TRUE(host.Hits().size() <= 1u);
}

TEST_F(EngineTest, RandomFaultsNeverGiveAWrongFile) {
  int downed = 0;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    FileHost host(server_, "/f/chaos" + std::to_string(seed), MakeBlob(6 * MiB + 17, seed));
    host.SetRandomFaults(0.4, seed);
    host.SetStallMs(50);
    ServeListFor({&host}, 6 * MiB + 17, 0, 1);  // the CRC comes from the parts' header
    const std::string name = "chaos" + std::to_string(seed) + ".bin";
    RunFlow(Row(Utf8ToWide(name), 6 * MiB + 17, L"c" + std::to_wstring(seed)));
    const std::wstring last = LastLine();
    if (last.find(L",downed,") != std::wstring::npos) {
      ++downed;
      EXPECT_TRUE(Slurp(Path(name)) == host.Data()) << seed;
    } else {
      EXPECT_TRUE(last.find(L",error,下载失败 请重试,") != std::wstring::npos) << WideToUtf8(last);
      EXPECT_FALSE(Exists(Path(name)));
    }
  }
  // Ten attempts per part against faults in 4 of 10 replies: a part gives up about once in
  // 10,000, so a run where most seeds fail is a fault of ours.
  EXPECT_GE(downed, 3);
}

// The hostile names of a share tree never place a file outside the download folder.
TEST_F(EngineTest, NoFileOutsideTheDownloadFolder) {
  const std::wstring hostile[] = {L"..",
                                  L"../../etc/x",
                                  L"/etc/passwd",
                                  L"a/../../b",
                                  L"..\\..\\w.txt",
                                  L"x\x01y/\x7fz.txt",
                                  std::wstring(L"n\0ul.txt", 8),
                                  L"./././.",
                                  L"a/./b/../../../c.txt"};
  for (const auto& path : hostile) RunFlow(Row(path, 0, L"h"));
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir_.dir())) {
    const std::string p = entry.path().string();
    if (entry.is_regular_file() && p.rfind(dir_.dataDir(), 0) != 0) {
      EXPECT_EQ(p.rfind(downDir_, 0), 0u) << p;
    }
  }
}

TEST_F(EngineTest, DeletingARowDeletesItsMapsAndOnlyTheFilesTheyWereSavedFor) {
  auto temp = [&](int n) { return Path(n == 0 ? "x/y/f.bin.tovi" : "x/y/f_c" + std::to_string(n) + ".bin.tovi"); };
  auto key = [](const std::wstring& id, int n) { return ProgressKey(id, 7, 0, 1, n); };
  auto claim = [&](const std::wstring& id, int n, const std::string& path, const wchar_t* bits = L"000",
                   int finalName = -1) {
    return testsupport::ClaimTemporaryFile(path, 7, key(id, n), bits, finalName);
  };
  std::filesystem::create_directories(Path("x/y"));
  for (int n = 0; n <= 6; ++n) Spit(temp(n), std::to_string(n));
  claim(L"row", 0, temp(0));
  claim(L"row", 1, temp(1));  // a running download holds it
  claim(L"row", 2, temp(2));
  std::filesystem::remove(temp(2));
  Spit(temp(2), "someone else's");      // replaced since
  claim(L"row_b", 3, temp(3));          // an id that starts like this row's
  claim(L"row", 5, temp(5) + ".gone");  // 4: nobody's; 5: a map whose file has gone
  std::filesystem::remove(temp(5) + ".gone");
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData(key(L"row", 6), L"000"));  // a map that names no file
  // 7: a creation cut short left its scratch file; 8: the program ended between the rename and
  // the cut, so the finished file still carries the token (its map recorded the name); another
  // row's finished file, too; 9: the user's copy of a paused temporary file at a final name; 4: a
  // map that recorded no final name, saved by the build before records (the file it names at a
  // final name may be the user's copy as well).
  const std::string token7 = NewClaimToken();
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData(key(L"row", 7), SavedMapText(L"000", token7)));
  const std::string scratch7 = WideToUtf8(ScratchName(Utf8ToWide(temp(7)), token7));
  Spit(scratch7, "");
  claim(L"row", 8, Path("x/y/f.bin"), L"001", 0);
  claim(L"row_b", 9, Path("x/y/f_c1.bin"), L"001", 1);
  claim(L"row", 4, Path("x/y/f_c3.bin"), L"001");
  const std::string token9 = claim(L"row", 9, temp(9));
  std::filesystem::copy_file(temp(9), Path("x/y/f_c2.bin"));
  {
    FileHandle held;
    int64_t size = 0;
    ASSERT_TRUE(held.Open(size, Utf8ToWide(temp(1))));
    DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), L"x/y/f.bin", L"row");
    WaitDb();
  }
  for (int n : {1, 2, 3, 4, 5, 6}) EXPECT_TRUE(Exists(temp(n))) << n;
  EXPECT_FALSE(Exists(temp(0)));
  EXPECT_FALSE(Exists(scratch7));
  EXPECT_FALSE(Exists(temp(9)));
  // At a final name nothing is deleted: the finished file stays, cut; the rest is the user's.
  EXPECT_EQ(std::filesystem::file_size(Path("x/y/f.bin")), 7u);
  EXPECT_EQ(std::filesystem::file_size(Path("x/y/f_c1.bin")), 7u + kClaimBytes);
  EXPECT_EQ(ReadClaimAt(Path("x/y/f_c2.bin")), token9);
  EXPECT_EQ(std::filesystem::file_size(Path("x/y/f_c3.bin")), 7u + kClaimBytes);
  EXPECT_EQ(Slurp(temp(2)), "someone else's");
  for (int n : {0, 2, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(DBHelper::Instance().GetConfigData(key(L"row", n)), L"") << n;
  EXPECT_NE(DBHelper::Instance().GetConfigData(key(L"row_b", 3)), L"");
  // The running download's map stays with its file: the same item was added again and started
  // before the deletion of its old row ran. So does one whose file is still being made.
  EXPECT_NE(DBHelper::Instance().GetConfigData(key(L"row", 1)), L"");
  {
    const std::string token = NewClaimToken();
    ASSERT_TRUE(DBHelper::Instance().SaveConfigData(key(L"row", 0), SavedMapText(L"000", token)));
    const std::wstring scratch = ScratchName(Utf8ToWide(temp(0)), token);
    FileHandle making;
    ASSERT_TRUE(making.Create(scratch));
    DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), L"x/y/f.bin", L"row");
    WaitDb();
    EXPECT_TRUE(Exists(WideToUtf8(scratch)));
    EXPECT_NE(DBHelper::Instance().GetConfigData(key(L"row", 0)), L"");
    making.Close();
    std::filesystem::remove(WideToUtf8(scratch));
    ASSERT_TRUE(DBHelper::Instance().DeleteConfigData(key(L"row", 0)));
  }

  // A row whose folder has gone keeps its maps: the folder may be on a stick that is out. One whose
  // deletion is done takes the folders it emptied.
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData(key(L"gone", 0), SavedMapText(L"000", NewClaimToken())));
  std::filesystem::remove_all(Path("x"));
  EXPECT_FALSE(DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), L"x/y/f.bin", L"gone"));
  WaitDb();
  EXPECT_NE(DBHelper::Instance().GetConfigData(key(L"gone", 0)), L"");
  std::filesystem::create_directories(Path("x/y"));
  claim(L"row", 0, temp(0));
  DownloadFlow::DeleteTempFiles(Utf8ToWide(downDir_), L"x/y/f.bin", L"row");
  EXPECT_FALSE(Exists(Path("x")));
  EXPECT_TRUE(Exists(downDir_));
}

// A saved map takes the file at its name only when the file carries the map's token, or, for a
// map of the build before tokens, when the numbers it names the file by still tell it apart.
TEST_F(EngineTest, AMapTakesOnlyTheFileItWasSavedFor) {
  namespace fs = std::filesystem;
  const std::string bytes(2 * MiB, 'o');
  // What the map names its file by: a token (nullopt), or the text the build before saved.
  using Saved = std::function<std::optional<std::string>(const std::string& temp)>;
  const Saved token = [](const std::string&) { return std::nullopt; };
  const Saved numbers = [](const std::string& temp) {
    const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string id = EarlierIdentity(fd);
    close(fd);
    return std::optional<std::string>("@" + id);
  };
  auto earlier = [](const std::string& text) { return Saved([text](const std::string&) { return text; }); };
  struct Case {
    const char* name;
    Saved saved;
    std::function<void(const std::string&)> meanwhile;  // done to the temporary name since
    int result;
  } cases[] = {
      {"its own", token, [](const std::string&) {}, DownloadFile::kOpened},
      {"replaced", token,
       [&](const std::string& t) {
         fs::rename(t, t + ".keep");
         Spit(t, bytes);
       },
       DownloadFile::kNotHeld},
      {"made again (often with the same inode number)", token,
       [&](const std::string& t) {
         fs::remove(t);
         Spit(t, bytes);
       },
       DownloadFile::kNotHeld},
      {"cut short by a byte", token, [](const std::string& t) { fs::resize_file(t, fs::file_size(t) - 1); },
       DownloadFile::kNotHeld},
      {"another download's", token, [](const std::string& t) { testsupport::ClaimTemporaryFile(t, 2 * MiB, "x", L""); },
       DownloadFile::kNotHeld},
      {"gone", token, [](const std::string& t) { fs::remove(t); }, DownloadFile::kNotHeld},
      {"a symlink to it", token,
       [](const std::string& t) {
         fs::rename(t, t + ".real");
         fs::create_symlink(t + ".real", t);
       },
       DownloadFile::kNotHeld},
      {"the build before's, by inode number and birth time", numbers, [](const std::string&) {}, DownloadFile::kOpened},
      {"the build before's, of a file made again", numbers,
       [&](const std::string& t) {
         fs::remove(t);
         Spit(t, bytes);
       },
       DownloadFile::kNotHeld},
      {"the build before's, by inode number and device", earlier("@IbcDbe"), [](const std::string&) {},
       DownloadFile::kNotHeld},
      {"the build before's, naming no file", earlier(""), [](const std::string&) {}, DownloadFile::kNotHeld},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<DownloadOneModel>(Row(L"own.bin", 2 * MiB));
    ASSERT_EQ(model->SetLayout(2 * MiB, 0, 1), L"success");
    DownloadFile& file = *model->file;
    file.SetTargetPath(Utf8ToWide(Path("own" + std::to_string(n++) + ".bin")));
    file.BuildTempName(0);
    const std::string temp = WideToUtf8(file.temp_path);
    Spit(temp, bytes);
    if (const std::optional<std::string> named = c.saved(temp)) {
      if (*named == "@") continue;  // this file system tells neither (the build before kept no map there)
      ASSERT_TRUE(DBHelper::Instance().SaveConfigData(file.progress_key, L"0010" + Utf8ToWide(*named)));
    } else {
      SaveMapFor(file, L"0010");
    }
    c.meanwhile(temp);
    const std::string before = Slurp(temp);
    EXPECT_EQ(file.TryResume(), c.result);
    file.Close();
    WaitDb();
    if (c.result == DownloadFile::kOpened) {
      EXPECT_TRUE(file.MapSet(2));
      EXPECT_EQ(SavedBits(file.progress_key), L"0010");
      // Named by the token the file now carries.
      std::wstring bits;
      std::string held;
      SplitSavedMap(DBHelper::Instance().GetConfigData(file.progress_key), bits, held);
      EXPECT_EQ(held, ReadClaimAt(temp));
      EXPECT_FALSE(held.empty());
      EXPECT_TRUE(TempBytes(temp) == bytes);
    } else {
      EXPECT_EQ(DBHelper::Instance().GetConfigData(file.progress_key), L"");
      EXPECT_EQ(Slurp(temp), before);
    }
  }
}

TEST_F(EngineTest, ProgressKeysOfOneDownload) {
  const std::string prefix = ProgressKeyPrefix(L"a_1");
  EXPECT_EQ(prefix, "a_1_");
  struct Case {
    const char* key;
    int n;
  } cases[] = {{"a_1_5_0_1_3", 3}, {"a_1_5_0_1_0", 0}, {"a_1_9_5_0_1_3", -1}, {"a_1_5_0_1_10", -1},
               {"a_1_5_0_1_", -1}, {"a_1_5__1_3", -1}, {"a_1_x_0_1_3", -1},   {"b_1_5_0_1_3", -1}};
  for (const auto& c : cases) EXPECT_EQ(ProgressKeyIndex(c.key, prefix), c.n) << c.key;
  EXPECT_EQ(ProgressKeyIndex(ProgressKey(L"a_1", 5, 77, 20, 9), prefix), 9);
}

TEST_F(EngineTest, OnlyTheFirstFinishedDownloadOfARunIsLogged) {
  LogInit(dir_.dataDir());
  AppContext::Instance().first_done_logged = false;
  RunFlow(Row(L"log1.txt", 0, L"first"));
  RunFlow(Row(L"log2.txt", 0, L"second"));
  LogFlush();
  const std::string logs = testsupport::ReadLogs(dir_.dataDir());
  LogShutdown();
  EXPECT_NE(logs.find("down success first"), std::string::npos);
  EXPECT_EQ(logs.find("down success second"), std::string::npos);
}

TEST_F(EngineTest, TheMapNamesOnlyPartsWhoseBytesASyncCovered) {
  for (int partMib : {1, 20}) {
    const int64_t size = partMib == 1 ? 6 * MiB + 17 : 41 * MiB + 3;
    FileHost host(server_, "/f/durable" + std::to_string(partMib), MakeBlob(size, 5));
    PowerLossRecorder disk(size, int64_t{partMib} * MiB);
    auto model = std::make_shared<DownloadOneModel>(Row(L"durable.bin", size));
    ASSERT_EQ(model->SetLayout(size, 0, partMib), L"success");
    model->parts->links.push_back(std::make_unique<MirrorLink>(host.Url()));
    model->file->io = &disk;
    model->file->SetTargetPath(Utf8ToWide(Path("durable" + std::to_string(partMib) + ".bin")));
    model->file->BuildTempName(0);
    ASSERT_EQ(model->file->TryOpen(), 1);
    ASSERT_TRUE(DownloadFlow::DownloadParts(model));
    WaitDb();
    EXPECT_EQ(disk.undurable, 0) << partMib;
    // A sync before every save (but the empty map that claims the name), and never more than
    // one per part, one per window's worth of bytes (the first window is 8 MiB) and the one that
    // makes the claim durable: not one per chunk.
    EXPECT_GE(disk.saves, 2);
    EXPECT_LE(disk.saves, disk.syncs + 1);
    EXPECT_LE(disk.syncs, model->file->part_count + 1 + size / (8 * MiB));
    EXPECT_EQ(SavedBits(model->file->progress_key),
              L"00" + std::wstring(static_cast<size_t>(model->file->part_count), L'1'));
    model->file->Close();
    EXPECT_TRUE(TempBytes(WideToUtf8(model->file->temp_path)) == host.Data());
  }
}

// The map comes before the file: where it cannot be saved, no file is made at all.
TEST_F(EngineTest, AClaimThatCannotBeSavedMakesNoFile) {
  PowerLossRecorder disk(2 * MiB, MiB);
  disk.failMapWrites = true;
  auto model = std::make_shared<DownloadOneModel>(Row(L"keep.bin", 2 * MiB));
  ASSERT_EQ(model->SetLayout(2 * MiB, 0, 1), L"success");
  model->file->io = &disk;
  std::filesystem::create_directories(Path("keep"));
  model->file->SetTargetPath(Utf8ToWide(Path("keep/keep.bin")));
  model->file->BuildTempName(0);
  EXPECT_EQ(model->file->TryOpen(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(Path("keep")));
  disk.failMapWrites = false;
  EXPECT_EQ(model->file->TryOpen(), 1);
  EXPECT_EQ(std::filesystem::file_size(Path("keep/keep.bin.tovi")), static_cast<uintmax_t>(2 * MiB + kClaimBytes));
  EXPECT_EQ(SavedBits(model->file->progress_key), L"0000");
}

// A stale checksum of a redirect's reply must not be taken for the file's.
TEST_F(EngineTest, ChecksumComesFromTheReplyThatDeliveredTheBytes) {
  FileHost host(server_, "/f/target", MakeBlob(2 * MiB, 9));
  server_.Route("GET", "/f/hop", [&](const peers::Request&) {
    peers::Response r = peers::Response::Redirect(WideToUtf8(host.Url()), 302);
    r.Header("x-bs-meta-crc32", "12345");
    return r;
  });
  auto model = std::make_shared<DownloadOneModel>(Row(L"hop.bin", 2 * MiB));
  ASSERT_EQ(model->SetLayout(2 * MiB, 0, 1), L"success");
  model->parts->links.push_back(std::make_unique<MirrorLink>(server_.WUrl("/f/hop")));
  model->file->SetTargetPath(Utf8ToWide(Path("hop.bin")));
  model->file->BuildTempName(0);
  ASSERT_EQ(model->file->TryOpen(), 1);
  ASSERT_TRUE(DownloadFlow::DownloadParts(model));
  EXPECT_EQ(model->file->crc32, host.Crc());
  for (auto& part : model->parts->parts) {
    EXPECT_EQ(part->headers.find("12345"), std::string::npos);
  }
}

TEST_F(EngineTest, ASavedMapOutlivesAFailedRenameAndStoppedVerification) {
  // All final names taken: the file and its map stay, so the next start fetches nothing.
  FileHost host(server_, "/f/keepmap", MakeBlob(3 * MiB, 4));
  ServeListFor({&host}, 3 * MiB, host.Crc(), 1);
  Spit(Path("km.bin"), "0");
  for (int i = 1; i <= 14; ++i) Spit(Path("km_c" + std::to_string(i) + ".bin"), "0");
  auto model = RunFlow(Row(L"km.bin", 3 * MiB));
  EXPECT_EQ(LastLine(), L"88001,error,保存文件失败,0,0,00:00:00");
  EXPECT_EQ(SavedBits(model->file->progress_key), L"00111");

  // A stop during the check ends it with "stop" and keeps both as well.
  auto again = std::make_shared<DownloadOneModel>(Row(L"km.bin", 3 * MiB));
  ASSERT_EQ(again->SetLayout(3 * MiB, host.Crc(), 1), L"success");
  again->file->SetTargetPath(Utf8ToWide(Path("km.bin")));
  again->file->BuildTempName(0);
  ASSERT_EQ(again->file->TryOpen(), 1);
  again->Stop();
  EXPECT_FALSE(DownloadFlow::r4_SaveToFinalFile(again));
  Deliver();
  EXPECT_EQ(LastLine(), L"88001,stop,已暂停,0,0,00:00:00");
  EXPECT_TRUE(Exists(Path("km.bin.tovi")));
  EXPECT_EQ(SavedBits(model->file->progress_key), L"00111");

  std::filesystem::remove(Path("km_c7.bin"));
  host.ClearHits();
  RunFlow(Row(L"km.bin", 3 * MiB));
  EXPECT_EQ(LastLine(), L"88001,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(host.Hits().empty());
  EXPECT_TRUE(Slurp(Path("km_c7.bin")) == host.Data());
  EXPECT_EQ(DBHelper::Instance().GetConfigData(model->file->progress_key), L"");
}

TEST_F(EngineTest, StopDuringTheDownloadListEndsAtOnce) {
  server_.Route("GET", "/api/getdownfilelist", [](const peers::Request&) {
    peers::Response r = peers::Response::Text(200, "late");
    r.headerDelay = std::chrono::milliseconds(30000);
    return r;
  });
  auto model = std::make_shared<DownloadOneModel>(Row(L"late.bin", 10));
  EXPECT_LT(StopFlowAfter(model, 1), std::chrono::seconds(3));
  EXPECT_EQ(LastLine(), L"88001,stop,已暂停,0,0,00:00:00");
  EXPECT_EQ(server_.RequestCount(), 1u);  // no retry after the stop
  server_.Stop();
}

TEST_F(EngineTest, SizesNearTheLimitAreRefused) {
  // From the list itself and from the probe's header.
  ServeList(R"({"filesize":9223372036854775000,"filecrc32":1,"partmax":1,"header":"","locatelink":[{"url":"x"}]})");
  RunFlow(Row(L"huge.bin", 10));
  EXPECT_EQ(LastLine(), L"88001,error,下载列表错误,0,0,00:00:00");
  server_.Route("GET", "/f/huge", [](const peers::Request&) {
    peers::Response r = peers::Response::Text(206, "ab");
    r.Header("x-bs-file-size", "9223372036854775807");
    return r;
  });
  ServeList("{\"filesize\":0,\"filecrc32\":0,\"partmax\":20,\"header\":\"\",\"locatelink\":[{\"url\":\"" +
            server_.Url("/f/huge") + "\"}]}");
  RunFlow(Row(L"huge.bin", 10));
  EXPECT_EQ(LastLine(), L"88001,error,下载列表错误,0,0,00:00:00");
}

// libcurl's proxy variables apply to the part requests too.
TEST_F(EngineTest, PartRequestsHonourTheProxyVariables) {
  peers::PeerServer proxy(peers::Tls::Off);
  peers::PeerServer plain(peers::Tls::Off);
  FileHost host(plain, "/f/px", MakeBlob(1000));
  ScopedEnv env("http_proxy", proxy.BaseUrl().c_str());
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  auto model = OpenModel(L"px.bin", 1000, 1, {&host});
  EXPECT_FALSE(DownloadFlow::DownloadParts(model));  // the stand-in proxy answers 404
  EXPECT_TRUE(host.Hits().empty());
  ASSERT_GE(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, plain.Url("/f/px"));
}

// Three ways another download's file stands at a temporary name: none of them is touched.
TEST_F(EngineTest, ATemporaryFileIsTakenOverOnlyByItsOwnDownload) {
  // A share holding "pack.bin.tovi" and "pack.bin": the first, finished, is no temporary file.
  FileHost first(server_, "/f/p1", MakeBlob(2 * MiB + 1, 11));
  FileHost second(server_, "/f/p2", MakeBlob(2 * MiB + 1, 12));
  ServeListFor({&first}, 2 * MiB + 1, first.Crc(), 1);
  RunFlow(Row(L"pack.bin.tovi", 2 * MiB + 1, L"p1"));
  ServeListFor({&second}, 2 * MiB + 1, second.Crc(), 1);
  RunFlow(Row(L"pack.bin", 2 * MiB + 1, L"p2"));
  EXPECT_EQ(LastLine(), L"p2,downed,已完成,0,0,00:00:00");
  EXPECT_TRUE(Slurp(Path("pack.bin.tovi")) == first.Data());
  EXPECT_TRUE(Slurp(Path("pack.bin")) == second.Data());
  std::vector<DownedItem> downed;
  DBHelper::Instance().GetDownedList(downed);
  ASSERT_EQ(downed.size(), 2u);
  EXPECT_EQ(downed[0].down_file, Utf8ToWide(Path("pack.bin.tovi")));

  // Another row's partial download of the same path, of the same size and of another size.
  for (const int64_t otherSize : {3 * MiB, 5 * MiB}) {
    const std::string name = "same" + std::to_string(otherSize) + ".bin";
    const std::string partial = MakeBlob(MiB, 13)->substr(0) + std::string(static_cast<size_t>(otherSize - MiB), '\0');
    auto other = std::make_shared<DownloadOneModel>(Row(Utf8ToWide(name), otherSize, L"other"));
    ASSERT_EQ(other->SetLayout(otherSize, 0, 1), L"success");
    other->file->SetTargetPath(Utf8ToWide(Path(name)));
    other->file->BuildTempName(0);
    Spit(Path(name + ".tovi"), partial);
    const std::wstring otherMap = L"001" + std::wstring(static_cast<size_t>(otherSize / MiB - 1), L'0');
    ASSERT_TRUE(DBHelper::Instance().SaveConfigData(other->file->progress_key, otherMap));

    FileHost host(server_, "/f/" + name, MakeBlob(3 * MiB, 14));
    ServeListFor({&host}, 3 * MiB, host.Crc(), 1);
    RunFlow(Row(Utf8ToWide(name), 3 * MiB, L"mine"));
    EXPECT_EQ(LastLine(), L"mine,downed,已完成,0,0,00:00:00") << otherSize;
    EXPECT_TRUE(Slurp(Path(name)) == host.Data()) << otherSize;
    EXPECT_TRUE(Slurp(Path(name + ".tovi")) == partial) << otherSize;
    EXPECT_EQ(DBHelper::Instance().GetConfigData(other->file->progress_key), otherMap);
    EXPECT_FALSE(Exists(Path("same" + std::to_string(otherSize) + "_c1.bin.tovi")));
  }
}

// A disk whose syncs fail, as after a write-back error: Linux reports it once, and the page
// cache still holds the good bytes, so even a check of the file would pass.
class FailingSyncs : public FileIo {
 public:
  bool Datasync(int) override {
    ++syncs;
    return false;
  }
  std::atomic<int> syncs{0};
};

TEST_F(EngineTest, AFailedSyncFailsTheDownloadAndTheNextStartResumes) {
  FileHost host(server_, "/f/sync", MakeBlob(4 * MiB, 15));
  host.SetCrcHeader(std::nullopt);  // the map's key has no checksum then
  ServeListFor({&host}, 4 * MiB, 0, 1);
  // Parts 1 and 2 are on the disk and in the map; 3 and 4 are not.
  const DowningItem row = Row(L"sync.bin", 4 * MiB);
  Resumed("sync.bin", host, host.Data().substr(0, 2 * MiB) + std::string(2 * MiB, '\0'), L"001100")->file->Close();
  FailingSyncs disk;
  auto model = std::make_shared<DownloadOneModel>(row);
  model->file->io = &disk;
  DownloadFlow::Run(model);
  Deliver();
  EXPECT_EQ(LastLine(), L"88001,error,下载失败 请重试,0,0,00:00:00");
  EXPECT_GE(disk.syncs, 1);
  EXPECT_FALSE(Exists(Path("sync.bin")));
  EXPECT_TRUE(Exists(Path("sync.bin.tovi")));
  EXPECT_EQ(SavedBits(model->file->progress_key), L"001100");
  EXPECT_EQ(EventCount(EventUIType::DownloadFinished), 0);

  host.ClearHits();
  RunFlow(row);
  EXPECT_EQ(LastLine(), L"88001,downed,已完成,0,0,00:00:00");
  std::set<int64_t> starts;  // of the part requests (the list's probe asks for two bytes)
  for (auto& hit : host.Hits())
    if (hit.last > 1) starts.insert(hit.first);
  EXPECT_EQ(starts, (std::set<int64_t>{2 * MiB, 3 * MiB}));
  EXPECT_TRUE(Slurp(Path("sync.bin")) == host.Data());
}

// A write-back that fails while the transfers go on ends the download the same way.
TEST_F(EngineTest, AFailedWriteBackFailsTheDownload) {
  struct FailingWriteBack : FileIo {
    bool WaitWrittenBack(int, int64_t, int64_t) override { return false; }
  } disk;
  FileHost host(server_, "/f/wb", MakeBlob(8 * MiB, 16));
  auto model = OpenModel(L"wb.bin", 8 * MiB, 1, {&host});
  model->file->io = &disk;
  model->file->cache_window = MiB;
  EXPECT_FALSE(DownloadFlow::DownloadParts(model));
  Deliver();
  EXPECT_EQ(LastLine(), L"88001,error,下载失败 请重试,0,0,00:00:00");
  EXPECT_TRUE(Exists(Path("wb.bin.tovi")));
}

TEST_F(EngineTest, TheFileLeavesThePageCacheOnceItIsOnTheDisk) {
  struct statfs fs {};
  ASSERT_EQ(statfs(downDir_.c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) GTEST_SKIP() << "on tmpfs the page cache is the file";
  const int64_t size = 48 * MiB;
  const int64_t window = 4 * MiB;
  FileHost host(server_, "/f/cache", MakeBlob(size, 17));
  auto model = OpenModel(L"cache.bin", size, 1, {&host});
  model->file->cache_window = window;
  const std::string temp = WideToUtf8(model->file->temp_path);
  std::atomic<bool> done{false};
  int64_t most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, testsupport::PageCacheBytes(temp));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool ok = DownloadFlow::DownloadParts(model);
  done = true;
  watch.join();
  ASSERT_TRUE(ok);
  // The window, and per writer a chunk being written and one waiting for the disk. A page the
  // kernel holds elsewhere at that moment (a memory monitor sampling it) stays for now: slack.
  const int64_t slack = 1 * MiB;
  EXPECT_LE(most, window + 4 * MiB + slack) << most;
  EXPECT_GT(most, 0);
  EXPECT_LE(testsupport::PageCacheBytes(temp), slack);
  model->file->Close();
  EXPECT_TRUE(TempBytes(temp) == host.Data());
}

// After a power loss (or a kill) the finished file is under its final name whenever its map has
// gone (and the row has moved to the finished list), a temporary file whose map names parts is
// there, and no file stands at the temporary name that no map names.
TEST_F(EngineTest, AFinishedFileKeepsItsNameThroughAPowerLoss) {
  FileHost host(server_, "/f/fin", MakeBlob(3 * MiB, 6));
  ServeListFor({&host}, 3 * MiB, host.Crc(), 1);
  PowerLossRecorder disk(3 * MiB, MiB);
  std::filesystem::create_directories(Path("fin"));
  disk.WatchFolder(Path("fin"), "f.bin.tovi", "f.bin", ProgressKeyPrefix(L"88001"));
  auto model = std::make_shared<DownloadOneModel>(Row(L"fin/f.bin", 3 * MiB));
  model->file->io = &disk;
  DownloadFlow::Run(model);
  Deliver();
  EXPECT_EQ(LastLine(), L"88001,downed,已完成,0,0,00:00:00");
  EXPECT_EQ(disk.lostNames, 0);
  EXPECT_EQ(disk.unclaimed, 0);
  EXPECT_EQ(disk.uncut, 0);
  EXPECT_EQ(disk.undurable, 0);
  EXPECT_GE(disk.saves, 2);
  EXPECT_EQ(disk.deletions, 1);
  // The folder the download made holds the file's name in the download folder.
  EXPECT_EQ(disk.syncedDirs.count(std::filesystem::weakly_canonical(downDir_).string()), 1u);
  EXPECT_TRUE(Slurp(Path("fin/f.bin")) == host.Data());
}

// A disk that refuses writes (gone read-only, failing, full) ends the download at the first
// refusal instead of fetching the rest; the temporary file and its last good map stay.
TEST_F(EngineTest, AFailedWriteEndsTheDownloadAtOnce) {
  struct RefusedWrites : FileIo {
    explicit RefusedWrites(int e) : err(e) {}
    ssize_t Pwrite(int, const void*, size_t, int64_t) override {
      errno = err;
      return -1;
    }
    int err;
  };
  const int64_t size = 48 * MiB;
  FileHost host(server_, "/f/refused", MakeBlob(size, 18));
  struct Case {
    int err;
    std::wstring text;
  } cases[] = {{EROFS, L"下载失败 请重试"},
               {EIO, L"下载失败 请重试"},
               {ENOSPC, L"硬盘剩余空间不足"},
               {EDQUOT, L"硬盘剩余空间不足"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RefusedWrites disk(c.err);
    host.ClearHits();
    auto model = OpenModel(L"refused" + std::to_wstring(c.err) + L".bin", size, 1, {&host});
    model->file->io = &disk;
    EXPECT_FALSE(DownloadFlow::DownloadParts(model));
    Deliver();
    EXPECT_EQ(LastLine(), L"88001,error," + c.text + L",0,0,00:00:00");
    // The transfers under way when the first write failed, not the 48 parts.
    EXPECT_LE(host.Hits().size(), 32u);
    EXPECT_TRUE(Exists(WideToUtf8(model->file->temp_path)));
    EXPECT_EQ(SavedBits(model->file->progress_key), std::wstring(50, L'0'));
  }
}

}  // namespace
