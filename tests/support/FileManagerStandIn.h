// The desktop's file manager (org.freedesktop.FileManager1) for a private bus: records what it
// is asked to show. Register it at "/org/freedesktop/FileManager1" with ExportAllSlots.
#pragma once
#include <QObject>
#include <QStringList>

class FileManagerStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
 public slots:
  void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};
