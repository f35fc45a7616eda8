// The cloud login through the web engine: the stand-in's HTML login form in the login dialog,
// filled and submitted by script, the page's login checks, cookies cleared, nothing on disk.
#include <QDir>
#include <QDirIterator>
#include <QPixmap>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>

#include <optional>

#include "UIAdapter/UserPageFixture.h"
#include "app/AppSetup.h"
#include "trayicon/WkeDlg.h"

namespace usertest {
namespace {

class UserLoginTest : public UserPageTest {
 protected:
  void SetUp() override {
    UserPageTest::SetUp();
    // Pictures look as the program does: its font and style sheet.
    if (!qEnvironmentVariableIsEmpty("VARNEL_SCREENSHOTS")) {
      QApplication::setFont(AppFont());
      qApp->setStyleSheet(LoadStyleSheet());
    }
    openLogin_ = true;
    // The main window's login timer, faster.
    checks_.setInterval(250);
    QObject::connect(&checks_, &QTimer::timeout, [] { PostEventUI(EventUIType::CheckToviLogin, 0, L""); });
  }

  // Opens the login dialog through the new-account entry and waits for the login page.
  WkeDlg* OpenDialog() {
    QComboBox* combo = Page().AccountList();
    Page().SelectAccount(combo->count() - 1, true);
    if (!testsupport::WaitUntil([] { return Page().LoginDialog() != nullptr; })) return nullptr;
    WkeDlg* dialog = Page().LoginDialog();
    if (!testsupport::WaitUntil([&] { return !dialog->View()->url().isEmpty() && !Loading(dialog); },
                                std::chrono::seconds(60)))
      return nullptr;
    return dialog;
  }
  static bool Loading(WkeDlg* dialog) { return dialog->LoadingText()->isVisible(); }

  // Shows `view`, loads `url` and waits until the page has loaded, takes input and has `title`.
  static bool ShowAndLoad(SWkeWebkit& view, const std::wstring& url, const QString& title) {
    view.resize(400, 300);
    view.show();
    bool finished = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { finished = true; });
    view.LoadURL(url);
    return testsupport::WaitUntil([&] { return finished && view.focusProxy() && view.title() == title; },
                                  std::chrono::seconds(30));
  }

  QString Eval(WkeDlg* dialog, const QString& script) {
    QString out = "<none>";
    bool done = false;
    dialog->View()->page()->runJavaScript(script, [&](const QVariant& v) {
      out = v.toString();
      done = true;
    });
    testsupport::WaitUntil([&] { return done; }, std::chrono::seconds(20));
    return out;
  }

  // Fills and submits the stand-in's form.
  void LogIn(WkeDlg* dialog, const QString& account, const QString& password) {
    Eval(dialog, QString("document.getElementById('account').value=%1;"
                         "document.getElementById('password').value=%2;"
                         "document.getElementById('login').submit(); 'ok'")
                     .arg("'" + account + "'", "'" + password + "'"));
  }

  // With VARNEL_SCREENSHOTS set (a folder), the widget is saved there as `name`.
  void Shot(QWidget* widget, const QString& name) {
    const QString dir = qEnvironmentVariable("VARNEL_SCREENSHOTS");
    if (dir.isEmpty()) return;
    testsupport::SpinFor(std::chrono::milliseconds(300));
    QDir().mkpath(dir);
    widget->grab().save(dir + "/" + name);
  }

  QTimer checks_;
};

TEST_F(UserLoginTest, TwoLoginsThenAClosedDialogAndNoCookieKept) {
  StoreAccount(901, "ivy", "tok-i", 1);
  tovi_.AddFolder(901, "/照片");
  tovi_.AddFile(901, "/说明.txt", "hello");
  tovi_.AddAccount(902, "jack", "tok-j");
  tovi_.SetPassword(902, "pw-j");
  tovi_.AddFolder(902, "/工作");
  tovi_.AddFile(902, "/工作/报告.pdf", std::string(300000, 'r'));
  secrets_.push_back("tok-j");
  Start();
  ASSERT_TRUE(WaitForRows(2));
  checks_.start();

  WkeDlg* dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("title")->text(), "登录你的Tovi账号");
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(Eval(dialog, "document.getElementById('login') ? 'form' : document.body.innerText"), "form");
  Shot(dialog, "wkedlg.png");

  // A second login while one is pending is refused.
  Page().OpenLogin();
  EXPECT_EQ(Page().LoginDialog(), dialog);

  // Alerts, confirms and new windows go nowhere.
  const QUrl before = dialog->View()->url();
  EXPECT_EQ(Eval(dialog, "alert('x'); window.open('/login?other=1'); String(confirm('y')) + String(prompt('z'))"),
            "falsenull");
  testsupport::SpinFor(std::chrono::milliseconds(300));
  EXPECT_EQ(dialog->View()->url(), before);
  const auto tops = QApplication::topLevelWidgets();
  EXPECT_EQ(std::count_if(tops.begin(), tops.end(), [](QWidget* w) { return w->isVisible(); }), 2);

  QPointer<WkeDlg> watch = dialog;
  LogIn(dialog, "jack", "pw-j");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return watch.isNull() && Page().CurrentUserId() == 902; },
                                     std::chrono::seconds(30)));
  ASSERT_TRUE(WaitLoaded(902));
  Settle();
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_EQ(Page().AccountList()->itemText(0), "jack");
  EXPECT_EQ(Page().AccountList()->currentIndex(), 0);
  auto loads = PostedOf(EventUIType::LoadToviUser);
  ASSERT_GE(loads.size(), 3u);
  EXPECT_TRUE(std::any_of(loads.begin(), loads.end(), [](const Posted& p) { return p.value == 0 && p.text1 == L"tok-j"; }));
  EXPECT_TRUE(std::any_of(loads.begin(), loads.end(), [](const Posted& p) { return p.value == 902 && p.text1.empty(); }));
  EXPECT_FALSE(Text("user_txt_info").contains("tok-j"));
  Shot(host_, "user-accounts.png");
  List().OnItemDbClick(0, Page().ListView()->RowAt(0), QPoint(10, 10));
  ASSERT_TRUE(testsupport::WaitUntil([] { return Page().CurrentPath() == L"/工作"; }));
  ASSERT_TRUE(WaitForRows(1));
  Shot(host_, "user-folder.png");
  Page().ShowMessage(true, L"");  // a folder on its way: the loading sign over the list
  Shot(host_, "user-loading.png");
  Page().ShowMessage(false, L"");

  // Again: the page must not know the last account (its cookie was cleared); closing it
  // without a login reports the missing login.
  dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(Eval(dialog, "document.getElementById('login') ? 'form' : document.body.innerText"), "form");
  watch = dialog;
  QTest::mouseClick(dialog->findChild<QToolButton*>("btn_close"), Qt::LeftButton);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Text("user_txt_msg") == "没有检测到登录成功，请重试"; },
                                     std::chrono::seconds(20)));
  EXPECT_TRUE(watch.isNull() || !watch->isVisible());
  EXPECT_FALSE(Page().LoginPending());
  checks_.stop();
  Settle();

  // Nothing of the web profile on disk.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    QDirIterator it(qEnvironmentVariable(var), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString file = it.next();
      EXPECT_FALSE(file.contains("WebEngine") || file.contains("Cookies")) << file.toStdString();
    }
  }
}

// The service makes no login destination: no login form opens (a login on it could never be
// picked up), nothing is polled, and the page says the login did not happen.
TEST_F(UserLoginTest, AFailedDestinationOpensNoFormAndSaysSo) {
  server_.Route("POST", "/v3/user/createDestination", [](const peers::Request&) {
    return peers::Response::Text(500, "busy");
  });
  Start();
  checks_.start();
  QPointer<WkeDlg> dialog;
  Page().SelectAccount(Page().AccountList()->count() - 1, true);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (Page().LoginDialog()) dialog = Page().LoginDialog();
    return Text("user_txt_msg") == "没有检测到登录成功，请重试";
  }, std::chrono::seconds(20)));
  testsupport::SpinFor(std::chrono::milliseconds(800));  // three login checks' time
  checks_.stop();
  EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
  EXPECT_EQ(Page().LoginDialog(), nullptr);
  EXPECT_FALSE(Page().LoginPending());
  for (const peers::Request& r : server_.Requests()) {
    EXPECT_NE(r.path, "/login") << r.target;
    EXPECT_NE(r.path, "/v3/user/checkDestination");
  }
  EXPECT_EQ(Text("user_txt_msg"), "没有检测到登录成功，请重试");
}

// The extra CA of the settings is trusted for exactly its own chains: a server whose CA the
// settings do not name is refused, and only http and https load.
TEST_F(UserLoginTest, OnlyTheSettingsCaAndOnlyWebAddresses) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "ftp://127.0.0.1/"})
    EXPECT_FALSE(WkePage::IsAllowedScheme(QUrl(url))) << url;
  EXPECT_TRUE(WkePage::IsAllowedScheme(QUrl("https://127.0.0.1/")));
  EXPECT_TRUE(WkePage::IsAllowedScheme(QUrl("HTTP://example.invalid/")));

  struct Case {
    peers::Tls tls;
    bool loads;
  } cases[] = {{peers::Tls::Trusted, true}, {peers::Tls::UntrustedCa, false}, {peers::Tls::OtherHost, false}};
  for (const Case& c : cases) {
    peers::PeerServer server(c.tls);
    server.Route("GET", "/page", [](const peers::Request&) {
      return peers::Response::Text(200, "<html><body id='b'>secret page</body></html>", "text/html");
    });
    SWkeWebkit view;
    view.resize(400, 300);
    view.show();
    std::optional<bool> finished;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { finished = ok; });
    view.LoadURL(server.WUrl("/page"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return finished.has_value(); }, std::chrono::seconds(30)));
    QString body;
    bool done = false;
    view.page()->toPlainText([&](const QString& text) {
      body = text;
      done = true;
    });
    testsupport::WaitUntil([&] { return done; });
    EXPECT_EQ(body.contains("secret page"), c.loads) << static_cast<int>(c.tls);
  }
}

// F12 in the view opens the engine's developer tools for its page, once.
TEST_F(UserLoginTest, F12OpensTheDeveloperToolsOfThePage) {
  peers::PeerServer server(peers::Tls::Trusted);
  server.Route("GET", "/page", [](const peers::Request&) {
    return peers::Response::Text(
        200, "<html><body><script>document.title = 'ready';</script></body></html>",
        "text/html");
  });
  SWkeWebkit view;
  ASSERT_TRUE(ShowAndLoad(view, server.WUrl("/page"), "ready")) << view.title().toStdString();
  EXPECT_EQ(view.DevTools(), nullptr);

  QTest::keyClick(view.focusProxy(), Qt::Key_F12);
  ASSERT_NE(view.DevTools(), nullptr);
  EXPECT_TRUE(view.DevTools()->isVisible());
  EXPECT_EQ(view.page()->devToolsPage(), view.DevTools()->page());

  // A second F12 keeps the one window; closing it lets it go.
  QWebEngineView* tools = view.DevTools();
  QTest::keyClick(view.focusProxy(), Qt::Key_F12);
  EXPECT_EQ(view.DevTools(), tools);
  tools->close();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return view.DevTools() == nullptr; }, std::chrono::seconds(5)));
}

// A page that cannot load leaves the loading text shown over the top of the view.
TEST_F(UserLoginTest, APageThatFailsKeepsTheLoadingText) {
  quint16 port = 0;
  {
    QTcpServer probe;  // a port nothing listens on once this closes
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  WkeDlg dialog;
  dialog.SetPage(L"登录你的Tovi账号", L"http://127.0.0.1:" + std::to_wstring(port) + L"/login");
  bool finished = false, ok = true;
  QObject::connect(dialog.View(), &QWebEngineView::loadFinished, [&](bool loaded) {
    finished = true;
    ok = loaded;
  });
  dialog.show();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return finished; }, std::chrono::seconds(30)));
  EXPECT_FALSE(ok);
  QLabel* text = dialog.LoadingText();
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text->text(), "显示空白说明网页正在加载中...\n等几十秒还是空白就关闭这个窗口重新打开");
  const QRect over = text->geometry(), view = dialog.View()->geometry();
  EXPECT_EQ(over.top(), view.top());
  EXPECT_EQ(over.width(), view.width());
  EXPECT_LT(over.height(), view.height() / 2);
}

// A link that wants a new window opens in the view a handler gives, else nowhere; the page
// itself stays where it is.
TEST_F(UserLoginTest, NewWindowsOnlyIntoTheViewAHandlerGives) {
  peers::PeerServer server(peers::Tls::Trusted);
  server.Route("GET", "/page", [](const peers::Request&) {
    return peers::Response::Text(200,
                                 "<html><head><title>first</title></head><body style='margin:0'>"
                                 "<a href='/other' target='_blank' onclick=\"document.title='clicked'\" "
                                 "style='display:block;height:100vh'>x</a></body></html>",
                                 "text/html");
  });
  server.Route("GET", "/other", [](const peers::Request&) {
    return peers::Response::Text(200, "<html><head><title>other</title></head><body></body></html>", "text/html");
  });
  for (const bool handled : {false, true}) {
    SWkeWebkit view;
    SWkeWebkit target;
    std::wstring asked;
    if (handled) {
      view.Page()->onNewNav = [&](const std::wstring& url) -> QWebEngineView* {
        asked = url;
        return &target;
      };
    }
    ASSERT_TRUE(ShowAndLoad(view, server.WUrl("/page"), "first"));
    // A busy machine may show the page before it takes clicks: click until the page saw one.
    for (int i = 0; i < 10 && view.title() != "clicked"; ++i) {
      QTest::mouseClick(view.focusProxy(), Qt::LeftButton, {}, QPoint(100, 100));
      testsupport::WaitUntil([&] { return view.title() == "clicked"; }, std::chrono::seconds(3));
    }
    ASSERT_EQ(view.title(), "clicked");
    if (handled) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return target.title() == "other"; }, std::chrono::seconds(30)))
          << target.title().toStdString();
      EXPECT_EQ(asked, server.WUrl("/other"));
    } else {
      testsupport::SpinFor(std::chrono::milliseconds(1500));
      for (const auto& r : server.Requests()) EXPECT_NE(r.path, "/other") << "the link was followed";
    }
    EXPECT_EQ(view.url().path(), "/page") << handled;
    server.ClearRequests();
  }
}

}  // namespace
}  // namespace usertest
