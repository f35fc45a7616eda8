#include "UIAdapter/Shell.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <QUrl>

#include "UIAdapter/UiCommon.h"

namespace {

bool Exists(const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); }

bool OpenLocal(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// The freedesktop file manager interface: the file is shown selected in its folder.
bool ShowItemsOverDBus(const QString& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  static const QString kService = QStringLiteral("org.freedesktop.FileManager1");
  QDBusConnectionInterface* names = bus.interface();
  // Asking a service nobody can start would wait for the call's timeout.
  if (!names || !(names->isServiceRegistered(kService).value() ||
                  names->activatableServiceNames().value().contains(kService)))
    return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                     kService, QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
  // Not waited for: a slow file manager must not hold up the window.
  return bus.send(call);
}

}  // namespace

bool ShowInExplorer(const std::wstring& folder, const std::wstring& file) {
  if (!file.empty()) {
    const QString path = ToQ(file);
    if (!Exists(path)) return false;
    if (!ShowItemsOverDBus(path)) OpenLocal(QFileInfo(path).absolutePath());
    return true;
  }
  const QString dir = ToQ(folder);
  if (!Exists(dir)) return false;
  OpenLocal(dir);
  return true;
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
