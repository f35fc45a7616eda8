// Small helpers every page uses: text between the core's wide strings and Qt, style classes.
#pragma once
#include <string>

#include <QString>

class QLabel;
class QWidget;

inline QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }
inline std::wstring FromQ(const QString& text) { return text.toStdWString(); }

// The style class of a control (the sheet matches it as [class="..."]); re-polishes so a
// change shows at once.
void SetStyleClass(QWidget* widget, const QString& styleClass);
QString StyleClass(const QWidget* widget);

// Shows text that may come from a peer or a file: never interpreted as markup.
void SetPlainText(QLabel* label, const QString& text);
// A tooltip that shows `text` literally (Qt would take markup in a tooltip as rich text).
void SetPlainToolTip(QWidget* widget, const QString& text);
