// The program's icon in the notification area: the main window's invisible child "notify".
// Left click toggles the window; right click shows the tray menu, whose commands go to the
// host's command handler. UI thread only.
#pragma once
#include <functional>
#include <memory>

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QMenu;
class QSystemTrayIcon;
class QWidget;

// The program icon (":/icons/logo.svg"); a drawn stand-in when the resource is missing, so an
// icon is always shown.
QIcon ProgramIcon();

class SShellNotifyIcon : public QObject {
  Q_OBJECT
 public:
  // Menu kinds of the "menu" attribute.
  enum MenuKind { kPlainMenu = 0, kExtendedMenu = 1, kNoMenu = 2 };

  // `host` is the main window; `onCommand` receives the tray menu's item ids.
  SShellNotifyIcon(QWidget* host, std::function<void(int)> onCommand);
  ~SShellNotifyIcon() override;

  // Attribute "ico": icon names separated by ';' ("ICON_LOGO:192"); names that do not load are
  // skipped.
  void SetIcons(const QString& names);
  // Attribute "tip".
  void SetTip(const QString& tip);
  // Attribute "menu": a menu resource ("SMENU:menu_tray_150"). A resource that does not load
  // changes nothing; a document of another kind leaves no menu.
  void SetMenu(const QString& name);
  // Puts the icon into the tray.
  void Create();
  // Takes the icon out of the tray; a second call does nothing.
  void Remove();

  // Left click: hide the host when it is visible, else show it and bring it to the front.
  void ToggleHost();

  QString menuName() const { return menuName_; }
  int menuKind() const { return menuKind_; }
  QMenu* menu() const { return menu_.get(); }
  bool isShown() const;
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }

 private:
  void RebuildMenu();

  QPointer<QWidget> host_;
  std::function<void(int)> onCommand_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  QList<QIcon> icons_;
  QString tip_;
  QString menuName_;
  int menuKind_ = kNoMenu;
  int currentIcon_ = 0;
  bool created_ = false;
};
