/*
 * Sets the dynamic properties that style sheet rules select on, and puts text into widgets as
 * literal characters. SetStyleClass and SetSkin share one helper that skips a value already set,
 * so repeated calls with the same value cost no restyling. Every function accepts a null widget.
 */
#include "UIAdapter/UiCommon.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStyle>
#include <QWidget>

namespace {

// Qt does not match property selectors again when a property changes, hence the unpolish and
// polish. An unset property reads as an empty string, so setting "" on a fresh widget changes
// nothing and returns false.
bool SetStyleProperty(QWidget* widget, const char* name, const QString& value) {
  if (!widget || widget->property(name).toString() == value) return false;
  widget->setProperty(name, value);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
  return true;
}

}  // namespace

void SetStyleClass(QWidget* widget, const QString& styleClass) {
  if (!SetStyleProperty(widget, "class", styleClass)) return;
  // What the sheet cannot say: cursor, focus and mouse transparency.
  if (qobject_cast<QAbstractButton*>(widget)) {
    widget->setCursor(Qt::PointingHandCursor);
    widget->setFocusPolicy(Qt::NoFocus);
  }
  if (styleClass.startsWith(QLatin1String("desc_"))) widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SetSkin(QWidget* widget, const QString& skin) { SetStyleProperty(widget, "skin", skin); }

QString StyleClass(const QWidget* widget) { return widget ? widget->property("class").toString() : QString(); }

void SetPlainText(QLabel* label, const QString& text) {
  if (!label) return;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
}

void SetPlainToolTip(QWidget* widget, const QString& text) {
  if (!widget) return;
  // A tooltip is rich text when Qt guesses so; an escaped paragraph is always literal.
  widget->setToolTip(text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()));
}

void SetColorText(QWidget* widget, const QString& color) {
  if (!widget) return;
  widget->setProperty("colorText", color);
  widget->setStyleSheet(QStringLiteral("color: %1;").arg(color));
}
