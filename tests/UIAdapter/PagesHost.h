// The two download pages in a plain host widget, as the main window would hold them: the
// notify center delivered by Qt timers and a dispatcher for the four events the pages answer.
#pragma once
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QTimer>
#include <QWidget>

#include "UIAdapter/UIDowned.h"
#include "UIAdapter/UIDowning.h"
#include "Utils/AppContext.h"
#include "Utils/EventUI.h"

namespace pagetest {

// The program's sheet order: the classes first, then every other sheet by name.
inline void LoadSheets() {
  QString sheet;
  QFile base(":/qss/style.qss");
  if (base.open(QIODevice::ReadOnly)) sheet += QString::fromUtf8(base.readAll());
  for (const QString& name : QDir(":/qss").entryList({"*.qss"}, QDir::Files, QDir::Name)) {
    if (name == "style.qss") continue;
    QFile f(":/qss/" + name);
    if (f.open(QIODevice::ReadOnly)) sheet += "\n" + QString::fromUtf8(f.readAll());
  }
  qApp->setStyleSheet(sheet);
}

inline void Dispatch(const EventUI& e) {
  switch (static_cast<EventUIType>(e.type)) {
    case EventUIType::DownloadProgress:
      UIDowning::Instance().OnProgress(e.text1);
      break;
    case EventUIType::DownloadFinished:
      if (auto* a = UIDowning::Instance().Adapter()) a->RemoveItem(e.text1);
      break;
    case EventUIType::ScheduleDownloads:
      if (auto* a = UIDowning::Instance().Adapter(); a && AppContext::Instance().connected) a->ScheduleNext();
      break;
    case EventUIType::DownedAdded:
      UIDowned::Instance().AddDowned(e.text1);
      break;
    default:
      break;
  }
}

// The notify center on this (the UI) thread, delivering through Qt timers, and the dispatcher.
inline void StartNotifyCenter() {
  CreateNotifyCenter([](int delayMs) {
    QMetaObject::invokeMethod(
        qApp, [delayMs] { QTimer::singleShot(delayMs, qApp, [] { NotifyCenterDeliver(); }); }, Qt::QueuedConnection);
  });
  SubscribeEventUI(Dispatch);
}

// A host with both pages side by side, their controllers initialised on them.
inline QWidget* BuildHost(QWidget*& downing, QWidget*& downed) {
  auto* host = new QWidget;
  host->resize(900, 640);
  auto* layout = new QHBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  downing = new QWidget;
  downed = new QWidget;
  downing->setObjectName("page_downing");
  downed->setObjectName("page_downed");
  layout->addWidget(downing);
  layout->addWidget(downed);
  UIDowning::Instance().Init(downing);
  UIDowned::Instance().Init(downed);
  return host;
}

// Posts ScheduleDownloads every `ms`, as the main window's timer does every 3 s.
inline QTimer* StartScheduler(QObject* parent, int ms) {
  auto* timer = new QTimer(parent);
  QObject::connect(timer, &QTimer::timeout, [] { PostEventUI(EventUIType::ScheduleDownloads, 0, L""); });
  timer->start(ms);
  return timer;
}

}  // namespace pagetest
