/*
 * Two hops are needed because a timer must start on a thread with an event loop; without an
 * application object, the request is dropped.
 */
#include "app/NotifyTimer.h"

#include <QCoreApplication>
#include <QTimer>

DeliveryScheduler QtDeliveryScheduler() {
  return [](int delayMs) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [delayMs] { QTimer::singleShot(delayMs, QCoreApplication::instance(), [] { NotifyCenterDeliver(); }); },
        Qt::QueuedConnection);
  };
}
