// Small helpers every page uses: text between the core's wide strings and Qt, style classes.
#pragma once
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include <QString>
#include <QWidget>

#include "Utils/Log.h"

class QLabel;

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

// The "colorText" attribute of a text: kept as a property for controls that draw it themselves,
// and made the widget's own text colour for plain ones.
void SetColorText(QWidget* widget, const QString& color);

// A list or tree row built from its layout `Form` (a uic form class), with direct pointers to
// its children (looked up once, not at every fill).
template <class Form>
class FormRow : public QWidget {
 public:
  explicit FormRow(QWidget* parent) : QWidget(parent) {
    ui.setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
  }
  // While the mouse is on the row, its buttons take the time column's place.
  void ShowButtons(bool buttons) {
    ui.listitem_filetime->setVisible(!buttons);
    ui.listitem_btns->setVisible(buttons);
  }
  Form ui;
};

// Runs `fill`, an adapter's filling of one row. An exception is logged, as the adapter's own
// line, "<page> getview error <what>" (`unknown` for one that is no std::exception); the row
// stays as far as it got.
template <class Fill>
void GuardedGetView(const char* page, Fill&& fill, const char* unknown = "undif error",
                    std::source_location where = std::source_location::current()) {
  auto log = [&](const char* what) {
    // "void HomeListAdapter::getView(int, QWidget*)" names the function "HomeListAdapter::getView".
    std::string_view func = where.function_name();
    func = func.substr(0, func.find('('));
    const std::string name(func.substr(func.rfind(' ') + 1));
    LogPrint(4, where.file_name(), static_cast<int>(where.line()), name.c_str(), "%s getview error %s", page, what);
  };
  try {
    fill();
  } catch (const std::exception& e) {
    log(e.what());
  } catch (...) {
    log(unknown);
  }
}
