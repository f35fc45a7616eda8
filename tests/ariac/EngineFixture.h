// A running engine for tests: a program folder with its database, a driven UI thread that
// collects the posted events, a stand-in link server and file host on one HTTPS server, and a
// download folder.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadFlow.h"
#include "ariac/DownloadManager.h"
#include "ariac/DownloadOneModel.h"
#include "peers/FileHost.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/Zip.h"
#include "support/Claims.h"
#include "support/TestSupport.h"

// The file check (the FileHash setting) on or off for a scope.
class FileCheck {
 public:
  explicit FileCheck(bool on) : old_(AppContext::Instance().verify_tovi_hash) {
    AppContext::Instance().verify_tovi_hash = on;
  }
  ~FileCheck() { AppContext::Instance().verify_tovi_hash = old_; }

 private:
  bool old_;
};

class EngineTest : public ::testing::Test {
 protected:
  // How long to wait for what a download does; generous, for sanitizer builds on a busy machine.
  static constexpr std::chrono::seconds kSlowWait{60};

  void SetUp() override {
    dir_.WriteSettings(peers::CaBundleSetting());
    static const bool curlReady = CurlGlobalInit();
    ASSERT_TRUE(curlReady);
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    AppContext::Instance().SetApiBase(server_.WUrl("/"));
    AppContext::Instance().verify_tovi_hash = true;
    SubscribeEventUI([this](const EventUI& e) {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(e);
    });
    downDir_ = dir_.dir() + "dl/";
    std::filesystem::create_directories(downDir_);
  }
  void TearDown() override {
    UnsubscribeEventUI();
    WaitDb();
    DBHelper::Instance().Close();
    server_.Stop();
  }

  static void WaitDb() {
    g_dbPool.enqueue([] {}).wait();
  }

  // The link server's download list for every id: `dataJson` as "data".
  void ServeList(const std::string& dataJson) {
    const std::string body =
        peers::Envelope(R"({"state":"success","message":"","data":)" + dataJson + "}", GetSettings().EnvelopeKey);
    server_.Route("GET", "/api/getdownfilelist", [body](const peers::Request&) {
      return peers::Response::Text(200, body, "application/octet-stream");
    });
  }
  // A list naming `hosts` as mirrors, with size and crc as given (0 = none).
  void ServeListFor(const std::vector<const peers::FileHost*>& hosts, int64_t size, uint32_t crc, int partMib,
                    const std::string& header = "") {
    std::string links;
    for (auto* h : hosts) links += std::string(links.empty() ? "" : ",") + R"({"url":")" + WideToUtf8(h->Url()) + "\"}";
    ServeList("{\"filesize\":" + std::to_string(size) + ",\"filecrc32\":" + std::to_string(crc) + ",\"partmax\":" +
              std::to_string(partMib) + ",\"header\":\"" + header + "\",\"locatelink\":[" + links + "]}");
  }

  DowningItem Row(const std::wstring& path, int64_t size, const std::wstring& id = L"88001") {
    DowningItem row;
    row.share_fsid = id;
    row.path = path;
    row.server_filename = path;
    row.size = size;
    row.down_dir = Utf8ToWide(downDir_);
    row.down_state = L"waiting";
    return row;
  }

  // Runs the whole flow on this thread, then delivers what it posted.
  DownloadModelPtr RunFlow(const DowningItem& row) {
    auto model = std::make_shared<DownloadOneModel>(row);
    DownloadFlow::Run(model);
    Deliver();
    return model;
  }

  // A model for the transfer loop alone: layout, one link per host, temporary file open.
  DownloadModelPtr OpenModel(const std::wstring& name, int64_t size, int partMib,
                             const std::vector<const peers::FileHost*>& hosts) {
    auto model = std::make_shared<DownloadOneModel>(Row(name, size));
    EXPECT_EQ(model->SetLayout(size, 0, partMib), L"success");
    for (auto* h : hosts) model->parts->links.push_back(std::make_unique<MirrorLink>(h->Url()));
    model->file->SetTargetPath(Utf8ToWide(downDir_) + name);
    model->file->BuildTempName(0);
    EXPECT_EQ(model->file->TryOpen(), 1);
    return model;
  }

  // A model of 1 MiB parts resuming from a temporary file holding `onDisk` and a saved map.
  DownloadModelPtr Resumed(const std::string& name, const peers::FileHost& host, const std::string& onDisk,
                           const std::wstring& savedMap) {
    const int64_t size = static_cast<int64_t>(host.Data().size());
    auto model = std::make_shared<DownloadOneModel>(Row(Utf8ToWide(name), size));
    EXPECT_EQ(model->SetLayout(size, 0, 1), L"success");
    model->parts->links.push_back(std::make_unique<MirrorLink>(host.Url()));
    model->file->SetTargetPath(Utf8ToWide(Path(name)));
    model->file->BuildTempName(0);
    std::ofstream(Path(name) + ".tovi", std::ios::binary) << onDisk;
    SaveMapFor(*model->file, savedMap);
    EXPECT_EQ(model->file->TryOpen(), 1);
    return model;
  }

  // Makes the file that now stands at the record's temporary name its own, with `bits` as its
  // saved part map.
  static void SaveMapFor(const DownloadFile& file, const std::wstring& bits) {
    EXPECT_FALSE(
        testsupport::ClaimTemporaryFile(WideToUtf8(file.temp_path), file.size, file.progress_key, bits).empty());
  }

  // A download of `row` from `host` (1 MiB parts, `crc` in its key) that got its temporary file
  // through the engine's own steps and recorded `parts` (indexes from 1), then ended: the file
  // and its map stay, as after a stop or a kill.
  DownloadModelPtr Partial(const DowningItem& row, const peers::FileHost& host, uint32_t crc,
                           std::initializer_list<int> parts) {
    const int64_t size = static_cast<int64_t>(host.Data().size());
    auto model = std::make_shared<DownloadOneModel>(row);
    EXPECT_EQ(model->SetLayout(size, crc, 1), L"success");
    EXPECT_TRUE(DownloadFlow::r1_CreatDownDir(model));
    EXPECT_TRUE(DownloadFlow::r3_3_1_TryOpenTDFile(model));
    for (int index : parts) {
      const DownloadPart& part = *model->parts->parts.at(static_cast<size_t>(index - 1));
      const auto* bytes = reinterpret_cast<const uint8_t*>(host.Data().data()) + part.start;
      EXPECT_TRUE(model->file->WriteChunk(bytes, part.start, part.Length()));
      EXPECT_TRUE(model->file->RecordPart(part.index));
    }
    model->file->Close();
    Deliver();
    return model;
  }

  // The part map saved under `key` ('0'/'1' per position), without what names its file.
  static std::wstring SavedBits(const std::string& key) {
    const std::wstring saved = DBHelper::Instance().GetConfigData(key);
    return saved.substr(0, saved.find(L'@'));
  }

  // Runs the flow on a thread of its own, stops it once the server has seen `requests` requests
  // and returns how long the stop took to end the flow; then delivers what it posted.
  std::chrono::steady_clock::duration StopFlowAfter(const DownloadModelPtr& model, size_t requests) {
    std::thread flow([model] { DownloadFlow::Run(model); });
    EXPECT_TRUE(server_.WaitForRequests(requests, kSlowWait));
    const auto asked = std::chrono::steady_clock::now();
    model->Stop();
    flow.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    Deliver();
    return took;
  }

  // Ends the download `id` that `manager` runs as the program would: with the exit's
  // StopAllAndWait, or with a pause (its "stop" line awaited), then the exit.
  void StopRunning(DownloadManager& manager, const std::wstring& id, bool exit) {
    if (!exit) {
      manager.Stop(id);
      EXPECT_TRUE(ui_.PumpUntil([&] { return LastLine().find(id + L",stop,") == 0; }, kSlowWait));
    }
    EXPECT_TRUE(manager.StopAllAndWait(kSlowWait));
  }

  void Deliver() {
    ui_.PumpFor(std::chrono::milliseconds(60));
    WaitDb();
    ui_.PumpFor(std::chrono::milliseconds(60));
  }

  // Progress lines posted so far.
  std::vector<std::wstring> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::wstring> out;
    for (auto& e : events_)
      if (e.type == static_cast<int32_t>(EventUIType::DownloadProgress)) out.push_back(e.text1);
    return out;
  }
  std::wstring LastLine() {
    auto lines = Lines();
    return lines.empty() ? L"" : lines.back();
  }
  int EventCount(EventUIType type) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (auto& e : events_) n += e.type == static_cast<int32_t>(type);
    return n;
  }
  bool HasLine(const std::wstring& line) {
    for (auto& l : Lines())
      if (l == line) return true;
    return false;
  }

  // Starts of the part requests a host saw (the size probe asks for two bytes).
  static std::set<int64_t> PartStarts(const peers::FileHost& host) {
    std::set<int64_t> starts;
    for (auto& hit : host.Hits())
      if (hit.last > 1) starts.insert(hit.first);
    return starts;
  }
  // Every file under `dir` (relative paths, hidden ones too), for what a download leaves behind.
  static std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), dir).string());
    return out;
  }

  std::string Path(const std::string& rel) const { return downDir_ + rel; }
  static bool Exists(const std::string& p) { return std::filesystem::exists(p); }

  testsupport::TempProgramDir dir_;
  testsupport::ManualUiLoop ui_;
  peers::PeerServer server_;
  std::string downDir_;
  std::mutex lock_;
  std::vector<EventUI> events_;
};
