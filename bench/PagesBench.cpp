// The download pages under load.
//
//   pages_bench list [rows = 10000]
//     10,000 queued and 10,000 finished rows: time until both pages are shown, the median frame
//     while scrolling (a third of a row and a whole page per frame), and the row widgets built;
//     each next to the same figure for 100 rows (the anchor).
//   pages_bench download [MiB = 1024] [runs = 3]
//     One file from nginx through the whole flow (stand-in link server on 127.0.0.1), with no
//     window and with the downloading page showing it, alternately: wall times, their ratio, and
//     the UI thread's longest stall (a 1 ms timer's largest gap) in each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>

#include "BenchUtil.h"
#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "DAL/ServerRequest.h"
#include "UIAdapter/PagesHost.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadManager.h"
#include "peers/NginxHost.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/Zip.h"
#include "support/TestSupport.h"

namespace {

// Unlike a sleep, this keeps timers, queued calls and paints running while it waits. processEvents
// returns at once when nothing is pending, so the loop polls instead of blocking.
void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The four times are in milliseconds. stepMs and pageMs are medians over frames of the downloading
// page; the finished page is built and shown but not scrolled.
struct ListFigures {
  double shownMs = 0, readMs = 0, stepMs = 0, pageMs = 0;
  int downingRows = 0, downedRows = 0;
};

// Fills a database in a temporary folder of its own, shows both pages on it, then scrolls one of
// them. The filling ends before the clock starts, so shownMs covers building, reading and painting
// but no writes.
ListFigures MeasureList(int rows) {
  testsupport::TempProgramDir dir;
  DBHelper::Instance().Open(Utf8ToWide(dir.dataDir() + "datav1.db"));
  std::vector<DowningItem> queue;
  for (int k = 0; k < rows; ++k) {
    DowningItem row;
    row.share_fsid = L"q" + std::to_wstring(k);
    row.path = row.server_filename = L"队列文件 " + std::to_wstring(k) + L".mkv";
    // The LL suffix keeps the product in 64 bits: row 9999 gives 9,999,000,000, which a 32-bit int
    // cannot hold.
    row.sizestr = FormatSize(1000000LL * k);
    row.down_time = k;
    row.down_timestr = L"2026-12-15 10:00";
    // Every third row, starting with row 0, is stopped and the others wait: of 100 rows, 34 are
    // stopped and 66 waiting.
    row.down_state = k % 3 ? L"waiting" : L"stop";
    queue.push_back(row);
  }
  DBHelper::Instance().SaveDowningList(queue);
  for (int k = 0; k < rows; ++k) {
    DownedItem item;
    item.down_id = L"d" + std::to_wstring(k);
    item.server_filename = L"完成文件 " + std::to_wstring(k) + L".mp4";
    item.sizestr = L"1.00GB";
    item.down_time = k;
    item.down_timestr = L"2026-12-15 11:00";
    DBHelper::Instance().SaveDowned(item);
  }

  ListFigures f;
  const auto start = bench::Clock::now();
  QWidget *downing = nullptr, *downed = nullptr;
  std::unique_ptr<QWidget> host(pagetest::BuildHost(downing, downed));
  host->resize(1280, 800);
  host->show();
  // repaint() paints inside the call, while show() alone would leave painting to an event loop
  // that does not run here. Without it the clock could stop before anything was drawn.
  host->repaint();
  f.shownMs = bench::Seconds(start) * 1000;
  // The database's share of it: the same two reads again.
  {
    const auto t = bench::Clock::now();
    std::vector<DowningItem> a;
    std::vector<DownedItem> b;
    DBHelper::Instance().GetDowningList(a);
    DBHelper::Instance().GetDownedList(b);
    f.readMs = bench::Seconds(t) * 1000;
  }

  // A frame: the scroll, then the view and its rows painted.
  auto frames = [](AdapterListView* view, int step, int count) {
    std::vector<double> ms;
    auto* bar = view->verticalScrollBar();
    QPixmap canvas(view->viewport()->size());
    for (int i = 0; i < count; ++i) {
      int next = bar->value() + step;
      // Past the end the scroll jumps back to the top. With a maximum of 1000, a value of 990 and
      // a step of 20, next is 1010 and becomes 0. Without this the bar would stay at its maximum
      // and the remaining frames would time an unmoved list.
      if (next > bar->maximum()) next = 0;
      const auto t = bench::Clock::now();
      bar->setValue(next);
      // Rendering into the pixmap is synchronous, so the timed span holds the scroll handling and
      // the painting and does not depend on a screen refresh.
      view->viewport()->render(&canvas);
      ms.push_back(bench::Seconds(t) * 1000);
    }
    return bench::Median(ms);
  };
  auto* view = UIDowning::Instance().ListView();
  // Small steps keep most of the visible rows from one frame to the next, while whole-page steps
  // bring in a new set each time. The second pass starts from wherever the first left the bar.
  f.stepMs = frames(view, view->RowHeight() / 3, 300);
  f.pageMs = frames(view, view->viewport()->height(), 100);
  // Read after all 400 frames, so rows built because of scrolling would show up here.
  f.downingRows = view->BuiltRows();
  f.downedRows = UIDowned::Instance().ListView()->BuiltRows();
  // The pages go before the database they read from is closed, and both before the temporary
  // folder is removed on return.
  host.reset();
  DBHelper::Instance().Close();
  return f;
}

int ListBench(int rows) {
  // Keeps disk speed out of the figures by using memory-backed storage. The last argument 0 leaves
  // a TMPDIR set by the user in place, and the call has to come before the first temporary folder
  // is made.
  if (std::filesystem::exists("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);
  MeasureList(100);  // warms fonts and styles
  const ListFigures anchor = MeasureList(100);
  const ListFigures big = MeasureList(rows);
  std::printf("%-34s %12s %12s %8s\n", "", "100 rows", (std::to_string(rows) + " rows").c_str(), "ratio");
  std::printf("%-34s %12.1f %12.1f %8.2f   (target: %d rows <= 300 ms)\n", "pages shown, ms", anchor.shownMs, big.shownMs,
              big.shownMs / anchor.shownMs, rows);
  std::printf("%-34s %12.1f %12.1f %8.2f   (read again after)\n", "  the two database reads alone, ms", anchor.readMs,
              big.readMs, big.readMs / anchor.readMs);
  std::printf("%-34s %12.2f %12.2f %8.2f   (target <= 16 ms)\n", "median frame, 1/3 row per frame, ms", anchor.stepMs,
              big.stepMs, big.stepMs / anchor.stepMs);
  std::printf("%-34s %12.2f %12.2f %8.2f   (target <= 16 ms)\n", "median frame, a page per frame, ms", anchor.pageMs,
              big.pageMs, big.pageMs / anchor.pageMs);
  // The cast makes the ratio a floating-point division; with plain ints 30 / 20 would print as 1.
  std::printf("%-34s %12d %12d %8.2f   (visible rows only)\n", "row widgets, downing page", anchor.downingRows,
              big.downingRows, static_cast<double>(big.downingRows) / anchor.downingRows);
  std::printf("%-34s %12d %12d %8.2f\n", "row widgets, finished page", anchor.downedRows, big.downedRows,
              static_cast<double>(big.downedRows) / anchor.downedRows);
  return 0;
}

// --- download ---------------------------------------------------------------------------------

struct DownloadFigures {
  // wall is in seconds, stallMs in milliseconds.
  double wall = 0, stallMs = 0;
  bool ok = false;
};

// Downloads big.bin once and then removes its traces, so that the next run starts from the same
// state. outDir must end with a slash, because the file name is appended to it directly.
DownloadFigures RunOnce(bool window, const std::string& url, int64_t size, uint32_t crc, peers::PeerServer& server,
                        const std::string& outDir) {
  DownloadFigures f;
  // The link server's answer names one link, the nginx URL, along with the size and checksum of
  // the file written there. The URL is inserted without JSON escaping, so it must not contain
  // quotes or backslashes.
  const std::string data = "{\"filesize\":" + std::to_string(size) + ",\"filecrc32\":" + std::to_string(crc) +
                           ",\"partmax\":1,\"header\":\"\",\"locatelink\":[{\"url\":\"" + url + "\"}]}";
  const std::string body =
      peers::Envelope(R"({"state":"success","message":"","data":)" + data + "}", GetSettings().EnvelopeKey);
  // The server outlives this call, so the handler holds its own copy of body rather than a
  // reference to a local.
  server.Route("GET", "/api/getdownfilelist",
               [body](const peers::Request&) { return peers::Response::Text(200, body, "application/octet-stream"); });
  DowningItem row;
  // The same id is used below to remove the download and to delete its database row, so the three
  // must stay equal.
  row.share_fsid = L"bench";
  row.path = row.server_filename = L"big.bin";
  row.size = size;
  row.sizestr = FormatSize(size);
  row.down_dir = Utf8ToWide(outDir);
  row.down_state = L"waiting";

  // The UI thread's largest gap between 1 ms ticks.
  QElapsedTimer clock;
  qint64 last = 0, worst = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    // A last of 0 means no tick has come yet, so the first tick only sets the starting point.
    // Ticks at 1 ms and 9 ms then give a gap of 8 ms. The trace prints only gaps that set a new
    // maximum.
    if (last && now - last > worst) {
      worst = now - last;
      if (getenv("PAGES_BENCH_TRACE")) std::printf("  gap %.1f ms at %.3f s\n", worst / 1e6, now / 1e9);
    }
    last = now;
  });

  std::unique_ptr<QWidget> host;
  QWidget *downing = nullptr, *downed = nullptr;
  // The page is built, shown and given 200 ms to settle before the clocks start, so its
  // construction counts neither as download time nor as a stall.
  if (window) {
    host.reset(pagetest::BuildHost(downing, downed));
    host->resize(1280, 800);
    host->show();
    Spin(200);
    UIDowning::Instance().AddItems({row});
  }
  clock.start();
  ticker.start(1);
  const auto start = bench::Clock::now();
  if (window)
    UIDowning::Instance().Adapter()->ScheduleNext();
  else
    DownloadManager::Instance().Start(row);
  while (DownloadManager::Instance().RunningThreads() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Taken before the extra 100 ms of event handling below, which would otherwise be added to each
  // run.
  f.wall = bench::Seconds(start);
  ticker.stop();
  f.stallMs = static_cast<double>(worst) / 1e6;
  Spin(100);  // the last lines
  DownloadManager::Instance().Remove(L"bench");
  // Checks presence and length, not content. exists() comes first because file_size() throws for a
  // missing file.
  f.ok = std::filesystem::exists(outDir + "big.bin") &&
         static_cast<int64_t>(std::filesystem::file_size(outDir + "big.bin")) == size;
  // Waiting for an empty job lets the database jobs queued before it finish, so that none of them
  // writes the row again after the delete. This relies on the pool running its jobs in order.
  g_dbPool.enqueue([] {}).wait();
  DBHelper::Instance().DeleteDowning(L"bench");
  std::filesystem::remove_all(outDir);
  std::filesystem::create_directories(outDir);
  return f;
}

int DownloadBench(int64_t sizeMiB, int runs) {
  if (peers::NginxHost::Binary().empty()) {
    std::fprintf(stderr, "needs nginx\n");
    return 2;
  }
  testsupport::TempProgramDir dir;
  dir.WriteSettings(peers::CaBundleSetting());
  if (!CurlGlobalInit() || !DBHelper::Instance().Open(Utf8ToWide(dir.dataDir() + "datav1.db"))) return 3;
  peers::PeerServer server;
  AppContext::Instance().SetApiBase(server.WUrl("/"));
  AppContext::Instance().connected = true;
  pagetest::StartNotifyCenter();

  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  const int64_t size = sizeMiB << 20;
  peers::NginxHost nginx;
  std::printf("writing %lld MiB ...\n", static_cast<long long>(sizeMiB));
  const uint32_t crc = peers::WriteRandomFile(nginx.AddFile("big.bin"), static_cast<uint64_t>(size), 7);
  std::string error;
  if (!nginx.Start(error)) {
    std::fprintf(stderr, "nginx: %s\n", error.c_str());
    return 2;
  }
  const std::string outDir = dir.dir() + "out/";
  std::filesystem::create_directories(outDir);
  std::vector<double> plain, shown, plainStall, shownStall;
  for (int r = 0; r < runs; ++r) {
    // Alternating the two modes spreads slow drift of the machine, such as cache or clock changes,
    // over both instead of over one.
    for (bool window : {false, true}) {
      DownloadFigures f = RunOnce(window, nginx.Url("big.bin"), size, crc, server, outDir);
      (window ? shown : plain).push_back(f.wall);
      (window ? shownStall : plainStall).push_back(f.stallMs);
      std::printf("run %d %-14s %7.2f s wall  longest UI stall %6.1f ms%s\n", r + 1, window ? "page shown" : "no window",
                  f.wall, f.stallMs, f.ok ? "" : "  FAILED");
    }
  }
  // Stalls are summed up by their maximum over the runs, since a median would hide a single long
  // one.
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("\nmedian wall: no window %.2f s, page shown %.2f s, ratio %.3f (target <= 1.05)\n", bench::Median(plain),
              bench::Median(shown), bench::Median(shown) / bench::Median(plain));
  std::printf("longest UI stall: no window %.1f ms (anchor), page shown %.1f ms (target <= 30 ms)\n", worst(plainStall),
              worst(shownStall));
  UnsubscribeEventUI();
  DeleteNotifyCenter();
  // Lets queued database jobs finish before the database is closed under them.
  g_dbPool.enqueue([] {}).wait();
  DBHelper::Instance().Close();
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be decided before QApplication is constructed, which is when Qt picks its platform.
  // With a DISPLAY set the pages open on the real screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  pagetest::LoadSheets();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list") return ListBench(argc > 2 ? std::atoi(argv[2]) : 10000);
  if (mode == "download") return DownloadBench(argc > 2 ? std::atoll(argv[2]) : 1024, argc > 3 ? std::atoi(argv[3]) : 3);
  std::fprintf(stderr, "usage: pages_bench list [rows] | download [MiB] [runs]\n");
  return 2;
}
