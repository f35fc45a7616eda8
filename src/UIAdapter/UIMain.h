// The caption's six menu buttons and the version text: every page change goes through
// SwitchPage, which keeps the downloading page until the link server is connected. UI thread only.
#pragma once
#include <array>

#include <QObject>
#include <QPointer>
#include <QString>

class QAbstractButton;
class QStackedWidget;
class QWidget;

class UIMain : public QObject {
  Q_OBJECT
 public:

  static UIMain& Instance();

  // `root` is the main window; its "menutabctrl" and six "menuitem_*" buttons are found by
  // name (missing ones are skipped).
  void Init(QWidget* root);
  // Selects the page of a menu item ("menuitem_home" ... "menuitem_user"); any other name is
  // the search page. Before connecting, always the downloading page.
  void SwitchPage(const QString& name);
  void ShowAddNew();
  void ShowUser();
  // Repaints the whole window.
  void Refresh();

  int current() const { return current_; }
  // Tab index of a menu-item name (0 for unknown names).
  static int PageIndex(const QString& name);

 private:
  UIMain() = default;

  QPointer<QWidget> root_;
  QPointer<QStackedWidget> tab_;
  // In the order home, addnew, downing, downed, setting, user (= tab index).
  std::array<QPointer<QAbstractButton>, 6> items_;
  int current_ = -1;
};
