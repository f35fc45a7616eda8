/*
 * Keeps a system tray icon, its tip and its context menu in step with values set from outside.
 * Icons and tip are stored at once but reach the tray only after Create has set created_; Create
 * then applies what was stored. The menu takes another path: SetMenu judges the document's root
 * and RebuildMenu gives the result to the tray whether or not the icon is up. A trigger click
 * toggles the host window, while a chosen menu action passes through the event loop to the command
 * callback.
 */
#include "trayicon/ShellNotifyIcon.h"

#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include "trayicon/MenuDoc.h"

QIcon ProgramIcon() {
  static const QString kPath = QStringLiteral(":/icons/logo.svg");
  if (QFile::exists(kPath)) return QIcon(kPath);
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x01, 0xb1, 0x5f));
  p.setPen(Qt::NoPen);
  p.drawEllipse(4, 4, 56, 56);
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygon({QPoint(20, 24), QPoint(44, 24), QPoint(32, 44)}));
  return QIcon(pm);
}

namespace {

// "ICON_LOGO:192" and the like name the program icon (the number is a size the SVG covers).
QIcon LoadNamedIcon(const QString& name) {
  if (name.startsWith(QLatin1String("ICON_LOGO"))) return ProgramIcon();
  if (name.startsWith(QLatin1String(":/")) && QFile::exists(name)) return QIcon(name);
  return {};
}

}  // namespace

SShellNotifyIcon::SShellNotifyIcon(QWidget* host, std::function<void(int)> onCommand)
    : QObject(host), host_(host), onCommand_(std::move(onCommand)), tray_(std::make_unique<QSystemTrayIcon>()) {
  setObjectName(QStringLiteral("notify"));
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) ToggleHost();
  });
}

SShellNotifyIcon::~SShellNotifyIcon() { Remove(); }

void SShellNotifyIcon::SetIcons(const QString& names) {
  icons_.clear();
  for (const QString& name : names.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    QIcon icon = LoadNamedIcon(name.trimmed());
    if (!icon.isNull()) icons_.push_back(icon);
  }
  // currentIcon_ may lie past the end of a shorter list, so value() falls back to the first icon;
  // an empty list gives the program icon.
  if (created_) tray_->setIcon(icons_.isEmpty() ? ProgramIcon() : icons_.value(currentIcon_, icons_.front()));
}

void SShellNotifyIcon::SetTip(const QString& tip) {
  tip_ = tip;
  // The tip is the program's own text; escaped all the same, as tray hosts may render markup.
  if (created_) tray_->setToolTip(tip_.toHtmlEscaped());
}

// menuName_ changes only for an accepted root, so after a rejected document it still holds the
// earlier name while menuKind_ is kNoMenu.
void SShellNotifyIcon::SetMenu(const QString& name) {
  std::optional<MenuDoc> doc = LoadMenuDoc(name);
  if (!doc) return;
  if (doc->root == QLatin1String("menu")) {
    menuKind_ = kPlainMenu;
  } else if (doc->root == QLatin1String("menuRoot") || doc->root == QLatin1String("menuItem")) {
    menuKind_ = kExtendedMenu;
  } else {
    menuKind_ = kNoMenu;
    RebuildMenu();
    return;
  }
  menuName_ = name;
  RebuildMenu();
}

void SShellNotifyIcon::RebuildMenu() {
  std::optional<MenuDoc> doc = menuKind_ == kNoMenu ? std::nullopt : LoadMenuDoc(menuName_);
  // Detach first: the next line destroys the menu the tray still points to.
  tray_->setContextMenu(nullptr);
  menu_.reset();
  if (!doc) return;
  menu_.reset(BuildMenu(*doc, host_ ? host_->devicePixelRatioF() : 1.0));
  for (QAction* action : menu_->actions()) {
    // The id is copied out now, so the queued call does not depend on the action, which a rebuild
    // may have deleted by then.
    int id = action->data().toInt();
    // Queued: "退出" destroys the host, which must not happen inside the menu's own handler.
    connect(action, &QAction::triggered, this, [this, id] {
      QMetaObject::invokeMethod(this, [this, id] { if (onCommand_) onCommand_(id); }, Qt::QueuedConnection);
    });
  }
  tray_->setContextMenu(menu_.get());
}

void SShellNotifyIcon::Create() {
  if (icons_.isEmpty() || currentIcon_ >= icons_.size()) currentIcon_ = 0;
  tray_->setIcon(icons_.isEmpty() ? ProgramIcon() : icons_[currentIcon_]);
  if (!tip_.isEmpty()) tray_->setToolTip(tip_.toHtmlEscaped());
  tray_->show();
  created_ = true;
}

void SShellNotifyIcon::Remove() {
  if (!created_) return;
  created_ = false;
  tray_->hide();
}

bool SShellNotifyIcon::isShown() const { return created_ && tray_->isVisible(); }

void SShellNotifyIcon::ToggleHost() {
  if (!host_) return;
  // Qt counts a minimized window as visible, so both tests are needed; otherwise a click would
  // hide it instead of restoring it.
  if (host_->isVisible() && !host_->isMinimized()) {
    host_->hide();
    return;
  }
  // Clearing just the minimized bit lets a maximized window come back maximized.
  if (host_->isMinimized()) host_->setWindowState(host_->windowState() & ~Qt::WindowMinimized);
  host_->show();
  host_->raise();
  host_->activateWindow();
}
