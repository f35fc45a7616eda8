// The add-link page's share tree with 100,000 files: showing it, checking it all, scrolling,
// and what it holds in memory. Anchor: copying the same node list once (the least any display
// of it costs). Run by hand: QT_QPA_PLATFORM=offscreen build/bench/addnew_tree_bench
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include "BenchUtil.h"
#include "UIAdapter/AdapterTreeView.h"
#include "UIAdapter/AddNewTreeAdapter.h"
#include "UIAdapter/UIAddNew.h"
#include "Utils/EventUI.h"
#include "Utils/TextHelper.h"

namespace {

// Reads the resident set size in KiB. Skipping the rest of a line after a key that doesn't match
// keeps its value words from being read as keys; 0 means the file or the entry could not be read.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

ShareFileNode Node(const std::wstring& fsid, const std::wstring& path, bool dir) {
  ShareFileNode n;
  n.share_fsid = fsid;
  n.isdir = dir;
  n.path = path;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  n.server_filename = path.substr(path.rfind(L'/') + 1);
  n.size = dir ? 0 : 1234567;
  n.size_text = FormatSize(n.size);
  n.time_text = L"2020-07-14";
  return n;
}

// 100 folders of 1,000 files under one top folder.
std::vector<ShareFileNode> Tree() {
  ShareFileNode top = Node(L"top", L"/合集", true);
  for (int f = 0; f < 100; ++f) {
    ShareFileNode dir = Node(L"d" + std::to_wstring(f), L"/合集/第" + std::to_wstring(f) + L"季", true);
    // Ids stay distinct across folders: f = 3, k = 7 gives 3007. The folders' "d" prefix keeps
    // "d7" apart from file 7.
    for (int k = 0; k < 1000; ++k)
      dir.children.push_back(
          Node(std::to_wstring(f * 1000 + k), dir.path + L"/第" + std::to_wstring(k) + L"集 1080p.mkv", false));
    top.children.push_back(std::move(dir));
  }
  return {std::move(top)};
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin while it is constructed. A
  // value already set wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  CreateNotifyCenter([](int) {});
  // Declared after app, so it is destroyed first, together with its child page: widgets need a
  // live QApplication.
  QWidget host;
  host.resize(660, 600);
  auto* page = new QWidget(&host);
  page->resize(660, 600);
  UIAddNew::Instance().Init(page);
  host.show();
  QApplication::processEvents();
  auto* view = page->findChild<AdapterTreeView*>("addnew_tree_view");

  const std::vector<ShareFileNode> nodes = Tree();
  // A second deep copy, made once outside the timed rounds; nodes stays behind as the source for
  // the anchor copy.
  auto shared = std::make_shared<const std::vector<ShareFileNode>>(nodes);
  std::vector<double> anchor, show, stall, check, scroll;
  long rssBefore = 0, rssAfter = 0, rssFirst = 0;
  for (int round = 0; round < 7; ++round) {
    auto t = bench::Clock::now();
    std::vector<ShareFileNode> copy = nodes;
    anchor.push_back(bench::Seconds(t));
    // Freeing the copy is kept out of the anchor's time.
    copy.clear();

    UIAddNew::Instance().Reset();
    QApplication::processEvents();
    rssBefore = RssKb();
    // The longest gap between ticks of a 1 ms timer is the longest the window stood still.
    QElapsedTimer gap;
    qint64 longest = 0;
    QTimer probe;
    probe.setInterval(1);
    // The timer fires only when this thread's event loop runs, so a slice that blocks for 40 ms
    // shows up as a gap of at least 40 ms.
    QObject::connect(&probe, &QTimer::timeout, [&] {
      longest = std::max(longest, gap.nsecsElapsed());
      gap.restart();
    });
    probe.start();
    gap.start();
    t = bench::Clock::now();
    UIAddNew::Instance().ShowFileTree(L"bd", L"分享", shared);
    while (UIAddNew::Instance().Filling()) QApplication::processEvents();
    show.push_back(bench::Seconds(t));
    // Counts the stretch after the last tick too; if no tick came at all, this is the whole fill.
    longest = std::max(longest, gap.nsecsElapsed());
    // Stopped here so that its ticks add no work to the check and scroll timings below.
    probe.stop();
    stall.push_back(longest / 1e9);
    rssAfter = RssKb();
    if (round == 0) rssFirst = rssAfter - rssBefore;  // later rounds reuse freed memory

    auto* adapter = dynamic_cast<AddNewTreeAdapter*>(view->adapter());
    adapter->OnItemClick(0);  // everything off
    // Drains what the untimed click queued, so the timed one pays only for its own work.
    QApplication::processEvents();
    t = bench::Clock::now();
    adapter->OnItemClick(0);  // everything on
    QApplication::processEvents();
    check.push_back(bench::Seconds(t));

    t = bench::Clock::now();
    for (int step = 0; step < 100; ++step) {
      // Multiplying before dividing matters in integers: with a maximum of 3600, step 1 gives 36,
      // where step / 100 first would give 0. Step 99 gives 3564, just short of the end.
      view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() * step / 100);
      QApplication::processEvents();
    }
    scroll.push_back(bench::Seconds(t) / 100);
  }
  // Median sorts its own copy, so show keeps its round order for the list printed below. Of 7
  // values it takes the fourth smallest.
  const double a = bench::Median(anchor);
  const double s = bench::Median(show), c = bench::Median(check), sc = bench::Median(scroll);
  std::printf("share tree: 100,100 nodes (100,000 files), median of 7\n");
  std::printf("anchor  copy of the node list      %8.1f ms\n", a * 1e3);
  std::printf("show    fill in slices + summary   %8.1f ms  (%.1fx anchor)  target < 1000 ms\n", s * 1e3, s / a);
  std::printf("stall   longest UI stall in a fill  %7.1f ms  target < 100 ms (worst of all rounds)\n",
              *std::max_element(stall.begin(), stall.end()) * 1e3);
  std::printf("show    every round:");
  for (double v : show) std::printf(" %.0f", v * 1e3);
  std::printf(" ms\n");
  std::printf("check   all files checked          %8.1f ms  (%.1fx anchor)\n", c * 1e3, c / a);
  std::printf("show + check                       %8.1f ms  target < 1000 ms\n", (s + c) * 1e3);
  std::printf("scroll  one page move, rows refilled %6.2f ms\n", sc * 1e3);
  std::printf("rows    row windows built          %8d  (viewport %d px, rows of 36 px)\n", view->RowWindowCount(),
              view->viewport()->height());
  // KiB to bytes per node: a growth of 50,050 KiB would print as 512 bytes.
  std::printf("memory  RSS growth for the tree    %8ld KiB (%.0f bytes a node; the node list itself is held too)\n",
              rssFirst, rssFirst * 1024.0 / 100100);
  host.hide();
  DeleteNotifyCenter();
  return 0;
}
