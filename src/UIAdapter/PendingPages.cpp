// Temporary: replaced when the real page lands.
#include "UIAdapter/PendingPages.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

bool ShowInExplorer(const std::wstring& folder, const std::wstring& file) {
  if (!file.empty()) {
    QFileInfo info(QString::fromStdWString(file));
    if (!info.exists()) return false;
    // absolutePath() is the directory holding the file, so the folder opens without the file
    // selected. The result of openUrl is not looked at: true means only that the path existed.
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
    return true;
  }
  QFileInfo info(QString::fromStdWString(folder));
  if (!info.isDir()) return false;
  QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
  return true;
}

bool OpenFolderInExplorer(const std::wstring& path) {
  QFileInfo info(QString::fromStdWString(path));
  if (!info.exists()) return false;
  QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
  return true;
}

#include <QCoreApplication>
#include <QWebEngineProfile>

QWebEngineProfile* AppWebProfile() {
  // Made once, on the first call, and owned by the application object, which must therefore exist
  // by then. Later calls return the same pointer, so callers must not delete it.
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile(QCoreApplication::instance());  // no storage name: off the record
    p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    return p;
  }();
  return profile;
}
