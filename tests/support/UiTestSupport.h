// Fixtures for tests of the user interface: a real QApplication and event loop.
#pragma once
#include <chrono>
#include <functional>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>

namespace testsupport {

// Runs the Qt event loop until `done` returns true or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the Qt event loop for `duration`.
void SpinFor(std::chrono::milliseconds duration);

// How many pixels of `image` `match` takes.
inline int CountPixels(const QImage& image, const std::function<bool(QColor)>& match) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += match(image.pixelColor(x, y)) ? 1 : 0;
  return n;
}

// Calls `answer` with the first visible top-level T that appears (polled on the event loop, so
// it runs inside a modal dialog's own loop), then stops looking.
template <typename T>
void AnswerNext(std::function<void(T*)> answer) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) {
        poll->stop();
        poll->deleteLater();
        answer(t);
        return;
      }
    }
  });
  poll->start(10);
}

}  // namespace testsupport
