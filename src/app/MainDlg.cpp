/*
 * Builds the frameless main window, restores its stored size and connects periodic work to the
 * pages. OnTimer posts events rather than doing most of the work itself; they come back through
 * the subscription made in the constructor to OnEventUI, which looks up a row in a table and runs
 * it. A row either starts a task or goes through calls_, so the window knows no page controller
 * except UIMain. The constructor only sets up the shell: OnInitDialog must follow, because until
 * then no page is initialised, the timer stands still and size changes are not recorded. A size
 * change is held in the pending fields until the next tick or command 6 queues it for storage.
 */
#include "app/MainDlg.h"

#include <array>
#include <climits>
#include <cmath>
#include <cwctype>

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

#include "DAL/DBHelper.h"
#include "DAL/LinkServerWork.h"
#include "DAL/ToviWork.h"
#include "UIAdapter/UIMain.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"
#include "trayicon/MenuDoc.h"
#include "trayicon/ShellNotifyIcon.h"
#include "ui_mainwnd.h"

namespace {

// With a 720 pixel wide window, x from 0 to 8 is the left resize edge and x from 711 to 719 the
// right one.
constexpr int kMargin = 9;       // the shadow around the body; also where the window is resized
constexpr int kCaptionHeight = 70;

using Row = void (*)(CMainDlg&, const EventUI&);

// One row per event code; an empty row does nothing (11, 13 and unknown codes).
const std::array<Row, 23>& Rows() {
  // Built once, on the first call. The value-initialised array starts with null pointers, which is
  // how OnEventUI recognises a code without a row. The lambdas capture nothing, so they convert to
  // plain function pointers and get the window as an argument.
  static const std::array<Row, 23> rows = [] {
    std::array<Row, 23> r{};
    auto at = [&r](EventUIType type) -> Row& { return r[static_cast<size_t>(type)]; };
    at(EventUIType::ConnectServer) = [](CMainDlg&, const EventUI&) { ConnectServerTask(); };
    at(EventUIType::SearchShare) = [](CMainDlg&, const EventUI& e) { SearchShareTask(e.text1); };
    at(EventUIType::OpenSearchResult) = [](CMainDlg& w, const EventUI& e) {
      // The test matters here and in the rows below: calling an empty std::function throws
      // std::bad_function_call.
      if (w.pageCalls().openSearchResult) w.pageCalls().openSearchResult(e.text1);
      UIMain::Instance().ShowAddNew();
    };
    at(EventUIType::AddToviEntry) = [](CMainDlg& w, const EventUI& e) {
      if (w.pageCalls().addToviEntry) w.pageCalls().addToviEntry(e.value, e.text1, e.text2);
      UIMain::Instance().ShowAddNew();
    };
    at(EventUIType::ParseShareLink) = [](CMainDlg&, const EventUI& e) { ParseShareLinkTask(e.text1, e.value == 1); };
    at(EventUIType::AddToviOffline) = [](CMainDlg&, const EventUI& e) {
      IUserPage* user = GetUserPage();
      // User id 0 is passed on while no user page is registered.
      AddToviOfflineTask(user ? user->CurrentUserId() : 0, e.text1);
    };
    at(EventUIType::ListToviFolder) = [](CMainDlg&, const EventUI& e) { ListToviFolderTask(e.value, e.text1, e.text2); };
    at(EventUIType::DownloadProgress) = [](CMainDlg& w, const EventUI& e) {
      if (w.pageCalls().downloadProgress) w.pageCalls().downloadProgress(e.text1);
    };
    at(EventUIType::DownloadFinished) = [](CMainDlg& w, const EventUI& e) {
      if (w.pageCalls().downloadFinished) w.pageCalls().downloadFinished(e.text1);
    };
    at(EventUIType::ScheduleDownloads) = [](CMainDlg& w, const EventUI&) {
      // The timer posts this event whether or not there is a connection, so this test is what
      // holds downloads back until connected is set.
      if (AppContext::Instance().connected && w.pageCalls().scheduleNext) w.pageCalls().scheduleNext();
    };
    at(EventUIType::TrafficLimitNotice) = [](CMainDlg&, const EventUI&) { OpenRemoteLinkTask(); };
    at(EventUIType::DownedAdded) = [](CMainDlg& w, const EventUI& e) {
      if (w.pageCalls().downedAdded) w.pageCalls().downedAdded(e.text1);
    };
    at(EventUIType::CheckToviLogin) = [](CMainDlg& w, const EventUI&) {
      if (w.pageCalls().checkToviLogin) w.pageCalls().checkToviLogin();
    };
    at(EventUIType::RefreshToviAccounts) = [](CMainDlg&, const EventUI&) { RefreshToviAccountsTask(); };
    at(EventUIType::OpenToviLogin) = [](CMainDlg& w, const EventUI&) {
      if (w.pageCalls().openToviLogin) w.pageCalls().openToviLogin();
    };
    at(EventUIType::LoadToviUser) = [](CMainDlg&, const EventUI& e) { LoadToviUserTask(e.value, e.text1); };
    at(EventUIType::LoadToviList) = [](CMainDlg&, const EventUI& e) { LoadToviListTask(e.value, e.text1); };
    at(EventUIType::TrashToviFile) = [](CMainDlg&, const EventUI& e) { TrashToviFileTask(e.value, e.text1); };
    at(EventUIType::DeleteToviOffline) = [](CMainDlg&, const EventUI& e) { DeleteToviOfflineTask(e.value, e.text1); };
    at(EventUIType::ServerInfo) = [](CMainDlg& w, const EventUI& e) {
      // The key "online" is handled here and never reaches the serverInfo call; other keys go
      // there together with their value.
      if (e.text1 == L"online") UIMain::Instance().ShowUser();
      else if (w.pageCalls().serverInfo) w.pageCalls().serverInfo(e.text1, e.text2);
    };
    return r;
  }();
  return rows;
}

}  // namespace

// Works like a lenient prefix parse: " -12px" gives -12, while "px12", "-" and an empty string
// give nothing.
std::optional<int32_t> ParseStoredInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i >= text.size() || text[i] < L'0' || text[i] > L'9') return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Stopping here keeps the 64-bit value from overflowing on a long run of digits. 2147483648 is
    // still let through, because with a minus sign it is the valid INT32_MIN; without one the
    // range check below rejects it.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Each dimension falls back by itself. A 1280 by 1024 screen with nothing stored gives 720 by 819;
// a stored width of "500" is accepted and then raised to 640, while the height stays 819.
QSize InitialWindowSize(int screenWidth, int screenHeight, const std::wstring& storedWidth,
                        const std::wstring& storedHeight) {
  int width = std::min(screenWidth, 720);
  int height = static_cast<int>(screenHeight * 0.8);
  if (auto w = ParseStoredInt(storedWidth)) width = *w;
  if (auto h = ParseStoredInt(storedHeight)) height = *h;
  return {std::max(width, CMainDlg::kMinWidth), std::max(height, CMainDlg::kMinHeight)};
}

// Rounds down to a scale that has menus: 125 gives 100, 175 gives 150, and 200 or more gives 200.
int NormaliseScale(int percent) { return percent < 150 ? 100 : percent < 200 ? 150 : 200; }

CMainDlg::CMainDlg() : CMainDlg(QSystemTrayIcon::isSystemTrayAvailable()) {}

CMainDlg::CMainDlg(bool trayAvailable, PageCalls calls, PageInits inits)
    : ui_(std::make_unique<Ui::MainWnd>()),
      calls_(std::move(calls)),
      inits_(std::move(inits)),
      trayAvailable_(trayAvailable) {
  ui_->setupUi(this);
  Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
  // A tool window has no taskbar entry: the tray icon stands in for it.
  if (trayAvailable_) flags |= Qt::Tool;
  setWindowFlags(flags);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_StyledBackground);
  // Without tracking, move events arrive only while a button is held, and mouseMoveEvent could not
  // show the resize cursors on hover.
  setMouseTracking(true);
  setWindowIcon(ProgramIcon());

  // Stand-ins while the button skins are missing, so the buttons can still be found.
  if (!QFile::exists(QStringLiteral(":/skins/skin_btn_minsize.svg"))) ui_->btn_min->setText(QStringLiteral("－"));
  if (!QFile::exists(QStringLiteral(":/skins/skin_btn_close.svg"))) ui_->btn_close->setText(QStringLiteral("×"));
  connect(ui_->btn_close, &QPushButton::clicked, this, [this] { HideOrMinimise(); });
  connect(ui_->btn_min, &QPushButton::clicked, this, [this] { showMinimized(); });

  // The window is the parent, so Qt deletes the icon with it, and FindTrayIcon can find it among
  // the children. Menu choices arrive in OnCommand.
  auto* tray = new SShellNotifyIcon(this, [this](int id) { OnCommand(id); });
  tray->SetIcons(QStringLiteral("ICON_LOGO:192"));
  tray->SetMenu(QStringLiteral("SMENU:menu_tray_100"));
  tray->Create();
  tray_ = tray;

  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });

  SetMainPage(this);
  SubscribeEventUI([this](const EventUI& ev) { OnEventUI(ev); });
}

CMainDlg::~CMainDlg() {
  // An exception leaving a destructor would end the process, and the unsubscribing below has to
  // happen in any case: the subscribed lambda holds this.
  try {
    if (SShellNotifyIcon* tray = FindTrayIcon()) tray->Remove();
  } catch (...) {
  }
  UnsubscribeEventUI();
  // Cleared only while it still points here, so the registration of another window is left alone.
  if (GetMainPage() == this) SetMainPage(nullptr);
}

SShellNotifyIcon* CMainDlg::FindTrayIcon() const {
  auto* tray = findChild<SShellNotifyIcon*>(QStringLiteral("notify"));
  if (!tray) VLOG("FindChildByName2 Failed, no window of class [%s] with name of [%s] was found within [%d] levels",
                  "shellnotifyicon", "notify", -1);
  return tray;
}

// A menu document that fails to load leaves the previous edit menu template in place. scale_
// starts at 0, which no normalised scale equals, so the first call always loads the menus.
void CMainDlg::OnScaleChanged(int percent, bool screenChange) {
  int s = NormaliseScale(percent);
  if (screenChange && s == scale_) return;
  scale_ = s;
  if (auto edit = LoadMenuDoc(QStringLiteral("SMENU:menu_edit_%1").arg(s))) SetEditMenuTemplate(*edit);
  if (SShellNotifyIcon* tray = FindTrayIcon()) tray->SetMenu(QStringLiteral("SMENU:menu_tray_%1").arg(s));
}

// Reads the stored size from the database, so the database has to be open before this is called.
void CMainDlg::OnInitDialog() {
  OnScaleChanged(static_cast<int>(std::lround(devicePixelRatioF() * 100)), false);

  QScreen* scr = screen();
  QSize screenSize = scr ? scr->geometry().size() : QSize(1280, 1024);
  AppContext& ctx = AppContext::Instance();
  ctx.screen_width = screenSize.width();
  ctx.screen_height = screenSize.height();

  DBHelper& db = DBHelper::Instance();
  QSize size = InitialWindowSize(screenSize.width(), screenSize.height(), db.GetConfigData("WinWidth"),
                                 db.GetConfigData("WinHeight"));
  // Set before setGeometry, so that OnSize sees an unchanged size in the resulting resize event
  // and does not queue the restored size for saving again.
  winWidth_ = size.width();
  winHeight_ = size.height();
  setGeometry(0, 0, winWidth_, winHeight_);

  UIMain::Instance().Init(this);
  auto initPage = [this](const std::function<void(QWidget*)>& init, QWidget* page) {
    if (init) init(page);
  };
  initPage(inits_.home, ui_->page_home);
  initPage(inits_.downing, ui_->page_downing);
  initPage(inits_.downed, ui_->page_downed);
  initPage(inits_.setting, ui_->page_setting);
  initPage(inits_.addnew, ui_->page_addnew);
  initPage(inits_.user, ui_->page_user);

  // Started last, so the first tick finds the pages already initialised.
  timer_.start(1000);
}

void CMainDlg::CenterOnScreen() {
  QScreen* scr = screen();
  if (!scr) return;
  QRect area = scr->availableGeometry();
  // The area's own origin is added because a panel or a second screen can shift it. A 720 by 819
  // window in a 1920 by 1040 area at 0,0 goes to 600,110.
  move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

void CMainDlg::OnCommand(int id) {
  if (id == 1) {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
    if (QWindow* w = windowHandle()) w->requestActivate();
  } else if (id == 6) {
    hide();
    // Stopped before the signal, so no further tick posts work while the program is ending.
    timer_.stop();
    // The timer that would have saved a size changed within the last second is gone.
    SavePendingSize();
    emit destroyRequested();
  }
}

void CMainDlg::OnTimer() {
  // Qt does not support exceptions passing through its event loop, so a failed tick ends here and
  // the next one runs as usual.
  try {
    // Comes before the early return below, so the tick that resets the counter saves too. However
    // many resize events a drag produces, at most one size is queued per tick.
    SavePendingSize();
    // The counter runs from 1 to 1800 and the next tick sets it to 0 without posting anything, so
    // a full cycle takes 1801 ticks.
    if (++tick_ > kTickCycle) {
      tick_ = 0;
      return;
    }
    // The differing remainders spread the work out: downloads are scheduled at ticks 2, 5, 8, the
    // login is checked at 3, 7, 11, the page is refreshed at 8, 18, 28, and the server is
    // contacted at 1, 121, 241. The account refresh runs once a cycle, at 180.
    if (tick_ % 3 == 2) PostEventUI(EventUIType::ScheduleDownloads, 0, L"");
    if (tick_ % 4 == 3) PostEventUI(EventUIType::CheckToviLogin, 0, L"");
    if (tick_ % 10 == 8) UIMain::Instance().Refresh();
    if (tick_ % 120 == 1) PostEventUI(EventUIType::ConnectServer, 0, L"");
    if (tick_ == 180) PostEventUI(EventUIType::RefreshToviAccounts, 0, L"");
  } catch (const std::exception& e) {
    VLOG("tick failed: %s", e.what());
  } catch (...) {
  }
}

void CMainDlg::SavePendingSize() {
  // A width of 0 means nothing is pending; OnSize never stores one below kMinWidth.
  if (pendingWidth_ <= 0) return;
  SaveWindowSizeTask(pendingWidth_, pendingHeight_);
  pendingWidth_ = 0;
  pendingHeight_ = 0;
}

void CMainDlg::OnEventUI(const EventUI& ev) {
  // The range is checked before indexing, since the code is a plain number that may lie outside
  // the table.
  if (ev.type <= 0 || static_cast<size_t>(ev.type) >= Rows().size()) return;
  if (Row row = Rows()[static_cast<size_t>(ev.type)]) row(*this, ev);
}

void CMainDlg::ShowUser() { UIMain::Instance().ShowUser(); }

void CMainDlg::OpenUrl(const std::wstring& url) {
  // Strict parsing rejects malformed text instead of repairing it. Only http and https addresses
  // with a host go to the desktop; a file or mailto address is silently dropped.
  QUrl parsed(ToQ(url), QUrl::StrictMode);
  QString scheme = parsed.scheme().toLower();
  if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return;
  QDesktopServices::openUrl(parsed);
}

void CMainDlg::HideOrMinimise() {
  if (trayAvailable_) hide();
  else showMinimized();
}

void CMainDlg::closeEvent(QCloseEvent* event) {
  // Ignoring the event stops Qt from closing the window; the program ends through command 6
  // instead.
  event->ignore();
  HideOrMinimise();
}

void CMainDlg::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size());
}

void CMainDlg::OnSize(QSize size) {
  if (size.width() < kMinWidth || size.height() < kMinHeight) return;
  // A maximised or full-screen size is not recorded, so the next start restores the last normal
  // size.
  if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  // winWidth_ is 0 until OnInitDialog has run, which keeps earlier layout sizes out of the
  // database. Comparing with the last seen size, not the stored one, means that dragging back to
  // the old size before a tick still replaces the pending value.
  if (winWidth_ > 0 && size != QSize(winWidth_, winHeight_)) {
    winWidth_ = pendingWidth_ = size.width();
    winHeight_ = pendingHeight_ = size.height();
  }
}

void CMainDlg::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous event comes from the window system; only a show requested by the program lifts
  // the minimised state.
  if (!event->spontaneous() && isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  // The native window handle does not exist in the constructor, so the hook waits for a show. The
  // flag prevents a second connection on later shows.
  if (!screenHooked_ && windowHandle()) {
    screenHooked_ = true;
    connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen* s) {
      if (s) OnScaleChanged(static_cast<int>(std::lround(s->devicePixelRatio() * 100)), true);
    });
  }
}

Qt::Edges CMainDlg::EdgesAt(QPoint pos) const {
  Qt::Edges edges;
  if (pos.x() < kMargin) edges |= Qt::LeftEdge;
  if (pos.x() >= width() - kMargin) edges |= Qt::RightEdge;
  if (pos.y() < kMargin) edges |= Qt::TopEdge;
  if (pos.y() >= height() - kMargin) edges |= Qt::BottomEdge;
  return edges;
}

void CMainDlg::mousePressEvent(QMouseEvent* event) {
  QWindow* handle = windowHandle();
  if (event->button() != Qt::LeftButton || !handle || isMaximized()) return QWidget::mousePressEvent(event);
  QPoint pos = event->position().toPoint();
  // Edges are tested before the caption, so the top 9 pixels resize and y from 9 to 78 moves the
  // window. The window system carries out the drag in both cases.
  if (Qt::Edges edges = EdgesAt(pos)) {
    handle->startSystemResize(edges);
  } else if (pos.y() < kMargin + kCaptionHeight) {
    // Only the caption's free space reaches here: its buttons take their own clicks.
    handle->startSystemMove();
  }
  event->accept();
}

void CMainDlg::mouseMoveEvent(QMouseEvent* event) {
  Qt::Edges edges = EdgesAt(event->position().toPoint());
  Qt::CursorShape shape = Qt::ArrowCursor;
  // Corners are compared as exact pairs first; the single-edge tests below would also match them
  // and show a straight arrow.
  if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) shape = Qt::SizeFDiagCursor;
  else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) shape = Qt::SizeBDiagCursor;
  else if (edges & (Qt::LeftEdge | Qt::RightEdge)) shape = Qt::SizeHorCursor;
  else if (edges & (Qt::TopEdge | Qt::BottomEdge)) shape = Qt::SizeVerCursor;
  setCursor(shape);
  QWidget::mouseMoveEvent(event);
}
