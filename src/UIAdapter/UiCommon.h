// Small helpers every page uses: text between the core's wide strings and Qt, style classes.
#pragma once
#include <string>

#include <QString>

class QLabel;
class QWidget;

inline QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }
inline std::wstring FromQ(const QString& text) { return text.toStdWString(); }

// The style class of a control (the sheet matches it as [class="..."]); re-polishes so a
// change shows at once. A button of any class gets the hand cursor and no keyboard focus, a
// "desc_*" text lets the mouse through to what lies beneath.
void SetStyleClass(QWidget* widget, const QString& styleClass);
QString StyleClass(const QWidget* widget);
// The skin of a control, a picture :/skins/<name>.svg (the sheet matches it as [skin="..."]
// and picks the state's picture); re-polishes like SetStyleClass.
void SetSkin(QWidget* widget, const QString& skin);

// Shows text that may come from a peer or a file: never interpreted as markup.
void SetPlainText(QLabel* label, const QString& text);
// A tooltip that shows `text` literally (Qt would take markup in a tooltip as rich text).
void SetPlainToolTip(QWidget* widget, const QString& text);
