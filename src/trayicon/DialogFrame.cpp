/*
 * Lets a frameless window be moved by chosen widgets and resized by a grip, both through event
 * filters instead of subclassing. Each filter object is a child of the window it serves and is
 * destroyed with it. A left press asks the platform to move the window; where that is refused,
 * later mouse moves shift it until the button is released.
 */
#include "trayicon/DialogFrame.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSizeGrip>
#include <QWidget>
#include <QWindow>

namespace {

class CaptionDrag : public QObject {
 public:
  explicit CaptionDrag(QWidget* window) : QObject(window), window_(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) break;
        QWindow* handle = window_->windowHandle();
        // Without a window manager that moves windows (or offscreen) the dialog follows the mouse.
        following_ = !handle || !handle->startSystemMove();
        // The pointer's offset from the window's corner stays fixed while following: a press at
        // (110, 220) on a window at (100, 200) gives (10, 20), so a pointer at (150, 260) puts the
        // window at (140, 240).
        grab_ = mouse->globalPosition().toPoint() - window_->pos();
        return true;
      }
      case QEvent::MouseMove:
        if (!following_) break;
        window_->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - grab_);
        return true;
      case QEvent::MouseButtonRelease:
        if (!following_ || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) break;
        following_ = false;
        return true;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* window_;
  bool following_ = false;
  QPoint grab_;
};

class CornerKeeper : public QObject {
 public:
  CornerKeeper(QWidget* window, QSizeGrip* grip) : QObject(window), grip_(grip) { Place(window); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) Place(static_cast<QWidget*>(watched));
    return QObject::eventFilter(watched, event);
  }

 private:
  void Place(QWidget* window) {
    // The grip can be deleted before the window; the QPointer then reads null.
    if (!grip_) return;
    const QSize size = grip_->sizeHint();
    grip_->setGeometry(window->width() - size.width(), window->height() - size.height(), size.width(), size.height());
    // Siblings created after the grip would otherwise lie on top of it.
    grip_->raise();
  }
  QPointer<QSizeGrip> grip_;
};

}  // namespace

void MakeCaptionDrag(QWidget* window, std::initializer_list<QWidget*> handles) {
  auto* drag = new CaptionDrag(window);
  for (QWidget* handle : handles)
    if (handle) handle->installEventFilter(drag);
}

QSizeGrip* AddCornerGrip(QWidget* window) {
  auto* grip = new QSizeGrip(window);
  grip->setObjectName(QStringLiteral("size_grip"));
  window->installEventFilter(new CornerKeeper(window, grip));
  return grip;
}
