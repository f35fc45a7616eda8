// Menu documents ("SMENU:menu_tray_100", ...): the items and metrics of a context menu per
// display scale, kept as small XML files under :/menus/.
#pragma once
#include <optional>
#include <vector>

#include <QString>

class QMenu;
class QWidget;

struct MenuDoc {
  struct Item {
    int id = 0;
    QString text;
  };
  QString root;  // "menu", "editmenu", "menuRoot", ...
  // In device pixels, as drawn at the document's scale.
  int itemHeight = 32;
  int textMargin = 8;
  int fontSize = 18;
  QString itemSkin;
  std::vector<Item> items;
};

// "SMENU:menu_tray_150" → ":/menus/menu_tray_150.xml". Empty when the name has no such form.
QString MenuResourcePath(const QString& name);
// Nothing when the resource is missing or not a well-formed document.
std::optional<MenuDoc> LoadMenuDoc(const QString& name);
// A menu of the document's items (each action's data is its id). The document's metrics are
// device pixels; `devicePixelRatio` turns them into the logical pixels Qt lays out in.
QMenu* BuildMenu(const MenuDoc& doc, qreal devicePixelRatio, QWidget* parent = nullptr);

// The context menu of every line and text edit of the program: cut, copy, paste, select all
// from the current edit-menu document. Installed once on the application.
void InstallEditMenu();
// Replaces the edit-menu document (the main window does so per display scale).
void SetEditMenuTemplate(const MenuDoc& doc);
const MenuDoc& EditMenuTemplate();
