// The cloud login dialog.
//
//   login_bench [runs = 5]
//     Opening the login dialog to the first paint of the stand-in's login page (the login form
//     drawn), median of the runs, next to the same dialog showing a one-line page from the same
//     server (the anchor). Memory: resident set of the program and its web engine helpers before
//     the dialog, while it shows the page, and 5 s after it closed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "BenchUtil.h"
#include "peers/PeerServer.h"
#include "peers/TestCerts.h"
#include "peers/ToviPeer.h"
#include "support/TestSupport.h"
#include "trayicon/WkeDlg.h"
#include "trayicon/WkeEngine.h"

namespace {

void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

long RssKb(pid_t pid) {
  QFile f(QString("/proc/%1/statm").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> parts = f.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// This process and every process below it (the engine's helpers).
long TreeRssKb() {
  long total = RssKb(getpid());
  std::vector<pid_t> parents{getpid()};
  for (size_t i = 0; i < parents.size(); ++i) {
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
      const QString dir = it.next();
      bool ok = false;
      const pid_t pid = QFileInfo(dir).fileName().toInt(&ok);
      if (!ok) continue;
      QFile stat(dir + "/stat");
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (fields.size() > 1 && fields[1].toInt() == parents[i]) {
        parents.push_back(pid);
        total += RssKb(pid);
      }
    }
  }
  return total;
}

// Until the view shows something besides its background; ms from open, -1 on time-out.
double OpenToFirstPaint(const std::wstring& url, long* openKb) {
  auto* dialog = new WkeDlg;
  dialog->clearCookies = true;
  dialog->SetPage(L"登录你的Tovi账号", url);
  QElapsedTimer t;
  t.start();
  dialog->open();
  double ms = -1;
  while (t.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (dialog->LoadingText()->isVisible()) continue;
    const QImage shot = dialog->View()->grab().toImage();
    bool drawn = false;
    for (int y = 0; y < shot.height() && !drawn; y += 3)
      for (int x = 0; x < shot.width() / 3 && !drawn; x += 3) drawn = qGray(shot.pixel(x, y)) < 128;
    if (drawn) {
      ms = t.nsecsElapsed() / 1e6;
      break;
    }
  }
  if (openKb) *openKb = TreeRssKb();
  dialog->done(1);
  delete dialog;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  static QTemporaryDir home;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    QString dir = home.path() + "/" + QString::fromLatin1(name).toLower();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv(name, dir.toUtf8());
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  testsupport::TempProgramDir dir;
  dir.WriteSettings(peers::CaBundleSetting());
  peers::PeerServer server;
  peers::ToviPeer tovi(server);
  server.Route("GET", "/plain", [](const peers::Request&) {
    return peers::Response::Text(200, "<html><body><b>x</b></body></html>", "text/html");
  });
  const std::wstring login = server.WUrl("/login?destination=dest-1&appid=VarnelTest01");
  const std::wstring plain = server.WUrl("/plain");

  OpenToFirstPaint(plain, nullptr);  // the engine's start-up is not the dialog's
  Spin(2000);
  const long before = TreeRssKb();
  std::vector<double> loginMs, plainMs;
  long openKb = 0;
  for (int i = 0; i < runs; ++i) {
    plainMs.push_back(OpenToFirstPaint(plain, nullptr));
    loginMs.push_back(OpenToFirstPaint(login, &openKb));
  }
  Spin(5000);
  const long after = TreeRssKb();
  const double login50 = bench::Median(loginMs), plain50 = bench::Median(plainMs);
  std::printf("open to first paint, login page: median %.1f ms of %d\n", login50, runs);
  std::printf("open to first paint, one-line page (anchor): median %.1f ms\n", plain50);
  std::printf("ratio login/anchor: %.2f\n", plain50 > 0 ? login50 / plain50 : 0.0);
  std::printf("resident (program + engine helpers): before %ld KiB, dialog open %ld KiB (+%ld), 5 s after close %ld KiB (+%ld)\n",
              before, openKb, openKb - before, after, after - before);
  WkeEngine::Instance().Shutdown();  // as the program ends: the pages before the profile
  return 0;
}
