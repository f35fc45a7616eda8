// Start-up to the first frame of the main window and idle memory of all the program's processes
// (medians of runs under Xvfb), against a bare Qt window measured the same way; and, with
// "stall", the UI thread's longest event-loop stall while the program idles.
//
//   startup_bench <varnel executable> [runs]     (run under xvfb-run; see bench/README.md)
//   startup_bench stall [seconds]
//   startup_bench anchor                          (the bare window, started by the first form)
//   startup_bench shot <varnel> <out.png>         (the running program's window, on a black root)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "BenchUtil.h"
#include "app/MainDlg.h"
#include "app/VarnelMain.h"

namespace {

// The window body is white and the program centres its window: the screen's centre turns white
// with the first frame.
bool CentreIsWhite(QScreen* screen) {
  QRect g = screen->geometry();
  QImage img = screen->grabWindow(0, g.center().x() - 2, g.center().y() - 2, 4, 4).toImage();
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.pixel(x, y) & 0xffffff) != 0xffffff) return false;
  return !img.isNull();
}

std::map<int, int> ParentsOfAll() {
  std::map<int, int> parent;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (d) closedir(d);
  return parent;
}

long ReadKb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
  }
  return 0;
}

// Resident and proportional memory of a process and all its descendants, in MiB.
std::pair<double, double> TreeMemory(int root) {
  auto parent = ParentsOfAll();
  double rss = 0, pss = 0;
  for (auto [pid, ppid] : parent) {
    int p = pid;
    while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
    if (p != root) continue;
    std::string base = "/proc/" + std::to_string(pid);
    rss += ReadKb(base + "/status", "VmRSS:") / 1024.0;
    pss += ReadKb(base + "/smaps_rollup", "Pss:") / 1024.0;
  }
  return {rss, pss};
}

struct Sample {
  double shown = 0, rss = 0, pss = 0;
};

// The program on the X server, with a runtime folder of its own (for its single-instance lock).
void PrepareProgram(QProcess& proc, const QTemporaryDir& runtime) {
  QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  env.insert("QT_QPA_PLATFORM", "xcb");
  proc.setProcessEnvironment(env);
}

Sample RunOnce(const QString& exe, const QStringList& args, const QString& programDir) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QTemporaryDir runtime;
  QProcess proc;
  PrepareProgram(proc, runtime);
  proc.setWorkingDirectory(programDir);
  proc.setStandardOutputFile(QProcess::nullDevice());
  proc.setStandardErrorFile(QProcess::nullDevice());
  Sample s;
  auto start = bench::Clock::now();
  proc.start(exe, args);
  proc.waitForStarted(10000);
  while (!CentreIsWhite(screen) && bench::Seconds(start) < 30) QThread::msleep(2);
  s.shown = bench::Seconds(start);
  QThread::sleep(5);  // idle
  std::tie(s.rss, s.pss) = TreeMemory(static_cast<int>(proc.processId()));
  proc.terminate();
  if (!proc.waitForFinished(20000)) proc.kill();
  QThread::msleep(300);
  return s;
}

void Report(const char* what, std::vector<Sample> samples, const Sample& anchor) {
  std::vector<double> shown, rss, pss;
  for (auto& s : samples) shown.push_back(s.shown), rss.push_back(s.rss), pss.push_back(s.pss);
  double ms = bench::Median(shown) * 1000, r = bench::Median(rss), p = bench::Median(pss);
  std::printf("%-8s first frame %7.1f ms (x%.2f)  RSS %7.1f MiB (x%.2f)  PSS %7.1f MiB (x%.2f)\n", what, ms,
              ms / (anchor.shown * 1000), r, r / anchor.rss, p, p / anchor.pss);
}

int Anchor(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget w;
  w.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  QPalette white = w.palette();
  white.setColor(QPalette::Window, Qt::white);
  w.setPalette(white);
  w.setAutoFillBackground(true);
  w.resize(720, 819);
  QRect area = w.screen()->availableGeometry();
  w.move(area.center() - QPoint(360, 409));
  w.show();
  return app.exec();
}

int Stall(int argc, char** argv, int seconds) {
  return VarnelMain(argc, argv, [seconds](CMainDlg& window) {
    auto* probe = new QTimer(&window);
    auto* clock = new QElapsedTimer;
    auto* worst = new qint64(0);
    auto* samples = new std::vector<qint64>;
    // Skip the first two seconds (the first paint and the engine's warm-up are start-up).
    QTimer::singleShot(2000, &window, [=, &window] {
      clock->start();
      probe->setTimerType(Qt::PreciseTimer);
      probe->start(10);
      QObject::connect(probe, &QTimer::timeout, [=] {
        qint64 late = clock->restart() - 10;
        samples->push_back(late);
        *worst = std::max(*worst, late);
      });
      QTimer::singleShot(seconds * 1000, &window, [=, &window] {
        std::sort(samples->begin(), samples->end());
        std::printf("idle %d s: longest stall %lld ms, 99th percentile %lld ms, %zu probes of 10 ms\n", seconds,
                    static_cast<long long>(*worst), static_cast<long long>((*samples)[samples->size() * 99 / 100]),
                    samples->size());
        std::fflush(stdout);
        window.OnCommand(6);
      });
    });
  });
}

// Starts the program, waits for its first frame and a second more, and saves the part of the
// screen that is not the black root.
int Shot(const QString& varnel, const QString& out) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QTemporaryDir folder, runtime;
  QString exe = folder.path() + "/varnel";
  if (link(varnel.toUtf8().constData(), exe.toUtf8().constData()) != 0)
    std::filesystem::copy_file(varnel.toStdString(), exe.toStdString());
  QProcess proc;
  PrepareProgram(proc, runtime);
  proc.start(exe, {});
  auto start = bench::Clock::now();
  while (!CentreIsWhite(screen) && bench::Seconds(start) < 30) QThread::msleep(20);
  QThread::sleep(1);
  QImage all = screen->grabWindow(0).toImage();
  QRect box;
  for (int y = 0; y < all.height(); ++y)
    for (int x = 0; x < all.width(); ++x)
      if ((all.pixel(x, y) & 0xffffff) != 0) box |= QRect(x, y, 1, 1);
  bool saved = all.copy(box).save(out);
  proc.terminate();
  if (!proc.waitForFinished(20000)) proc.kill();
  std::printf("%s: %dx%d\n", out.toUtf8().constData(), box.width(), box.height());
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "anchor") return Anchor(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "stall") return Stall(argc, argv, argc >= 3 ? atoi(argv[2]) : 60) == 1 ? 0 : 1;
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench <varnel> [runs] | stall [seconds]\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  if (std::string(argv[1]) == "shot" && argc >= 4) return Shot(argv[2], argv[3]);
  int runs = argc >= 3 ? atoi(argv[2]) : 5;
  QTemporaryDir folder;
  QString exe = folder.path() + "/varnel";
  if (link(argv[1], exe.toUtf8().constData()) != 0) std::filesystem::copy_file(argv[1], exe.toStdString());
  QString self = QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string());

  RunOnce(exe, {}, folder.path());  // warm-up: font cache, page cache, the first database
  std::vector<Sample> anchor, program;
  for (int i = 0; i < runs; ++i) {
    anchor.push_back(RunOnce(self, {"anchor"}, folder.path()));
    program.push_back(RunOnce(exe, {}, folder.path()));
  }
  std::vector<double> a, ar, ap;
  for (auto& s : anchor) a.push_back(s.shown), ar.push_back(s.rss), ap.push_back(s.pss);
  Sample anchorMedian{bench::Median(a), bench::Median(ar), bench::Median(ap)};
  std::printf("medians of %d runs (ratios against a bare Qt window):\n", runs);
  Report("anchor", anchor, anchorMedian);
  Report("varnel", program, anchorMedian);
  return 0;
}
