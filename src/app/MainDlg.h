// The program's only top-level window: caption with the six menu buttons, the six pages, the
// tray icon; its dispatcher turns every EventUI into a page call or a background task, and its
// one-second timer drives all periodic work. UI thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "DAL/Pages.h"
#include "Utils/EventUI.h"
#include "app/PageCalls.h"

namespace Ui {
class MainWnd;
}
class SShellNotifyIcon;

// A stored size value read as a decimal integer from its start (leading blanks and a sign
// allowed, anything after the digits ignored); nothing without a leading number or outside 32 bits.
std::optional<int32_t> ParseStoredInt(const std::wstring& text);
// The restored size at start-up: min(screen width, 720) by 80 % of the screen height, replaced by
// the stored values that parse, floored at 640 by 680.
QSize InitialWindowSize(int screenWidth, int screenHeight, const std::wstring& storedWidth,
                        const std::wstring& storedHeight);
// 100, 150 or 200.
int NormaliseScale(int percent);

class CMainDlg : public QWidget, public IMainPage {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 640;
  static constexpr int kMinHeight = 680;
  static constexpr int kTickCycle = 1800;

  // Subscribes the dispatcher to the notify center. Without a system tray the window keeps a
  // taskbar entry and closing it minimises, so it can always be reached.
  explicit CMainDlg(bool trayAvailable, PageCalls calls = DefaultPageCalls(),
                    PageInits inits = DefaultPageInits());
  CMainDlg();
  // Removes the tray icon and unsubscribes the dispatcher.
  ~CMainDlg() override;

  // Menus for the scale, screen size, restored size, the pages' controllers, the timer.
  void OnInitDialog();
  // Centres the window on its screen's work area.
  void CenterOnScreen();
  // 1: restore, show and bring to the front; 6: end the program. Other ids: nothing.
  Q_INVOKABLE void OnCommand(int id);
  // One tick of the one-second timer.
  void OnTimer();
  // The dispatcher.
  void OnEventUI(const EventUI& ev);
  // Menus for a display scale (percent). On a screen change, a scale equal to the current one
  // changes nothing.
  void OnScaleChanged(int percent, bool screenChange);

  // IMainPage
  void ShowUser() override;
  void OpenUrl(const std::wstring& url) override;

  SShellNotifyIcon* FindTrayIcon() const;
  bool trayAvailable() const { return trayAvailable_; }
  QSize winSize() const { return {winWidth_, winHeight_}; }
  QSize pendingSize() const { return {pendingWidth_, pendingHeight_}; }
  int64_t tick() const { return tick_; }
  int scale() const { return scale_; }
  void SetTickForTesting(int64_t tick) { tick_ = tick; }
  PageCalls& pageCalls() { return calls_; }

 signals:
  // Command 6: the program is to end (the entry function ends the event loop with 1).
  void destroyRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void OnSize(QSize size);
  // Queues the pending restored size for the database, if any.
  void SavePendingSize();
  // Close button, window-manager close, Alt+F4.
  void HideOrMinimise();
  Qt::Edges EdgesAt(QPoint pos) const;

  std::unique_ptr<Ui::MainWnd> ui_;
  PageCalls calls_;
  PageInits inits_;
  bool trayAvailable_;
  QPointer<SShellNotifyIcon> tray_;
  QTimer timer_;
  int32_t winWidth_ = 0;
  int32_t winHeight_ = 0;
  int32_t pendingWidth_ = 0;
  int32_t pendingHeight_ = 0;
  int64_t tick_ = 0;
  int scale_ = 0;
  bool screenHooked_ = false;
};
