// The web page dialog and its view on the real web engine, against pages served on 127.0.0.1.
#include <ctime>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include "app/NotifyTimer.h"
#include "trayicon/WkeEngine.h"
#include "UIAdapter/Shell.h"
#include "UIAdapter/SettingFixture.h"
#include "UIAdapter/UiCommon.h"
#include "peers/PeerServer.h"
#include "trayicon/WebDlg.h"
#include "trayicon/WebView.h"

namespace {

// Served for paths without a reply of their own. The title must not be empty, because Loaded waits
// for one, and the size exceeds the view so that scroll bars would be needed.
constexpr const char* kLongPage =
    "<!DOCTYPE html><html><head><title>ver</title></head><body style='margin:0'>"
    "<div style='width:3000px;height:5000px'>版本说明 v1.2.17</div></body></html>";

// Tells the test through its title what the page saw.
constexpr const char* kProbePage = R"(<!DOCTYPE html><html><head><title>loading</title><script>
document.addEventListener('contextmenu', function () { document.title = 'menu-asked'; });
window.addEventListener('load', function () {
  var external = 'none';
  try { window.external.x(); external = 'called'; } catch (e) { external = e.name; }
  alert('hi'); confirm('sure?'); prompt('name?');
  var popup = window.open('/popup.html');
  document.title = 'ready:' + external + ':' + (popup === null ? 'no-popup' : 'popup');
});
</script></head><body style='margin:0'><div style='width:3000px;height:5000px'>正文 text</div></body></html>)";

// Runs the settings page against a local server: relative pages resolve to it through the API
// base, dialogs are answered by OpenAndClose, and PageRequests tells what was really fetched.
class WebPages : public SettingFixture {
 protected:
  void SetUp() override {
    SettingFixture::SetUp();
    server_.Fallback([](const peers::Request& req) {
      if (req.path == "/probe.html") return peers::Response::Text(200, kProbePage, "text/html; charset=utf-8");
      if (req.path == "/file.bin")
        return peers::Response::Text(200, "payload", "application/octet-stream")
            .Header("Content-Disposition", "attachment; filename=\"file.bin\"");
      if (req.path == "/nav.html") {
        const std::string to = req.query.substr(req.query.find('=') + 1);
        return peers::Response::Text(200, "<html><body><script>setTimeout(function(){location.href=decodeURIComponent('" +
                                              to + "');},0);</script></body></html>",
                                     "text/html");
      }
      return peers::Response::Text(200, kLongPage, "text/html; charset=utf-8");
    });
    AppContext::Instance().SetApiBase(server_.WUrl("/"));
    // A shown window has a real position on screen, from which the expected dialog geometry is
    // worked out.
    window_->move(100, 80);
    window_->show();
  }
  void TearDown() override {
    // The base address lives in a process-wide object and would otherwise still point at this
    // server in later tests. The server stops last, so it can still answer while the base fixture
    // tears down.
    AppContext::Instance().SetApiBase(L"");
    SettingFixture::TearDown();
    server_.Stop();
  }
  // Paths the server was asked for, without the engine's own icon request.
  std::vector<peers::Request> PageRequests() const {
    std::vector<peers::Request> out;
    for (auto& r : server_.Requests())
      if (r.path != "/favicon.ico") out.push_back(r);
    return out;
  }
  // Opens a page through the settings page as `open` does, records what the dialog showed, and
  // closes it with its close button once `ready` holds and `settle` has passed (without
  // `ready`: after `settle`).
  struct Seen {
    QString title;
    QRect geometry;
    QString url;
    // Set after the other fields and the click, so once it is true the record is complete.
    bool closed = false;
  };
  Seen OpenAndClose(const std::function<void()>& open, std::function<bool(WebDlg*)> ready = {},
                    std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    Seen seen;
    // Registered before open() runs, because the dialog may hold open() until it is closed, and
    // then nothing after that call could answer it. The handler writes into the local seen, hence
    // the wait for closed before returning.
    AnswerNext<WebDlg>([&seen, ready, settle](WebDlg* dlg) {
      if (ready) {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return ready(dlg); }));
      }
      testsupport::SpinFor(settle);

      // Everything is read before the click, since the dialog may not outlive its closing.
      seen.title = dlg->findChild<QLabel*>("title")->text();
      seen.geometry = dlg->geometry();
      seen.url = dlg->Browser()->url().toString();
      dlg->findChild<QPushButton*>("btn_close")->click();
      seen.closed = true;
    });
    open();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return seen.closed; }, std::chrono::seconds(60)));
    return seen;
  }
  // A view that has been given an address but has no title yet does not count as loaded.
  static bool Loaded(WebDlg* dlg) { return dlg->Browser()->url().path() != "" && !dlg->Browser()->title().isEmpty(); }

  peers::PeerServer server_{peers::Tls::Off};
};

}  // namespace

TEST_F(WebPages, HelpAndVersionButtonsOpenTheirPagesOverTheMainWindow) {
  InitPage();
  int ticks = 0;
  // Ticks are compared around each dialog: they can grow only if the dialog's own event loop keeps
  // serving the main window's timers.
  QTimer mainTimer;
  QObject::connect(&mainTimer, &QTimer::timeout, [&] { ++ticks; });
  mainTimer.start(20);
  const struct {
    const char* button;
    const char* path;
    const char* title;
  } cases[] = {
      {"setting_btn_updatever", "/ver.html", "版本更新"},
      {"setting_btn_helptovilogin", "/helptovilogin.html", "帮助教程-登录多个Tovi账号"},
      {"setting_btn_helptovilixian", "/helptovilixian.html", "帮助教程-Tovi添加离线任务"},
      {"setting_btn_helpsearch", "/helpsearch.html", "帮助教程-搜索"},
      {"setting_btn_helpaddnew", "/helpaddnew.html", "帮助教程-新建"},
      {"setting_btn_helpopenfile", "/helpopenfile.html", "帮助教程-打开已下载的文件"},
      {"setting_btn_helpwinsize", "/helpwinsize.html", "帮助教程-调整窗口大小和最大化"},
      {"setting_btn_helpwinmove", "/helpwinmove.html", "帮助教程-移动窗口位置"},
  };
  // The dialog takes the main window's size, set 20 pixels right and down from its client area: an
  // origin at (100, 80) gives (120, 100).
  const QRect expected(window_->mapToGlobal(QPoint(0, 0)) + QPoint(20, 20), window_->size());
  for (const auto& c : cases) {
    server_.ClearRequests();
    const int ticksBefore = ticks;
    // Whole seconds, like the t parameter, so t must lie between this value and the time read
    // after the dialog has closed, both ends included.
    const long long before = std::time(nullptr);
    Seen seen = OpenAndClose([&] { Find<QPushButton>(c.button)->click(); }, Loaded);
    ASSERT_TRUE(seen.closed) << c.button;
    EXPECT_EQ(seen.title, QString::fromUtf8(c.title));
    EXPECT_EQ(seen.geometry, expected) << c.button;
    auto requests = PageRequests();
    ASSERT_EQ(requests.size(), 1u) << c.button;
    EXPECT_EQ(requests[0].path, c.path);
    // rfind with position 0 is a starts-with test; substr(2) then drops "t=", so "t=12" gives 12.
    ASSERT_EQ(requests[0].query.rfind("t=", 0), 0u);
    const long long t = std::stoll(requests[0].query.substr(2));
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::time(nullptr));
    EXPECT_EQ(seen.url, QString::fromStdString(server_.Url(c.path + std::string("?") + requests[0].query)));
    // The main window's timer ran inside the dialog; the dialog is gone again.
    EXPECT_GT(ticks, ticksBefore) << c.button;
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

TEST_F(WebPages, NewerVersionOpensTheVersionPageAtOnceAndF5ReloadsIt) {
  InitPage();
  Seen seen = OpenAndClose([] { UISetting::Instance().OnServerInfo(L"newver", L"v1.2.17"); },
                           [this](WebDlg* dlg) {
                             // This runs repeatedly until it is true. The count of one keeps F5
                             // from being pressed before the first load, or again once the reload
                             // has reached the server.
                             if (!Loaded(dlg) || PageRequests().size() != 1) return false;
                             dlg->activateWindow();
                             QTest::keyClick(dlg, Qt::Key_F5);
                             return testsupport::WaitUntil([&] { return PageRequests().size() == 2; });
                           });
  ASSERT_TRUE(seen.closed);
  EXPECT_EQ(seen.title, "版本更新");
  ASSERT_EQ(PageRequests().size(), 2u);
  EXPECT_EQ(PageRequests()[0].path, "/ver.html");
  // The target includes the t value, so a reload repeats the same address and does not build a new
  // one.
  EXPECT_EQ(PageRequests()[1].target, PageRequests()[0].target);
}

// The connect job reports a newer version and then a notice in one delivery pass, and another
// notice comes while the version page is up: each is applied in its turn.
TEST_F(WebPages, TheVersionPageHoldsUpNoEventBehindIt) {
  InitPage();
  CreateNotifyCenter(QtDeliveryScheduler());
  std::vector<std::wstring> notices;
  // Handing the event to the settings page opens the version dialog from inside the delivery
  // itself, with the first notice still queued behind it.
  SubscribeEventUI([&](const EventUI& e) {
    UISetting::Instance().OnServerInfo(e.text1, e.text2);
    if (e.text1 == L"xianzhi") notices.push_back(e.text2);
  });
  std::vector<std::wstring> whileOpen;
  bool closed = false;
  AnswerNext<WebDlg>([&](WebDlg* dlg) {
    PostEventUI2(EventUIType::ServerInfo, 0, L"xianzhi", L"后来的");
    // The outcome is not tested here: after three seconds the dialog is closed regardless, and a
    // missing notice shows up in the comparison below instead of hanging the test.
    testsupport::WaitUntil([&] { return notices.size() >= 2; }, std::chrono::seconds(3));
    whileOpen = notices;
    dlg->findChild<QPushButton*>("btn_close")->click();
    closed = true;
  });
  PostEventUI2(EventUIType::ServerInfo, 0, L"newver", L"v9.9.9");
  PostEventUI2(EventUIType::ServerInfo, 0, L"xianzhi", L"先来的");
  const bool ended = testsupport::WaitUntil([&] { return closed; }, std::chrono::seconds(30));
  // Time for a late or repeated delivery to show up in notices.
  testsupport::SpinFor(std::chrono::milliseconds(100));
  // Undone before the first ASSERT, which may leave the test early while the subscriber still
  // refers to its local variables.
  UnsubscribeEventUI();
  DeleteNotifyCenter();
  ASSERT_TRUE(ended);
  const std::vector<std::wstring> inOrder{L"先来的", L"后来的"};
  EXPECT_EQ(whileOpen, inOrder);
  EXPECT_EQ(notices, inOrder);
}

TEST_F(WebPages, AFullAddressIsOpenedUnchanged) {
  InitPage();
  // The base address would make this a different page.
  AppContext::Instance().SetApiBase(L"http://127.0.0.1:1/base/");
  const std::wstring address = server_.WUrl("/elsewhere.html?from=http");
  Seen seen = OpenAndClose([&] { UISetting::Instance().OpenWebPage(L"页面", address); }, Loaded);
  EXPECT_EQ(seen.title, "页面");
  EXPECT_EQ(seen.url, ToQ(address));
  ASSERT_EQ(PageRequests().size(), 1u);
  EXPECT_EQ(PageRequests()[0].path, "/elsewhere.html");
}

TEST_F(WebPages, HostileAddressesAreNeverOpened) {
  InitPage();
  const std::string nav = server_.Url("/nav.html?to=");
  const struct {
    // An empty string is not the same as nullptr: it sets an empty base, so "ver.html?t=1" stays
    // without a scheme.
    const char* apiBase;  // nullptr: the stand-in server
    std::string page;
  } cases[] = {
      {nullptr, "javascript:document.title='http'"},
      {nullptr, "file:///etc/passwd?http"},
      {nullptr, "data:text/html,<title>http</title>"},
      {nullptr, "view-source:" + server_.Url("/ver.html")},
      {nullptr, "ftp://127.0.0.1/http"},
      {nullptr, "http//127.0.0.1/"},
      {"javascript:", "ver.html?t=1"},
      {"file:///etc/", "passwd"},
      {"", "ver.html?t=1"},
      // Pages that try to move on to a local file or a script address stay where they are.
      {nullptr, nav + "file%3A%2F%2F%2Fetc%2Fpasswd"},
      {nullptr, nav + "data%3Atext%2Fhtml%2Chttp"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    AppContext::Instance().SetApiBase(c.apiBase ? Utf8ToWide(c.apiBase) : server_.WUrl("/"));
    // Only the /nav.html cases are web addresses; they do load, and then try to leave.
    const bool navigates = c.page.rfind(nav, 0) == 0;
    std::function<bool(WebDlg*)> served;
    // A refused address gives nothing to wait for, so served stays empty and only the 400 ms pass.
    // For the others those 400 ms start once the view has an address, leaving the page's script
    // time to try its move.
    if (navigates) served = [](WebDlg* dlg) { return !dlg->Browser()->url().isEmpty(); };
    Seen seen = OpenAndClose([&] { UISetting::Instance().OpenWebPage(L"t", Utf8ToWide(c.page)); }, served,
                             std::chrono::milliseconds(400));
    ASSERT_TRUE(seen.closed) << c.page;
    const std::wstring address = c.page.find("http") != std::string::npos
                                     ? Utf8ToWide(c.page)
                                     : AppContext::Instance().GetApiBase() + Utf8ToWide(c.page);
    EXPECT_EQ(IsWebAddress(ToQ(address)), navigates) << c.page;
    if (navigates) {
      EXPECT_EQ(seen.url.toStdString(), c.page);
      // One request is the page itself; its attempt to move on added none.
      EXPECT_EQ(PageRequests().size(), 1u) << c.page;
    } else {
      EXPECT_TRUE(seen.url.isEmpty() || seen.url == "about:blank") << c.page << " -> " << seen.url.toStdString();
      EXPECT_TRUE(PageRequests().empty()) << c.page;
    }
  }
}

TEST_F(WebPages, ViewIsQuietAndReadOnly) {
  auto* profile = AppWebProfile();
  // The view has no parent and is a top-level widget itself, so the count may grow by exactly one;
  // a popup window would make it two.
  const int topLevelsBefore = static_cast<int>(QApplication::topLevelWidgets().size());
  WebView view(profile, nullptr);
  // Another listener of the shared profile, after the view's own.
  int downloads = 0;
  bool downloadCancelled = false;
  // Slots run in the order they were connected, so the view has already dealt with the download
  // when its state is read here. Using the view as context ends the connection with it, while the
  // shared profile lives on.
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, &view, [&](QWebEngineDownloadRequest* d) {
    ++downloads;
    downloadCancelled = d->state() == QWebEngineDownloadRequest::DownloadCancelled;
  });
  view.resize(800, 600);
  view.show();
  // A script dialog would be modal: close any that shows up, so a fault fails instead of hanging.
  int messageBoxes = 0;
  QTimer boxWatch;
  QObject::connect(&boxWatch, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        ++messageBoxes;
        box->reject();
      }
  });
  boxWatch.start(20);
  ASSERT_TRUE(view.Navigate(QString::fromStdString(server_.Url("/probe.html"))));
  // The page sets this title after its alert, confirm, prompt and window.open calls, so by now all
  // four have been tried.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return view.title().startsWith("ready:"); }));
  // window.external knows no method; no script dialog, no popup.
  EXPECT_EQ(view.title(), "ready:TypeError:no-popup");
  EXPECT_EQ(messageBoxes, 0);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), topLevelsBefore + 1);
  for (auto& r : server_.Requests()) EXPECT_NE(r.path, "/popup.html");

  // runJavaScript answers later through its callback, so this waits before its locals go away.
  // Without an answer the result is an invalid QVariant whose toInt() is 0, and the check on done
  // is what tells that from a real 0.
  auto evaluate = [&](const QString& script) {
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(script, [&](const QVariant& v) {
      result = v;
      done = true;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return done; }));
    return result;
  };
  // No scroll bars take room from the page, though it is larger than the view.
  EXPECT_EQ(evaluate("window.innerWidth - document.documentElement.clientWidth").toInt(), 0);
  // innerHeight counts a scroll bar and clientHeight does not, so the difference is the bar's
  // thickness.
  EXPECT_EQ(evaluate("window.innerHeight - document.documentElement.clientHeight").toInt(), 0);
  // Shows that the zeros above mean something: the page is 5000 high in a view of 600, so a bar
  // would have been due.
  EXPECT_GT(evaluate("document.documentElement.scrollHeight").toInt(), view.height());
  // Nothing can be selected.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return evaluate("getComputedStyle(document.body).userSelect").toString() == "none"; }));
  EXPECT_EQ(evaluate("document.execCommand('selectAll'); window.getSelection().toString()").toString(), "");

  // A right click reaches the page but opens no menu.
  QWidget* input = view.focusProxy() ? view.focusProxy() : &view;
  // Sent to the focus proxy where there is one, since that child widget takes the input for the
  // view. The page's contextmenu listener answers by changing the title.
  QTest::mouseClick(input, Qt::RightButton, {}, QPoint(200, 200));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return view.title() == "menu-asked"; }));
  // A menu could still open after the title has changed, so its absence is checked a little later.
  testsupport::SpinFor(std::chrono::milliseconds(200));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(qobject_cast<QMenu*>(w) && w->isVisible()) << "context menu shown";
  }

  // A download is refused; the page stays.
  const QUrl before = view.url();
  view.load(QUrl(QString::fromStdString(server_.Url("/file.bin"))));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return downloads == 1; }));
  EXPECT_TRUE(downloadCancelled);
  testsupport::SpinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(view.url(), before);
}

TEST_F(WebPages, ProgramEndingWhileTheDialogIsOpen) {
  InitPage();
  // The main window goes (the tray's exit) while the version page is shown.
  bool gone = false;
  AnswerNext<WebDlg>([this, &gone](WebDlg*) {
    // Destroys the main window from inside the dialog's own loop. The handler leaves its dialog
    // pointer unnamed, as the dialog may be gone after this.
    window_.reset();
    gone = true;
  });
  UISetting::Instance().OnServerInfo(L"newver", L"v9.9.9");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gone; }));
  // Neither a modal widget nor a dialog may be left over, though nobody pressed the close button.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<WebDlg*>(w), nullptr);
}
