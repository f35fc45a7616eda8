// End to end: the two pages in a host widget with the real download manager, the stand-in link
// server and file hosts, and a real database file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "DAL/HttpHelper.h"
#include "DAL/ServerRequest.h"
#include "UIAdapter/PagesFixture.h"
#include "Utils/Settings.h"
#include "ariac/DownloadFile.h"
#include "peers/FileHost.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/Zip.h"

namespace {

constexpr int64_t MiB = 1 << 20;

class DownloadFlowTest : public pagetest::PagesTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  void WriteSettings(const std::string& ini) override { dir_.WriteSettings(peers::CaBundleSetting() + ini); }
  void SetUp() override {
    PagesTest::SetUp();
    AppContext::Instance().SetApiBase(server_.WUrl("/"));
    // The link server's download list, per id.
    server_.Route("GET", "/api/getdownfilelist", [this](const peers::Request& req) {
      std::lock_guard<std::mutex> hold(lock_);
      const auto id = req.QueryValue("share_fsid");
      auto it = id ? lists_.find(*id) : lists_.end();
      const std::string data = it == lists_.end() ? "null" : it->second;
      return peers::Response::Text(
          200, peers::Envelope(R"({"state":"success","message":"","data":)" + data + "}", GetSettings().EnvelopeKey),
          "application/octet-stream");
    });
  }
  void TearDown() override {
    PagesTest::TearDown();
    server_.Stop();
  }

  // A file host for `id` with `size` bytes in 1 MiB parts, and the row that downloads it.
  DowningItem Serve(const std::wstring& id, int64_t size, const std::wstring& path = L"") {
    hosts_.push_back(std::make_unique<peers::FileHost>(server_, "/f/" + WideToUtf8(id),
                                                       peers::MakeBlob(static_cast<size_t>(size), hosts_.size() + 7)));
    const auto& host = *hosts_.back();
    {
      std::lock_guard<std::mutex> hold(lock_);
      lists_[WideToUtf8(EncodeServerParam(id))] =
          "{\"filesize\":" + std::to_string(size) + ",\"filecrc32\":" + std::to_string(host.Crc()) +
          ",\"partmax\":1,\"header\":\"\",\"locatelink\":[{\"url\":\"" + WideToUtf8(host.Url()) + "\"}]}";
    }
    auto row = Row(id, L"waiting", path);
    row.size = size;
    row.sizestr = FormatSize(size);
    return row;
  }
  std::string Saved(const DowningItem& row) { return WideToUtf8(SanitizeSavePath(row.down_dir, row.path)); }
  bool SameAsHost(const DowningItem& row, size_t host) {
    return testsupport::ReadFile(Saved(row)) == hosts_[host]->Data();
  }
  std::string TempFile(const DowningItem& row) {
    DownloadFile scratch;
    scratch.SetTargetPath(SanitizeSavePath(row.down_dir, row.path));
    scratch.BuildTempName(0);
    return WideToUtf8(scratch.temp_path);
  }
  int Position(const std::wstring& id) {
    const auto& rows = Downing().Rows();
    for (size_t k = 0; k < rows.size(); ++k)
      if (rows[k].share_fsid == id) return static_cast<int>(rows.size() - 1 - k);
    return -1;
  }
  std::wstring State(const std::wstring& id) {
    const int p = Position(id);
    return p < 0 ? L"(gone)" : Downing().Rows()[Downing().Rows().size() - 1 - static_cast<size_t>(p)].down_state;
  }

  peers::PeerServer server_;
  std::mutex lock_;
  std::map<std::string, std::string> lists_;
  std::vector<std::unique_ptr<peers::FileHost>> hosts_;
};

TEST_F(DownloadFlowTest, QueuedRowsRunOneAtATimeShowProgressAndArriveByteIdentical) {
  auto big = Serve(L"big", 48 * MiB);
  auto small = Serve(L"small", 3 * MiB + 17, L"子目录/小文件.bin");
  auto hostile = Serve(L"hostile", MiB / 2, L"../../<b>x</b>\x01/..\\evil\x7f.bin");
  hosts_[0]->SetFault(peers::Fault::Stall);  // slow enough for speed lines
  hosts_[0]->SetStallMs(500);
  // The second half of "big" is answered once its row has shown progress, however fast the machine.
  struct Gate {
    std::mutex lock;
    std::condition_variable wake;
    bool open = false;
    void Open() {
      std::lock_guard<std::mutex> hold(lock);
      open = true;
      wake.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  hosts_[0]->SetBeforeAnswer([gate](int64_t first) {
    if (first < 24 * MiB) return;
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->wake.wait_for(hold, std::chrono::seconds(60), [&] { return gate->open; });
  });
  Start();
  UIDowning::Instance().AddItems({hostile, small, big});  // "big" on top: it starts first
  pagetest::StartScheduler(host_, 150);

  bool progressShown = false;
  int mostRunning = 0;
  std::vector<std::wstring> startOrder;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        int running = 0;
        for (const auto& row : Downing().Rows()) {
          if (row.down_state != L"downing") continue;
          ++running;
          if (startOrder.empty() || startOrder.back() != row.share_fsid) startOrder.push_back(row.share_fsid);
        }
        mostRunning = std::max(mostRunning, running);
        if (QWidget* top = DowningRow(0); top && Position(L"big") == 0) {
          const QString prog = Text(top, "listitem_fileprog");
          if (prog != "0%" && prog != "100%" && Text(top, "listitem_state").endsWith("/s")) {
            progressShown = true;
            gate->Open();
          }
        }
        return Downing().Rows().empty() && Downed().Rows().size() == 3;
      },
      std::chrono::seconds(150)));
  gate->Open();
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(mostRunning, 1);
  EXPECT_EQ(startOrder, (std::vector<std::wstring>{L"big", L"small", L"hostile"}));
  // Finished later, shown higher.
  EXPECT_EQ(Downed().Rows()[0].down_id.rfind(L"big_", 0), 0u);
  EXPECT_EQ(Downed().Rows()[2].down_id.rfind(L"hostile_", 0), 0u);
  EXPECT_EQ(Text(DownedRow(0), "listitem_filename"), QString::fromStdWString(hostile.server_filename)
                                                         .replace(QChar(1), QChar(0xfffd))
                                                         .replace(QChar(0x7f), QChar(0xfffd)));
  EXPECT_TRUE(downing_->findChild<QWidget*>("downing_list_null")->isVisible());

  EXPECT_TRUE(SameAsHost(big, 0));
  EXPECT_TRUE(SameAsHost(small, 1));
  // The hostile name stays inside the download folder.
  EXPECT_EQ(Saved(hostile).rfind(downDir_, 0), 0u);
  EXPECT_TRUE(SameAsHost(hostile, 2));
  for (const auto& e : std::filesystem::directory_iterator(dir_.dir()))
    EXPECT_TRUE(e.path().filename() == "dl" || e.path().filename() == "data") << e.path();
  Settle();
  EXPECT_TRUE(StoredQueue().empty());
}

TEST_F(DownloadFlowTest, StopAndStartResumesAndDeletingAStoppedRowRemovesItsFiles) {
  // 16 parts run at once: a stall per part makes rounds that a stop can fall between.
  auto resumed = Serve(L"resume", 48 * MiB);
  auto removed = Serve(L"remove", 48 * MiB);
  for (auto& h : hosts_) {
    h->SetFault(peers::Fault::Stall);
    h->SetStallMs(500);
  }
  Start();
  UIDowning::Instance().AddItems({removed, resumed});  // "resume" starts first
  pagetest::StartScheduler(host_, 150);
  auto partsFetched = [&](size_t host) {
    size_t n = 0;
    for (auto& hit : hosts_[host]->Hits()) n += hit.first >= 0 && hit.last > hit.first + 1;
    return n;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partsFetched(0) >= 20; }, std::chrono::seconds(90)));

  // Stop: "操作中" until the engine's line, then stopped and stored so.
  QTest::mouseClick(Button(DowningRow(Position(L"resume")), "downing_btn_stop"), Qt::LeftButton);
  EXPECT_EQ(Text(DowningRow(Position(L"resume")), "listitem_state"), "操作中");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return State(L"resume") == L"stop"; }, std::chrono::seconds(60)));
  // The scheduler moves on to the other row; stop it as well once it runs, and delete it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partsFetched(1) >= 3; }, std::chrono::seconds(90)));
  QTest::mouseClick(Button(DowningRow(Position(L"remove")), "downing_btn_stop"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        QToolButton* del = Button(DowningRow(Position(L"remove")), "downing_btn_delete");
        return del && del->isEnabled();
      },
      std::chrono::seconds(60)));
  QTest::mouseClick(Button(DowningRow(Position(L"remove")), "downing_btn_delete"), Qt::LeftButton);
  EXPECT_EQ(Position(L"remove"), -1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return DownloadManager::Instance().RunningThreads() == 0; },
                                     std::chrono::seconds(60)));
  // Its files go on the work pool.
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return !std::filesystem::exists(TempFile(removed)); }, std::chrono::seconds(60)))
      << "a deleted row's temporary file stays";
  EXPECT_TRUE(std::filesystem::exists(TempFile(resumed)));
  Settle();
  auto stored = StoredQueue();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].down_state, L"stop");

  // Start again: the parts written before the stop are not fetched again.
  const size_t before = partsFetched(0);
  QTest::mouseClick(Button(DowningRow(Position(L"resume")), "downing_btn_start"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Downed().Rows().size() == 1; }, std::chrono::seconds(150)));
  EXPECT_TRUE(SameAsHost(resumed, 0));
  EXPECT_LT(partsFetched(0) - before, 48u);
  EXPECT_FALSE(std::filesystem::exists(Saved(removed)));
}

TEST_F(DownloadFlowTest, KilledMidDownloadTheQueueResumesWithTheRightStates) {
  auto later = Serve(L"k3", 2 * MiB);
  auto held = Serve(L"k2", 2 * MiB);
  held.down_state = L"stop";
  auto first = Serve(L"k1", 48 * MiB);  // queued last: it runs first
  for (auto& h : hosts_) {
    h->SetFault(peers::Fault::Stall);
    h->SetStallMs(500);
  }
  DBHelper::Instance().SaveDowningList({later, held, first});
  DBHelper::Instance().Close();

  const pid_t pid = fork();
  if (pid == 0) {
    execl(VARNEL_PAGES_CHILD, "download_pages_child", dir_.dir().c_str(), WideToUtf8(server_.WUrl("/")).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto partsFetched = [&] {
    size_t n = 0;
    for (auto& hit : hosts_[2]->Hits()) n += hit.first >= 0 && hit.last > hit.first + 1;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Two rounds of 16 parts have finished once the third round is asked for; the map records a
  // part only after the file is synced, so give the saver a moment inside the third round's stall.
  while (partsFetched() < 33 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GE(partsFetched(), 33u) << "the child never got going";

  // The restart: the running row reads "waiting", the stopped one "stop".
  ASSERT_TRUE(DBHelper::Instance().Open(Db()));
  Start();
  ASSERT_EQ(Downing().Rows().size(), 3u);
  EXPECT_EQ(State(L"k1"), L"waiting");
  EXPECT_EQ(State(L"k2"), L"stop");
  EXPECT_EQ(State(L"k3"), L"waiting");
  EXPECT_EQ(Text(DowningRow(Position(L"k2")), "listitem_state"), "已暂停");
  const size_t before = partsFetched();
  pagetest::StartScheduler(host_, 150);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Downed().Rows().size() == 2; }, std::chrono::seconds(150)));
  EXPECT_TRUE(SameAsHost(first, 2));
  EXPECT_TRUE(SameAsHost(later, 0));
  EXPECT_LT(partsFetched() - before, 48u);
  ASSERT_EQ(Downing().Rows().size(), 1u);
  EXPECT_EQ(State(L"k2"), L"stop");
}

}  // namespace
