#include "UIAdapter/Shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <QUrl>

#include "UIAdapter/UiCommon.h"

namespace {

bool Exists(const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); }

bool OpenLocal(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// A service that is running or that the bus can start; asking one nobody can start would wait
// for the call's timeout.
bool Reachable(QDBusConnection& bus, const QString& service) {
  QDBusConnectionInterface* names = bus.interface();
  return names && (names->isServiceRegistered(service).value() || names->activatableServiceNames().value().contains(service));
}

// The desktop portal opens the folder with the desktop's default handler for folders, where Qt
// finds no launcher. The folder goes as a descriptor, as the portal wants local files.
bool OpenFolderThroughPortal(const QString& dir) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  static const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
  if (!bus.isConnected() || !(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing) ||
      !Reachable(bus, kService))
    return false;
  const int fd = open(QFile::encodeName(dir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  QDBusUnixFileDescriptor folder(fd);  // keeps its own copy
  close(fd);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.OpenURI"),
                                                     QStringLiteral("OpenFile"));
  call << QString() << QVariant::fromValue(folder) << QVariantMap();
  // Not waited for, as the file manager's call: the portal answers when the user has chosen.
  return bus.send(call);
}

bool OpenFolder(const QString& dir) { return OpenLocal(dir) || OpenFolderThroughPortal(dir); }

// The freedesktop file manager interface: the file is shown selected in its folder.
bool ShowItemsOverDBus(const QString& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  static const QString kService = QStringLiteral("org.freedesktop.FileManager1");
  if (!bus.isConnected() || !Reachable(bus, kService)) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                     kService, QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
  // Not waited for: a slow file manager must not hold up the window.
  return bus.send(call);
}

}  // namespace

ShellResult ShowInExplorer(const std::wstring& folder, const std::wstring& file) {
  if (!file.empty()) {
    const QString path = ToQ(file);
    if (!Exists(path)) return ShellResult::Missing;
    if (ShowItemsOverDBus(path) || OpenFolder(QFileInfo(path).absolutePath())) return ShellResult::Shown;
    return ShellResult::NoHandler;
  }
  const QString dir = ToQ(folder);
  if (!Exists(dir)) return ShellResult::Missing;
  return OpenFolder(dir) ? ShellResult::Shown : ShellResult::NoHandler;
}

bool OpenFolderInExplorer(const std::wstring& path) {
  const QString target = ToQ(path);
  if (!Exists(target)) return false;
  OpenLocal(target);
  return true;
}

std::wstring GetClipboardText() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? FromQ(clipboard->text(QClipboard::Clipboard)) : std::wstring();
}

bool IsWebAddress(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool OpenWebAddress(const QString& text) {
  if (!IsWebAddress(text)) return false;
  return QDesktopServices::openUrl(QUrl(text, QUrl::StrictMode));
}
