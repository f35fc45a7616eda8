/*
 * Draws looping busy signs by giving a label a new pixmap for each value of a QVariantAnimation
 * that runs from 0 to 1. StartSkinAnimation renders the SVG once and keeps it in a frame function,
 * which paints one picture per value. The animation is a named child of the label, so stopping,
 * restarting and querying find it there and no other state is kept. AnimateWhileShown ties
 * starting and stopping to the label's show and hide events.
 */
#include "UIAdapter/SkinAnimation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QVariantAnimation>

namespace {

constexpr int kSearchMoveMs = 1200;  // one round of the magnifier
constexpr int kLoadingMs = 900;      // one turn of the loading sign
constexpr const char* kAnimationName = "skin_animation";

QString SkinFile(SkinAnimation kind) {
  return kind == SkinAnimation::SearchMove ? QStringLiteral(":/skins/skin_icon_searching.svg")
                                           : QStringLiteral(":/skins/skin_loading.svg");
}

// The skin as a `side` square for a screen of `ratio`; null when it is not in the resources.
QPixmap Skin(SkinAnimation kind, int side, qreal ratio) {
  const QString file = SkinFile(kind);
  if (!QFile::exists(file)) return {};
  QSvgRenderer svg(file);
  if (!svg.isValid()) return {};
  // Sized in device pixels but painted in logical ones: a side of 24 at ratio 2 gives 48 by 48
  // pixels, and the painter still fills 0 to 24.
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  svg.render(&painter, QRectF(0, 0, side, side));
  return pixmap;
}

// The loading sign turned `turn` of a full turn, in steps of its twelve marks.
QPixmap LoadingFrame(const QPixmap& skin, QSize size, qreal turn) {
  const qreal ratio = skin.isNull() ? 1.0 : skin.devicePixelRatio();
  QPixmap frame(size * ratio);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  if (skin.isNull()) return frame;
  QPainter painter(&frame);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.translate(size.width() / 2.0, size.height() / 2.0);
  // Rounds down to a multiple of 30 degrees, so the sign jumps from mark to mark: a turn of 0.3
  // gives floor(3.6) = 3, thus 90 degrees.
  painter.rotate(std::floor(turn * 12) * 30);
  const QSizeF shown = skin.deviceIndependentSize();
  painter.drawPixmap(QPointF(-shown.width() / 2, -shown.height() / 2), skin);
  return frame;
}

// Owned by the label it watches and installed on that label alone, which is what makes the cast in
// eventFilter valid.
class WhileShown : public QObject {
 public:
  WhileShown(QLabel* icon, SkinAnimation kind) : QObject(icon), kind_(kind) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* icon = static_cast<QLabel*>(watched);
    if (event->type() == QEvent::Show) StartSkinAnimation(icon, kind_);
    if (event->type() == QEvent::Hide) StopSkinAnimation(icon);
    return QObject::eventFilter(watched, event);
  }

 private:
  SkinAnimation kind_;
};

QVariantAnimation* AnimationOf(const QLabel* icon) {
  return icon ? icon->findChild<QVariantAnimation*>(QLatin1String(kAnimationName), Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

QPixmap SearchMoveFrame(const QPixmap& icon, QSize size, qreal turn) {
  const qreal ratio = icon.isNull() ? 1.0 : icon.devicePixelRatio();
  QPixmap frame(size * ratio);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QPainter painter(&frame);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(size.width(), size.height());
  // On a 48 by 48 canvas the radius is 6: turn 0 puts the centre at (30, 24) and turn 0.25 at (24,
  // 30), clockwise because y grows downwards.
  const qreal radius = side / 8;
  const qreal angle = turn * 2 * std::numbers::pi;
  const QPointF centre(size.width() / 2.0 + radius * std::cos(angle), size.height() / 2.0 + radius * std::sin(angle));
  if (!icon.isNull()) {
    const QSizeF shown = icon.deviceIndependentSize();
    painter.drawPixmap(QPointF(centre.x() - shown.width() / 2, centre.y() - shown.height() / 2), icon);
    return frame;
  }
  // No skin in the resources: a plain magnifier.
  const qreal lens = side / 5;
  painter.setPen(QPen(QColor(0x01, 0xb1, 0x5f), side / 16, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(centre, lens, lens);
  // 0.72 of the radius on both axes is about 1.02 radii along the diagonal, so the handle begins
  // at the rim.
  const QPointF handle = centre + QPointF(lens * 0.72, lens * 0.72);
  painter.drawLine(handle, handle + QPointF(lens * 0.8, lens * 0.8));
  return frame;
}

void StartSkinAnimation(QLabel* icon, SkinAnimation kind) {
  if (!icon) return;
  QVariantAnimation* animation = AnimationOf(icon);
  if (!animation) {
    animation = new QVariantAnimation(icon);
    animation->setObjectName(QLatin1String(kAnimationName));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setLoopCount(-1);
  }
  // start() does nothing on a running animation, so without this a second call would not begin
  // again at the first frame.
  animation->stop();
  animation->setDuration(kind == SkinAnimation::SearchMove ? kSearchMoveMs : kLoadingMs);
  // Loaded on each start, so a changed screen scale gets a sharp skin.
  const QSize canvas = icon->minimumSize().expandedTo(QSize(48, 48));
  const bool orbit = kind == SkinAnimation::SearchMove;
  // The orbiting skin gets half the canvas width, which leaves room for its circle; the turning
  // one fills the shorter side.
  const QPixmap skin = Skin(kind, orbit ? canvas.width() / 2 : std::min(canvas.width(), canvas.height()),
                            icon->devicePixelRatioF());
  auto frame = [orbit, skin, canvas](qreal turn) {
    return orbit ? SearchMoveFrame(skin, canvas, turn) : LoadingFrame(skin, canvas, turn);
  };
  // Drops the frame function of the previous start; otherwise the old and the new one would both
  // set the pixmap on each value.
  QObject::disconnect(animation, &QVariantAnimation::valueChanged, nullptr, nullptr);
  QObject::connect(animation, &QVariantAnimation::valueChanged, icon,
                   [icon, frame](const QVariant& v) { icon->setPixmap(frame(v.toReal())); });
  icon->setPixmap(frame(0));
  animation->start();
}

void StopSkinAnimation(QLabel* icon) {
  if (QVariantAnimation* animation = AnimationOf(icon)) animation->stop();
  if (icon) icon->clear();
}

bool SkinAnimationRunning(const QLabel* icon) {
  const QVariantAnimation* animation = AnimationOf(icon);
  return animation && animation->state() == QAbstractAnimation::Running;
}

void AnimateWhileShown(QLabel* icon, SkinAnimation kind) {
  if (!icon) return;
  icon->installEventFilter(new WhileShown(icon, kind));
  // A label that is already visible gets no Show event for the filter to act on.
  if (icon->isVisible()) StartSkinAnimation(icon, kind);
}
