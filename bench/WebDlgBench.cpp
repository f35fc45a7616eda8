// Opening the web page dialog to the first paint of a page served on 127.0.0.1, against loading
// the same page in a view that is already open; and the longest stall of the UI thread meanwhile.
// webdlg_bench [runs] [--shots DIR]: with --shots, also saves setting.png and webdlg.png.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebEngineView>

#include "BenchUtil.h"
#include "trayicon/WkeEngine.h"
#include "UIAdapter/UISetting.h"
#include "UIAdapter/UiCommon.h"
#include "trayicon/WebDlg.h"
#include "trayicon/WebView.h"

namespace {

// A page whose first paint is easy to see: a banner of one colour across the top.
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><title>ver</title></head>"
    "<body style='margin:0;font:16px sans-serif'><div style='background:#2d8cf0;color:#fff;padding:36px 24px 24px'>"
    "<h2 style='margin:0'>发现新版本 v1.2.17</h2></div><p style='padding:0 24px'>修复了下载列表的若干问题；"
    "文件校验更快。</p></body></html>";

// Answers every request with kPage.
class PageServer : public QTcpServer {
 public:
  // Port 0 lets the system pick a free port, which Url() reads back. The sockets live on the UI
  // thread, so a request is answered only while the event loop runs, as it does inside RunUntil.
  // The path is ignored.
  PageServer() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          const QByteArray body(kPage);
          // The connection stays open after the reply, so Content-Length is what tells the browser
          // where the body ends. size() counts UTF-8 bytes, as the header requires, not
          // characters.
          s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
};

// Returns true as soon as done() holds and false on time-out; done() is tested first, so a
// condition already met costs no event handling. With a condition that is always false it serves
// as a wait of timeoutMs that keeps events running. The short sleep leaves processor time to other
// threads and limits how finely the moment is caught.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

// The banner is on screen.
bool Painted(QWidget* view) {
  // The sampled pixels lie inside the banner's padding, 36 px at the top and 24 px at the left, so
  // no text can cover them. The colour must match the #2d8cf0 in kPage.
  const QImage img = view->grab(QRect(4, 4, 2, 2)).toImage();
  return !img.isNull() && img.pixelColor(0, 0) == QColor(0x2d, 0x8c, 0xf0);
}

// Longest gap between ticks of a 1 ms timer: how long the UI thread was held at once.
struct StallMeter {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0, worst = 0;
  StallMeter() {
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 now = clock.nsecsElapsed();
      // Start() sets last to 0 along with the clock, so the wait for the first tick counts too.
      // Ticks at 1, 2 and 40 ms give a worst gap of 38 ms.
      worst = std::max(worst, now - last);
      last = now;
    });
  }
  void Start() {
    worst = 0;
    clock.start();
    last = 0;
    timer.start(1);
  }
  // A gap is recorded only when the tick that ends it arrives, so the event loop has to run once
  // more after the work being measured and before this call.
  double StopMs() {
    timer.stop();
    return static_cast<double>(worst) / 1e6;
  }
};

// In seconds, filled by OpenDialog. The main loop calls it twice per run, so five runs leave ten
// samples in each.
std::vector<double> g_build, g_open;

// Times the constructor and open() separately and leaves the setup between them out of both. It
// returns before the page is painted; the caller waits for that and deletes the dialog.
WebDlg* OpenDialog(PageServer& server, int i) {
  auto t0 = bench::Clock::now();
  auto* dlg = new WebDlg(nullptr);
  g_build.push_back(bench::Seconds(t0));
  dlg->SetRect(QRect(40, 40, 960, 640));
  dlg->SetPage(L"版本更新", FromQ(server.Url(QStringLiteral("/ver.html?t=%1").arg(i))));
  t0 = bench::Clock::now();
  dlg->open();
  g_open.push_back(bench::Seconds(t0));
  return dlg;
}

void LoadSheets(QApplication& app) {
  QString sheet;
  QDir qss(QStringLiteral(":/qss"));
  QStringList names = qss.entryList({QStringLiteral("*.qss")}, QDir::Files, QDir::Name);
  names.removeAll(QStringLiteral("style.qss"));
  // style.qss goes first and the others follow by name, because among equally specific rules in a
  // Qt style sheet the later one wins.
  names.prepend(QStringLiteral("style.qss"));
  for (const QString& n : names) {
    QFile f(qss.filePath(n));
    if (f.open(QIODevice::ReadOnly)) sheet += QString::fromUtf8(f.readAll()) + '\n';
  }
  app.setStyleSheet(sheet);
}

void Shots(const QString& dir, PageServer& server) {
  QDir().mkpath(dir);
  QWidget window;
  window.resize(960, 640);
  window.setStyleSheet(QStringLiteral("background:#ffffff"));
  auto* page = new QWidget(&window);
  page->setObjectName(QStringLiteral("page_setting"));
  page->resize(window.size());
  UISetting::Instance().Init(page);
  UISetting::Instance().SetDownPath(L"/home/user/下载/");
  UISetting::Instance().OnServerInfo(L"github", L"https://github.com/varnel/varnel");
  window.show();
  RunUntil([] { return false; }, 300);
  window.grab().save(dir + QStringLiteral("/setting.png"));

  // Declared after window, its parent, so it is destroyed first; otherwise the parent would try to
  // delete a child that lives on the stack.
  WebDlg dlg(&window);
  dlg.SetRect(QRect(window.mapToGlobal(QPoint(20, 20)), window.size()));
  dlg.SetPage(L"版本更新", FromQ(server.Url(QStringLiteral("/ver.html?t=1"))));
  dlg.show();
  RunUntil([&] { return Painted(dlg.Browser()); });
  // The banner's corner can be painted before the rest of the page, so a little more time passes
  // before the picture is taken.
  RunUntil([] { return false; }, 300);
  dlg.grab().save(dir + QStringLiteral("/webdlg.png"));
  dlg.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  // Qt WebEngine needs shared OpenGL contexts, and the attribute takes effect only if set before
  // the application object exists. The environment variables above are also set before it, and
  // values given by the user are kept.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  int runs = 5;
  QString shots;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--shots" && i + 1 < argc) shots = QString::fromLocal8Bit(argv[++i]);
    else runs = std::max(1, std::atoi(argv[i]));
  }
  LoadSheets(app);
  PageServer server;
  StallMeter stall;

  // The engine's own start, which the program pays once, at start-up, in its web engine holder.
  auto coldStart = bench::Clock::now();
  stall.Start();
  auto* warm = new WebView(AppWebProfile(), nullptr);
  warm->resize(800, 600);
  warm->show();
  warm->Navigate(server.Url(QStringLiteral("/warm")));
  if (!RunUntil([&] { return Painted(warm); })) return std::fprintf(stderr, "no first paint\n"), 1;
  const double coldSeconds = bench::Seconds(coldStart);
  const double coldStall = stall.StopMs();

  std::vector<double> anchor, dialog, stalls;
  for (int i = 0; i < runs; ++i) {
    // Anchor: the same page into the open view.
    warm->setHtml(QString());
    // Waits until the banner is gone, since the old one would satisfy Painted() at once and the
    // anchor would measure nothing.
    RunUntil([&] { return !Painted(warm); });
    auto t0 = bench::Clock::now();
    warm->Navigate(server.Url(QStringLiteral("/again?%1").arg(i)));
    RunUntil([&] { return Painted(warm); });
    anchor.push_back(bench::Seconds(t0));

    // Started before OpenDialog, so the figure includes constructing the dialog as well as loading
    // and painting its page.
    t0 = bench::Clock::now();
    auto* dlg = OpenDialog(server, i);
    RunUntil([&] { return Painted(dlg->Browser()); });
    dialog.push_back(bench::Seconds(t0));
    delete dlg;

    // Again without looking at the pixels (a grab holds the UI thread itself): the longest stall
    // from the dialog's construction to its page being loaded and shown.
    stall.Start();
    dlg = OpenDialog(server, i);
    bool loaded = false;
    // No events are processed between opening the dialog and this connection, so the signal is not
    // missed. loaded is captured by reference and outlives the dialog, which is deleted in the
    // same scope.
    QObject::connect(dlg->Browser(), &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    RunUntil([&] { return loaded; });
    // Lets the painting that follows the load, and the timer tick that ends any last gap, happen
    // before the meter stops.
    RunUntil([] { return false; }, 200);
    stalls.push_back(stall.StopMs());
    delete dlg;
  }

  std::printf("engine start to first paint (once per run of the program): %.0f ms, UI thread held at most %.0f ms\n",
              coldSeconds * 1e3, coldStall);
  std::printf("page into an open view (anchor), median of %d: %.1f ms\n", runs, bench::Median(anchor) * 1e3);
  std::printf("web page dialog opened to first paint, median of %d: %.1f ms (%.2fx the anchor)\n", runs,
              bench::Median(dialog) * 1e3, bench::Median(dialog) / bench::Median(anchor));
  double worst = 0;
  std::string each;
  for (double s : stalls) {
    worst = std::max(worst, s);
    // Adding 0.5 before the cast rounds to the nearest millisecond: 12.6 becomes 13 and 12.4
    // becomes 12.
    each += " " + std::to_string(static_cast<int>(s + 0.5));
  }
  std::printf("UI thread held at most %.1f ms while a dialog opened (target: under 50 ms; per run, ms:%s)\n", worst,
              each.c_str());

  std::printf("of which on the UI thread, medians: building the dialog %.1f ms, showing it %.1f ms\n",
              bench::Median(g_build) * 1e3, bench::Median(g_open) * 1e3);
  // The view has no parent to delete it, so it is deleted here, while the application object still
  // exists.
  delete warm;
  if (!shots.isEmpty()) Shots(shots, server);
  return 0;
}
