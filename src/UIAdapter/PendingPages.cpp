// Temporary: replaced when the real page lands.
#include "UIAdapter/PendingPages.h"

#include <QCoreApplication>
#include <QWebEngineProfile>

QWebEngineProfile* AppWebProfile() {
  // Off the record: nothing of a page reaches the disk.
  static QWebEngineProfile* profile = new QWebEngineProfile(QCoreApplication::instance());
  return profile;
}
