/*
 * Checks the menu templates, from their text form to the popups built from them. LoadMenuDoc turns
 * a template name into ids, texts and pixel metrics, or an empty result. BuildMenu makes a QMenu
 * of that, dividing the metrics by the device pixel ratio and keeping the ids as action data. The
 * tray icon and the line-edit menu are then driven through those ids, so an id must mean the same
 * in the template and in the code that handles it.
 */
#include "trayicon/MenuDoc.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QSystemTrayIcon>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "trayicon/ShellNotifyIcon.h"
#include "support/UiTestSupport.h"

TEST(MenuDoc, EveryScaleHasItsItemsAndMetrics) {
  struct Case {
    const char* name;
    const char* root;
    int height, margin, font;
    std::vector<std::pair<int, QString>> items;
  };
  // Id 4 is skipped, so an id is not a position. The comparison below is on ordered pairs, so
  // moving an item fails as well as renaming one.
  std::vector<std::pair<int, QString>> edit = {{1, "剪切"}, {2, "复制"}, {3, "粘贴"}, {5, "全选"}};
  std::vector<std::pair<int, QString>> tray = {{1, "显示"}, {6, "退出"}};
  // Height and margin grow with the scale (32, 48, 64 and 8, 12, 16) but the font does not: at 200
  // it is 36 for edit and 32 for tray. Font sizes therefore have to come from the template, not
  // from a factor.
  Case cases[] = {
      {"SMENU:menu_edit_100", "editmenu", 32, 8, 18, edit}, {"SMENU:menu_edit_150", "editmenu", 48, 12, 24, edit},
      {"SMENU:menu_edit_200", "editmenu", 64, 16, 36, edit}, {"SMENU:menu_tray_100", "menu", 32, 8, 18, tray},
      {"SMENU:menu_tray_150", "menu", 48, 12, 24, tray},     {"SMENU:menu_tray_200", "menu", 64, 16, 32, tray},
  };
  for (const Case& c : cases) {
    auto doc = LoadMenuDoc(c.name);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->root, c.root);
    EXPECT_EQ(doc->itemHeight, c.height) << c.name;
    EXPECT_EQ(doc->textMargin, c.margin) << c.name;
    EXPECT_EQ(doc->fontSize, c.font) << c.name;
    EXPECT_EQ(doc->itemSkin, "skin_edit_menu_bg");
    std::vector<std::pair<int, QString>> items;
    for (auto& i : doc->items) items.emplace_back(i.id, i.text);
    EXPECT_EQ(items, c.items) << c.name;
  }
  for (const char* bad : {"SMENU:menu_tray_175", "menu_tray_100", "SMENU:../qss/mainwnd", ""})
    EXPECT_FALSE(LoadMenuDoc(bad)) << bad;
}

TEST(MenuDoc, DevicePixelMetricsBecomeTheSameLogicalSize) {
  // 64 device pixels at 200 % and 32 at 100 % are the same item on screen.
  for (auto [name, dpr] : {std::pair{"SMENU:menu_tray_100", 1.0}, std::pair{"SMENU:menu_tray_200", 2.0}}) {
    std::unique_ptr<QMenu> menu(BuildMenu(*LoadMenuDoc(name), dpr));
    // The menu is not shown here, so style and layout are forced by hand before actionGeometry is
    // asked.
    menu->ensurePolished();
    menu->adjustSize();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[1]->data().toInt(), 6);
    EXPECT_EQ(menu->actionGeometry(menu->actions()[0]).height(), 32) << name;
  }
}

TEST(ShellNotifyIcon, MenuAttributeAndToggle) {
  QWidget host;
  std::vector<int> commands;
  SShellNotifyIcon icon(&host, [&](int id) { commands.push_back(id); });
  EXPECT_EQ(icon.objectName(), "notify");
  EXPECT_EQ(icon.menuKind(), SShellNotifyIcon::kNoMenu);
  icon.SetMenu("SMENU:menu_tray_150");
  EXPECT_EQ(icon.menuKind(), SShellNotifyIcon::kPlainMenu);
  EXPECT_EQ(icon.menuName(), "SMENU:menu_tray_150");
  icon.SetMenu("SMENU:no_such_menu");  // does not load: nothing changes
  EXPECT_EQ(icon.menuName(), "SMENU:menu_tray_150");
  ASSERT_NE(icon.menu(), nullptr);
  // Index 1 of the tray menu carries id 6. The wait lets the command arrive later than trigger()
  // returns.
  icon.menu()->actions()[1]->trigger();  // "退出"
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !commands.empty(); }));
  EXPECT_EQ(commands, std::vector<int>{6});
  // A name that loads but is no tray menu drops the menu, unlike one that fails to load, yet
  // menuName() keeps the last tray name.
  icon.SetMenu("SMENU:menu_edit_100");  // not a tray menu: none left
  EXPECT_EQ(icon.menuKind(), SShellNotifyIcon::kNoMenu);
  EXPECT_EQ(icon.menuName(), "SMENU:menu_tray_150");
  EXPECT_EQ(icon.menu(), nullptr);

  icon.SetIcons("ICON_LOGO:192;missing-icon");
  icon.Create();
  EXPECT_FALSE(icon.trayIcon()->icon().isNull());
  host.show();
  icon.ToggleHost();
  EXPECT_FALSE(host.isVisible());
  icon.ToggleHost();
  EXPECT_TRUE(host.isVisible());
  icon.Remove();
  icon.Remove();
  EXPECT_FALSE(icon.isShown());
}

TEST(EditMenu, LineEditsGetTheProgramsMenu) {
  InstallEditMenu();
  SetEditMenuTemplate(*LoadMenuDoc("SMENU:menu_edit_100"));
  QLineEdit edit("文件名.txt");
  edit.show();
  QStringList shown;
  // Set before the event is sent: the popup runs its own event loop inside sendEvent, and this
  // timer fires in there.
  QTimer::singleShot(100, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* a : menu->actions()) shown << a->text() + (a->isEnabled() ? "" : "-");
      for (QAction* a : menu->actions())
        if (a->data().toInt() == 5) menu->setActiveAction(a);
      // Return triggers the active item and closes the popup, which lets sendEvent come back.
      QTest::keyClick(menu, Qt::Key_Return);
    }
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), edit.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&edit, &event);
  // Nothing is selected when the menu opens, so cut and copy are disabled, marked by the trailing
  // "-".
  EXPECT_EQ(shown, (QStringList{"剪切-", "复制-", "粘贴", "全选"}));
  EXPECT_EQ(edit.selectedText(), "文件名.txt");
}
