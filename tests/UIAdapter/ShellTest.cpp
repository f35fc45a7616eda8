#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include "UIAdapter/Shell.h"
#include "UIAdapter/UiCommon.h"
#include "support/FileManagerStandIn.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

namespace {

// Started before main(), so that every D-Bus use of the process (Qt opens the session bus
// once) goes to it.
testsupport::PrivateBus g_bus;

// Every file or folder handed to the desktop lands here instead.
class FileOpenRecorder : public QObject {
  Q_OBJECT
 public:
  FileOpenRecorder() { QDesktopServices::setUrlHandler("file", this, "Open"); }
  ~FileOpenRecorder() override { QDesktopServices::unsetUrlHandler("file"); }
  QStringList opened;
 public slots:
  void Open(const QUrl& url) { opened.push_back(url.toLocalFile()); }
};

// The desktop portal's OpenURI for a private bus: records which folder each descriptor names.
class PortalStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")
 public:
  QStringList opened;
 public slots:
  QDBusObjectPath OpenFile(const QString&, const QDBusUnixFileDescriptor& fd, const QVariantMap&) {
    opened << QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd.fileDescriptor())).canonicalFilePath();
    return QDBusObjectPath("/org/freedesktop/portal/desktop/request/1_1/t");
  }
};

// A stand-in served on the private bus under `service`, on a connection of its own; it leaves
// the bus again at scope end.
class BusService {
 public:
  explicit BusService(QString connection) : connection_(std::move(connection)) {}
  ~BusService() {
    if (!service_.isEmpty()) QDBusConnection(connection_).unregisterService(service_);
    QDBusConnection::disconnectFromBus(connection_);
  }
  void Serve(const QString& service, const QString& path, QObject* standIn) {
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(g_bus.address()), connection_);
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(bus.registerObject(path, standIn, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(service));
    service_ = service;
  }

 private:
  QString connection_, service_;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = QString::fromStdString(dir_.dir());
    // Names a command line would split or a shell would expand.
    folder_ = root_ + "下载 #1 $(rm -rf ~)";
    file_ = folder_ + "/a \"b\" 'c';&.txt";
    ASSERT_TRUE(QDir().mkpath(folder_));
    QFile f(file_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  testsupport::TempProgramDir dir_;
  QString root_, folder_, file_;
  FileOpenRecorder recorder_;
};

}  // namespace

TEST_F(Shell, MissingPathsGiveFalseAndOpenNothing) {
  const QString gone = folder_ + "/已删除.mp4";
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), FromQ(gone)), ShellResult::Missing);
  EXPECT_EQ(ShowInExplorer(FromQ(root_ + "no-such-folder"), L""), ShellResult::Missing);
  EXPECT_EQ(ShowInExplorer(L"", L""), ShellResult::Missing);
  EXPECT_FALSE(OpenFolderInExplorer(FromQ(gone)));
  EXPECT_FALSE(OpenFolderInExplorer(L""));
  EXPECT_TRUE(recorder_.opened.isEmpty());
}

TEST_F(Shell, PathsReachTheDesktopIntact) {
  EXPECT_TRUE(OpenFolderInExplorer(FromQ(file_)));
  EXPECT_TRUE(OpenFolderInExplorer(FromQ(folder_)));
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), L""), ShellResult::Shown);
  EXPECT_EQ(recorder_.opened, (QStringList{file_, folder_, folder_}));
}

TEST_F(Shell, FileIsShownSelectedByTheFileManagerElseItsFolderOpens) {
  if (g_bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  // No file manager on the bus: the folder opens.
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), FromQ(file_)), ShellResult::Shown);
  EXPECT_EQ(recorder_.opened, QStringList{folder_});

  recorder_.opened.clear();
  FileManagerStandIn fm;
  BusService service("fm");
  ASSERT_NO_FATAL_FAILURE(service.Serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", &fm));
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), FromQ(file_)), ShellResult::Shown);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fm.shown.isEmpty(); }));
  ASSERT_EQ(fm.shown.size(), 1);
  EXPECT_EQ(QUrl(fm.shown[0]).toLocalFile(), file_);
  EXPECT_TRUE(recorder_.opened.isEmpty());
}

// A desktop with no file manager and no launcher for Qt (no xdg-open): the folder goes to the
// desktop portal, which opens it with the desktop's default handler; without the portal either,
// nothing can open it and the caller hears so.
TEST_F(Shell, WithoutALauncherTheFolderGoesToThePortalElseNothingCanOpenIt) {
  if (g_bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  QDesktopServices::unsetUrlHandler("file");
  QTemporaryDir noPrograms;
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", noPrograms.path().toLocal8Bit());
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), FromQ(file_)), ShellResult::NoHandler);
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), L""), ShellResult::NoHandler);

  PortalStandIn portal;
  BusService service("portal");
  ASSERT_NO_FATAL_FAILURE(service.Serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", &portal));
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), FromQ(file_)), ShellResult::Shown);
  EXPECT_EQ(ShowInExplorer(FromQ(folder_), L""), ShellResult::Shown);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return portal.opened.size() == 2; }));
  qputenv("PATH", path);
  EXPECT_EQ(portal.opened, (QStringList{QDir(folder_).canonicalPath(), QDir(folder_).canonicalPath()}));
}

TEST_F(Shell, ClipboardText) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("链接: https://pan.example/s/1AbC 提取码: x9\t\r\n"));
  EXPECT_EQ(GetClipboardText(), L"链接: https://pan.example/s/1AbC 提取码: x9\t\r\n");
  auto* image = new QMimeData;
  image->setData("image/png", QByteArray("\x89PNG", 4));
  clipboard->setMimeData(image);
  EXPECT_EQ(GetClipboardText(), L"");
  clipboard->clear();
  EXPECT_EQ(GetClipboardText(), L"");
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  for (const char* yes : {"http://a.example/x?y=1#z", "https://127.0.0.1:8443/ver.html?t=1", "HTTPS://Example.com"})
    EXPECT_TRUE(IsWebAddress(QString::fromUtf8(yes))) << yes;
  for (const char* no : {"", "javascript:alert(1)", "file:///etc/passwd", "data:text/html,hi", "about:blank",
                         "ftp://a.example", "a.example/x", "ver.html?t=1", "http://", "https:///x", "http://a b/",
                         "//a.example/x"})
    EXPECT_FALSE(IsWebAddress(QString::fromUtf8(no))) << no;
  EXPECT_FALSE(OpenWebAddress("javascript:alert(1)"));
}

#include "ShellTest.moc"
