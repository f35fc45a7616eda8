/*
 * Checks the main window from its first size to its exit, along with Qt's Chinese texts and the
 * program's own controls. The window tests build a CMainDlg through the fixture, usually run
 * OnInitDialog, and then drive it by hand through OnTimer, OnCommand, OnScaleChanged or posted
 * events. Sizes pass from a resize to a pending value, then through the database queue into the
 * stored settings, so the tests wait before they read them back. The AppContext, the notify center
 * and the database are shared by the whole process.
 */
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "UIAdapter/UIMain.h"
#include "app/AppSetup.h"
#include "app/OwnControls.h"
#include "trayicon/ColorText.h"
#include "Utils/DbTasks.h"
#include "Utils/ThreadPool.h"
#include "app/WindowFixture.h"
#include "trayicon/MenuDoc.h"
#include "trayicon/ShellNotifyIcon.h"

using namespace std::chrono_literals;

// With nothing stored, the height is 80% of the screen's, rounded down: 1080 gives 864 and 1024
// gives 819. Results never fall below 640 x 680, so a 600 x 700 screen, whose 80% is 560, still
// gets 680. Stored text counts up to its first non-digit ("  +1000px" is 1000), and text without a
// number or beyond 32 bits falls back to the default.
TEST(MainDlgSize, InitialSizeFromScreenAndStoredValues) {
  struct Case {
    int sw, sh;
    const wchar_t* w;
    const wchar_t* h;
    QSize expect;
  } cases[] = {
      {1920, 1080, L"", L"", {720, 864}},
      {1920, 1080, L"500", L"", {640, 864}},
      {1920, 1080, L"900", L"700", {900, 700}},
      {1920, 1080, L"  +1000px", L"-3", {1000, 680}},
      {1920, 1080, L"abc", L"x12", {720, 864}},
      {1920, 1080, L"99999999999", L"2147483648", {720, 864}},
      {1920, 1080, L"2147483647", L"", {2147483647, 864}},
      {1280, 1024, L"", L"", {720, 819}},
      {600, 700, L"", L"", {640, 680}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InitialWindowSize(c.sw, c.sh, c.w, c.h), c.expect) << c.sw << " " << WideToUtf8(c.w) << " " << WideToUtf8(c.h);
  // The smallest 32-bit value still parses, and one below it is rejected rather than clamped or
  // wrapped. A sign without digits is no number either.
  EXPECT_EQ(ParseStoredInt(L"-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseStoredInt(L"-2147483649"), std::nullopt);
  EXPECT_EQ(ParseStoredInt(L"+"), std::nullopt);
}

// Qt's own dialogs in a Chinese program: the standard buttons and the folder chooser.
TEST(QtTranslations, StandardButtonsAndTheFolderChooserReadChinese) {
  // The translations have to be installed before the dialogs are built, because the widgets fetch
  // their texts while they are constructed.
  ASSERT_TRUE(InstallQtTranslations()) << "qt6-translations-l10n is not installed";
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
  EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text().toStdString(), "确定");

  QFileDialog chooser(nullptr, QString(), QDir::tempPath());
  // Only Qt's own dialog has child widgets to search. A native chooser would leave both findChild
  // calls below with nothing.
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setFileMode(QFileDialog::Directory);
  chooser.setOption(QFileDialog::ShowDirsOnly);
  auto* lookIn = chooser.findChild<QLabel*>("lookInLabel");
  ASSERT_NE(lookIn, nullptr);
  EXPECT_EQ(lookIn->text().toStdString(), "查找范围：");
  auto* buttons = chooser.findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(buttons, nullptr);
  QStringList texts;
  for (QAbstractButton* b : buttons->buttons()) texts << b->text();
  // Button order depends on the platform's style, so the texts are sorted before they are
  // compared.
  texts.sort();
  EXPECT_EQ(texts.join('|').toStdString(), "取消|选择(&C)");
  // The type column: Qt 6 asks for these words where Debian's catalogue does not file them.
  QFileIconProvider types;
  EXPECT_EQ(types.type(QFileInfo(QDir::tempPath())).toStdString(), "文件夹");
}

// The stored 500 is below the minimum width and becomes 640, while 750 is above the minimum height
// of 680 and stays.
TEST_F(WindowTest, StoredWidthIsFlooredAndTheScreenSizeIsRecorded) {
  SaveConfigTask("WinWidth", L"500");
  SaveConfigTask("WinHeight", L"750");
  // The settings are written by queued tasks, so the window may only read them once the later of
  // the two is in the database.
  ASSERT_TRUE(testsupport::WaitUntil([] { return DBHelper::Instance().GetConfigData("WinHeight") == L"750"; }));
  CMainDlg& w = MakeWindow();
  w.OnInitDialog();
  EXPECT_EQ(w.size(), QSize(640, 750));
  EXPECT_EQ(w.winSize(), QSize(640, 750));
  EXPECT_EQ(AppContext::Instance().screen_width, w.screen()->geometry().width());
  EXPECT_EQ(AppContext::Instance().screen_height, w.screen()->geometry().height());
}

TEST_F(WindowTest, ResizeIsSavedOnTheNextTickAndStateChangesSaveNothing) {
  CMainDlg& w = MakeWindow();
  w.OnInitDialog();
  w.showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // A pending size of 0 x 0 means that nothing waits to be saved. Showing the window for the first
  // time must not count as a resize.
  EXPECT_EQ(w.pendingSize(), QSize(0, 0));

  w.resize(900, 700);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.pendingSize() == QSize(900, 700); }, 2s));
  // The tick hands the pending size to the database queue and clears it at once. The stored values
  // follow later, hence the wait below.
  w.OnTimer();
  EXPECT_EQ(w.pendingSize(), QSize(0, 0));
  ASSERT_TRUE(testsupport::WaitUntil([] { return DBHelper::Instance().GetConfigData("WinHeight") == L"700"; }));
  EXPECT_EQ(DBHelper::Instance().GetConfigData("WinWidth"), L"900");

  w.showMinimized();
  // That nothing gets saved can't be waited for as a condition, so each state change is given a
  // fixed time for its events to arrive.
  testsupport::SpinFor(100ms);
  w.showMaximized();
  testsupport::SpinFor(100ms);
  w.showNormal();
  // This is the size already saved, so coming back to it from the maximised state must leave
  // nothing pending.
  w.resize(900, 700);
  testsupport::SpinFor(100ms);
  EXPECT_EQ(w.pendingSize(), QSize(0, 0));
  EXPECT_EQ(w.winSize(), QSize(900, 700));
}

// "退出" within a second of a resize: the timer that would save the size is stopped first.
TEST_F(WindowTest, ASizeStillPendingAtExitIsSaved) {
  CMainDlg& w = MakeWindow();
  w.OnInitDialog();
  w.showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.resize(880, 720);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.pendingSize() == QSize(880, 720); }, 2s));
  w.OnCommand(6);
  // The empty task is queued behind the save made by the exit command, so waiting for it lets the
  // save finish before the values are read.
  g_dbPool.enqueue([] {}).wait();
  EXPECT_EQ(DBHelper::Instance().GetConfigData("WinWidth"), L"880");
  EXPECT_EQ(DBHelper::Instance().GetConfigData("WinHeight"), L"720");
  EXPECT_EQ(w.pendingSize(), QSize(0, 0));
}

// The counter runs from 0 to 1800 and then returns to 0, so 1801 calls make one full cycle. Over
// it, connecting comes 15 times (1800 / 120), scheduling 600 times (1800 / 3) and the login check
// 450 times (1800 / 4).
TEST_F(WindowTest, TickScheduleOverOneCycle) {
  CMainDlg& w = MakeWindow();
  CaptureEvents();
  std::map<int32_t, int> counts;
  std::vector<int32_t> firstTicks;
  for (int i = 0; i < 1801; ++i) {
    w.OnTimer();
    // Delivery runs on this thread, so posted_ holds just this tick's events when it is counted
    // and cleared.
    NotifyCenterDeliver();
    if (i < 4) firstTicks.insert(firstTicks.end(), posted_.begin(), posted_.end());
    for (int32_t t : posted_) ++counts[t];
    posted_.clear();
    if (w.tick() == 180) {
      // The account refresh has been posted by tick 180. The total of 1 after the loop shows that
      // it does not come again in the same cycle.
      EXPECT_EQ(counts[int32_t(EventUIType::RefreshToviAccounts)], 1);
    }
  }
  EXPECT_EQ(w.tick(), 0);
  // Ticks 1, 2, 3: connect, schedule, login check.
  EXPECT_EQ(firstTicks, (std::vector<int32_t>{1, 10, 15}));
  EXPECT_EQ(counts[int32_t(EventUIType::ConnectServer)], 15);
  EXPECT_EQ(counts[int32_t(EventUIType::ScheduleDownloads)], 600);
  EXPECT_EQ(counts[int32_t(EventUIType::CheckToviLogin)], 450);
  EXPECT_EQ(counts[int32_t(EventUIType::RefreshToviAccounts)], 1);
  // Four keys in the map mean that the timer posted no other kind of event.
  EXPECT_EQ(counts.size(), 4u);

  // 1800 → 0 (nothing) → 1 (connect again).
  w.SetTickForTesting(1799);
  for (std::vector<int32_t> expect : {std::vector<int32_t>{}, std::vector<int32_t>{}, std::vector<int32_t>{1}}) {
    w.OnTimer();
    NotifyCenterDeliver();
    EXPECT_EQ(posted_, expect) << "tick " << w.tick();
    posted_.clear();
  }
}

TEST_F(WindowTest, DispatcherRowsForPages) {
  int scheduled = 0;
  std::vector<std::wstring> serverInfo, added;
  PageCalls calls;
  calls.scheduleNext = [&] { ++scheduled; };
  calls.serverInfo = [&](const std::wstring& k, const std::wstring& v) { serverInfo = {k, v}; };
  calls.openSearchResult = [&](const std::wstring& link) { added.push_back(link); };
  CMainDlg& w = MakeWindow(true, calls);
  w.OnInitDialog();
  auto* tab = w.findChild<QStackedWidget*>("menutabctrl");

  // This is posted ahead of the link on purpose: once the link has arrived, the schedule event has
  // been handled too, so a count of 0 shows it was dropped and not merely late.
  PostEventUI(EventUIType::ScheduleDownloads, 0, L"");
  PostEventUI(EventUIType::OpenSearchResult, 0, L"https://pan.baidu.com/s/1x");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !added.empty(); }));
  EXPECT_EQ(scheduled, 0);  // not connected yet
  EXPECT_EQ(tab->currentIndex(), 2);

  AppContext::Instance().connected = true;
  PostEventUI2(EventUIType::ServerInfo, 0, L"status", L"在线");
  PostEventUI(EventUIType::ScheduleDownloads, 0, L"");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return scheduled == 1; }));
  EXPECT_EQ(serverInfo, (std::vector<std::wstring>{L"status", L"在线"}));

  // The same event code with a single text does something else than with a key and a value:
  // "online" switches to the user page at index 5 and marks its menu item as selected.
  PostEventUI(EventUIType::ServerInfo, 0, L"online");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tab->currentIndex() == 5; }));
  EXPECT_EQ(StyleClassOf(w, "menuitem_user"), "top_blue_ck");

  // Codes without a row do nothing.
  for (int32_t code : {0, 11, 13, 23, -1, 1000}) w.OnEventUI(EventUI{code, 0, L"x", L"y"});
  EXPECT_EQ(scheduled, 1);
}

TEST_F(WindowTest, PagesAreInitialisedInOrderOnTheirOwnPages) {
  std::vector<std::string> order;
  PageInits inits;
  auto rec = [&order](const char* name) {
    // The name is copied because rec has returned long before OnInitDialog calls the inner
    // function. The order list is shared by reference, so all six pages append to the same one.
    return [&order, name](QWidget* page) { order.push_back(name + std::string("=") + page->objectName().toStdString()); };
  };
  inits.home = rec("home");
  inits.downing = rec("downing");
  inits.downed = rec("downed");
  inits.setting = rec("setting");
  inits.addnew = rec("addnew");
  inits.user = rec("user");
  CMainDlg& w = MakeWindow(true, {}, inits);
  w.OnInitDialog();
  EXPECT_EQ(order, (std::vector<std::string>{"home=page_home", "downing=page_downing", "downed=page_downed",
                                             "setting=page_setting", "addnew=page_addnew", "user=page_user"}));
  auto* tab = w.findChild<QStackedWidget*>("menutabctrl");
  ASSERT_NE(tab, nullptr);
  std::vector<QString> pages;
  for (int i = 0; i < tab->count(); ++i) pages.push_back(tab->widget(i)->objectName());
  // The order in the stack differs from the order of initialisation: page_addnew is set up fifth
  // but sits at index 1. Tab indexes used elsewhere, such as 2 for page_downing and 5 for
  // page_user, depend on this one.
  EXPECT_EQ(pages, (std::vector<QString>{"page_home", "page_addnew", "page_downing", "page_downed", "page_setting",
                                         "page_user"}));
  EXPECT_EQ(tab->currentIndex(), 2);
  for (const char* id : {"menuitem_user", "menuitem_home", "menuitem_addnew", "menuitem_downing", "menuitem_downed",
                         "menuitem_setting", "txt_ver", "btn_min", "btn_close"})
    EXPECT_NE(w.findChild<QWidget*>(id), nullptr) << id;
  EXPECT_EQ(w.findChild<QPushButton*>("btn_min")->toolTip(), "最小化");
  EXPECT_EQ(w.findChild<QPushButton*>("btn_close")->toolTip(), "退出");
  EXPECT_EQ(w.windowTitle(), "Tovi灰雀");
  EXPECT_EQ(w.minimumSize(), QSize(640, 680));
}

TEST_F(WindowTest, CloseHidesAndCommandOneBringsItBack) {
  CMainDlg& w = MakeWindow(true);
  // With a tray icon the window is a tool window, which normally has no taskbar entry, so command
  // 1 is what brings it back after a close.
  EXPECT_EQ(w.windowType(), Qt::Tool);
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  w.OnInitDialog();
  w.showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QTest::mouseClick(w.findChild<QPushButton*>("btn_close"), Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  w.OnCommand(1);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
  // Bringing the window to the front must not leave it pinned above all others.
  EXPECT_FALSE(w.windowFlags() & Qt::WindowStaysOnTopHint);

  w.close();  // the window manager's close, Alt+F4: hidden, not closed
  EXPECT_FALSE(w.isVisible());
  w.OnCommand(1);
  EXPECT_TRUE(w.isVisible());

  int ended = 0;
  QObject::connect(&w, &CMainDlg::destroyRequested, [&] { ++ended; });
  // Command 7 does not end the program. Command 6 hides the window and asks for its destruction
  // exactly once.
  w.OnCommand(7);
  EXPECT_EQ(ended, 0);
  w.OnCommand(6);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(w.isVisible());
}

TEST_F(WindowTest, WithoutATrayTheWindowKeepsATaskbarEntryAndCloseMinimises) {
  CMainDlg& w = MakeWindow(false);
  EXPECT_EQ(w.windowType(), Qt::Window);
  w.OnInitDialog();
  w.showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.close();
  // Qt counts a minimised window as visible, so both checks are needed to tell minimising from
  // hiding.
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isMinimized());
  w.OnCommand(1);
  EXPECT_FALSE(w.isMinimized());
}

TEST_F(WindowTest, MenusFollowTheDisplayScale) {
  CMainDlg& w = MakeWindow();
  w.OnInitDialog();
  auto* tray = w.findChild<SShellNotifyIcon*>("notify");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(w.scale(), 100);
  EXPECT_EQ(tray->menuName(), "SMENU:menu_tray_100");
  EXPECT_EQ(EditMenuTemplate().fontSize, 18);

  // Scales between the steps go down to the nearest menu size: 175 uses the 150 menu and 250 the
  // 200 one. The edit menu follows, its font growing from 18 at 100 to 36 at 200.
  w.OnScaleChanged(175, true);
  EXPECT_EQ(w.scale(), 150);
  EXPECT_EQ(tray->menuName(), "SMENU:menu_tray_150");
  EXPECT_EQ(EditMenuTemplate().itemHeight, 48);
  w.OnScaleChanged(250, true);
  EXPECT_EQ(tray->menuName(), "SMENU:menu_tray_200");
  EXPECT_EQ(EditMenuTemplate().fontSize, 36);
  w.OnScaleChanged(100, false);
  EXPECT_EQ(tray->menuName(), "SMENU:menu_tray_100");
}

TEST_F(WindowTest, TheWindowIsTheMainPageWhileItLives) {
  {
    CMainDlg& w = MakeWindow();
    EXPECT_EQ(GetMainPage(), &w);
  }
  // The fixture owns the window, so leaving the block above destroyed nothing. The reset does, and
  // the main page pointer must be cleared with it, or later callers would reach a dead window.
  window_.reset();
  EXPECT_EQ(GetMainPage(), nullptr);
}

// The own controls are found by their layout names in any case; unknown names (also the tree
// control no layout uses) give nothing.
TEST(OwnControls, LayoutNamesGiveTheirClassesAndBases) {
  RegisterOwnControls();
  const struct {
    const char* name;
    const char* base;
  } cases[] = {{"iectrl", "activex"}, {"shellnotifyicon", "window"}, {"colortext", "window"},
               {"wkeWebkit", "window"}, {"WKEWEBKIT", "window"}, {"treefile", ""}, {"button", ""}};
  // An empty base name is the answer for a name that is not registered. The upper-case entry shows
  // that case is ignored.
  for (const auto& c : cases) EXPECT_EQ(OwnControlBaseName(c.name), QString(c.base)) << c.name;

  QWidget parent;
  QObject* text = CreateOwnControl("ColorText", &parent);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(qobject_cast<ColorText*>(text), nullptr);
  // The new control belongs to the given parent, which deletes it at the end of the test.
  EXPECT_EQ(text->parent(), &parent);
  EXPECT_EQ(CreateOwnControl("treefile", &parent), nullptr);
  EXPECT_EQ(CreateOwnControl("", &parent), nullptr);
}
