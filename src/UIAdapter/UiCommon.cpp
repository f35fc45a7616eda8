#include "UIAdapter/UiCommon.h"

#include <QLabel>
#include <QStyle>
#include <QWidget>

void SetStyleClass(QWidget* widget, const QString& styleClass) {
  if (!widget || widget->property("class").toString() == styleClass) return;
  widget->setProperty("class", styleClass);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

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
