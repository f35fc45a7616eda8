// The program itself with a user at the keyboard: the real entry and main window, and a driver
// that works it with mouse and key events only, phase by phase (VARNEL_E2E_PHASE). It reads
// what is on screen to know when to go on and prints a line per step.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "UIAdapter/AdapterListView.h"
#include "UIAdapter/AdapterTreeView.h"
#include "UIAdapter/AddNewTreeAdapter.h"
#include "Utils/AppContext.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "app/MainDlg.h"
#include "app/VarnelMain.h"

namespace {

QString Env(const char* name) { return qEnvironmentVariable(name); }

class Driver {
 public:
  explicit Driver(CMainDlg& window) : window_(window) {}

  void Run(const QString& phase) {
    if (phase == "1") PhaseOne();
    else if (phase == "3") PhaseThree();
    else Fail("unknown phase " + phase);
  }

 private:
  // ---- what a user sees and does
  template <class T = QWidget>
  T* Find(const char* name, QWidget* in = nullptr) {
    return (in ? in : static_cast<QWidget*>(&window_))->findChild<T*>(QString::fromLatin1(name));
  }
  template <class T = QWidget>
  T* Must(const char* name, QWidget* in = nullptr) {
    T* w = Find<T>(name, in);
    if (!w) Fail(QStringLiteral("no widget ") + name);
    return w;
  }
  static QWidget* TopLevel(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String(name) && w->isVisible()) return w;
    return nullptr;
  }
  void Step(const QString& what) {
    std::printf("step %d ok %s\n", ++step_, qPrintable(what));
    std::fflush(stdout);
  }
  [[noreturn]] void Fail(const QString& what) {
    std::printf("FAIL step %d: %s\n", step_ + 1, qPrintable(what));
    if (!Env("VARNEL_SCREENSHOTS_DIR").isEmpty()) window_.grab().save(Env("VARNEL_SCREENSHOTS_DIR") + "/e2e-fail.png");
    std::fflush(stdout);
    std::_Exit(3);
  }
  void WaitFor(const std::function<bool()>& done, const QString& what, int ms = 30000) {
    if (QTest::qWaitFor(done, ms)) return;
    Fail("waited " + QString::number(ms / 1000.0) + " s for " + what + "; " + Seen());
  }
  // What is on screen and in the log, for a failure to explain itself.
  QString Seen() {
    QString shown;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) shown += QStringLiteral(" %1(%2)").arg(w->objectName(), w->metaObject()->className());
    QString texts;
    QWidget* page = Find<QStackedWidget>("menutabctrl") ? CurrentPage() : nullptr;
    if (page)
      for (QLabel* l : page->findChildren<QLabel*>())
        if (l->isVisible() && !l->text().isEmpty()) texts += " [" + l->text().left(60) + "]";
    for (QLineEdit* e : window_.findChildren<QLineEdit*>())
      if (!e->text().isEmpty()) texts += " " + e->objectName() + "=[" + e->text().left(80) + "]";
    texts += " clipboard=[" + QGuiApplication::clipboard()->text().left(80) + "]";
    return "windows:" + shown + "; page " + (page ? page->objectName() : QStringLiteral("none")) + ", texts:" + texts +
           "; lists:" + ListRows() + "\nlog tail:\n" + LogTail();
  }
  // Every list of the window, row by row: name, progress, state, speed and sizes as shown.
  QString ListRows() {
    QString out;
    for (AdapterListView* view : window_.findChildren<AdapterListView*>()) {
      if (Rows(view) == 0) continue;
      out += " " + view->objectName() + "(" + QString::number(Rows(view)) + "):";
      for (int i = 0; i < Rows(view); ++i) {
        QString cells;
        for (const char* name : {"listitem_filename", "listitem_fileprog", "listitem_state", "listitem_speed",
                                 "listitem_filesizedowned", "listitem_filesize"}) {
          const QString text = Label(view->RowAt(i), name);
          if (!text.isEmpty()) cells += (cells.isEmpty() ? "" : " | ") + text;
        }
        out += " [" + (view->RowAt(i) ? cells : QStringLiteral("not built")) + "]";
      }
    }
    return out;
  }
  // The end of the program's own log.
  static QString LogTail() {
    LogFlush();
    const QDir dir(QString::fromStdString(WideToUtf8(AppContext::Instance().data_dir)));
    QString text;
    for (const QString& name : dir.entryList({"Varnel_*.log"}, QDir::Files, QDir::Name)) {
      QFile file(dir.filePath(name));
      if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
    }
    return text.size() > 3000 ? "..." + text.right(3000) : text;
  }
  // A user clicks only what is on screen.
  void Click(QWidget* w, QPoint at = {}) {
    WaitFor([&] { return w->isVisible() && w->isEnabled(); }, w->objectName() + " on screen", 10000);
    QTest::mouseMove(w, at.isNull() ? w->rect().center() : at);
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
  }
  // Key presses for `text`; a character beyond ASCII comes as its text, the way an input
  // method hands it over.
  static void Keys(QWidget* w, const QString& text) {
    for (const QChar c : text) {
      if (c.unicode() < 0x80) QTest::keyClick(w, c.toLatin1());
      else QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
  // Clicks into a line edit, clears it as a user would and types `text`.
  void Type(QLineEdit* edit, const QString& text) {
    Click(edit);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    Keys(edit, text);
  }
  QWidget* CurrentPage() { return Must<QStackedWidget>("menutabctrl")->currentWidget(); }
  void GoTo(const char* menu, const char* page) {
    Click(Must(menu));
    WaitFor([&] { return CurrentPage() && CurrentPage()->objectName() == QLatin1String(page); },
            QStringLiteral("page ") + page);
  }
  void Shot(QWidget* w, const QString& name) {
    const QString dir = Env("VARNEL_SCREENSHOTS_DIR");
    if (dir.isEmpty()) return;
    QTest::qWait(400);  // the last repaint
    QDir().mkpath(dir);
    w->grab().save(dir + "/e2e-" + name + ".png");
  }
  static int Rows(AdapterListView* view) { return view->Adapter() ? view->Adapter()->getCount() : 0; }
  static QString Label(QWidget* row, const char* name) {
    auto* l = row ? row->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->property("text").toString() : QString();
  }
  // The built row of `view` whose file name reads `name`.
  static QWidget* RowNamed(AdapterListView* view, const QString& name) {
    for (int i = 0; i < Rows(view); ++i) {
      QWidget* row = view->RowAt(i);
      if (row && Label(row, "listitem_filename") == name) return row;
    }
    return nullptr;
  }
  // Points at the row named `name` and clicks its button `button`.
  void ClickInRow(AdapterListView* view, const QString& name, const char* button) {
    QWidget* row = nullptr;
    WaitFor([&] { return (row = RowNamed(view, name)) != nullptr; }, "the row of " + name);
    QTest::mouseMove(row);
    row = RowNamed(view, name);
    if (!row) Fail("the row of " + name + " went away; " + Seen());
    Click(Must(button, row));
  }
  // The tree rows on screen, by file name.
  static std::vector<std::pair<QWidget*, QString>> TreeRows(AdapterTreeView* tree) {
    std::vector<std::pair<QWidget*, QString>> out;
    for (TreeRow* row : tree->findChildren<TreeRow*>()) {
      auto* name = row->findChild<ElidedLabel*>("listitem_filename");
      if (row->isVisible() && row->node() >= 0 && name) out.emplace_back(row, name->text());
    }
    return out;
  }
  static QWidget* TreeRowNamed(AdapterTreeView* tree, const QString& name) {
    for (auto& [row, text] : TreeRows(tree))
      if (text == name) return row;
    return nullptr;
  }
  // Runs `answer` once a window that `find` looks for is up, from the loop of whatever modal
  // dialog `open` runs (never blocking: `open` may still be on its way to the click).
  void WhenShown(const std::function<QWidget*()>& find, const std::function<void(QWidget*)>& answer,
                 const std::function<void()>& open, const QString& what) {
    bool answered = false;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* w = find();
      if (!w || answered) return;
      poll.stop();
      answer(w);
      answered = true;
    });
    poll.start();
    open();
    WaitFor([&] { return answered; }, what, 60000);
  }
  // Answers the folder dialog that `open` brings up with `folder`, typed into its name field.
  void PickFolder(const std::function<void()>& open, const QString& folder, const QString& shot = {}) {
    WhenShown([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); },
              [&](QWidget* dialog) {
                if (!shot.isEmpty()) Shot(dialog, shot);
                auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                if (!name) Fail("the folder dialog has no name field");
                // Keys reach the field as a user's do only once it has the focus: before, the dialog
                // writes the names it selects while its folder list loads into the field, over what
                // is being typed.
                dialog->activateWindow();
                name->setFocus(Qt::OtherFocusReason);
                WaitFor([&] { return name->hasFocus(); }, "the folder dialog's name field to have the focus");
                Type(name, folder);
                if (name->text() != folder) Fail("the folder dialog's name field holds [" + name->text() + "]");
                QTest::keyClick(name, Qt::Key_Return);
              },
              open, "the folder dialog");
  }
  QString Folder(const char* var) {
    QString f = Env(var);
    if (!f.endsWith('/')) f += '/';
    return f;
  }

  // ---- phases
  void PhaseOne() {
    WaitFor([&] { return CurrentPage()->objectName() == "page_user"; }, "the cloud page after connecting", 60000);
    Step("connected, cloud page shown");
    Shot(&window_, "user-empty");
    LogIn();

    GoTo("menuitem_home", "page_home");
    Type(Must<QLineEdit>("home_input_search"), Env("VARNEL_E2E_KEYWORD"));
    QTest::keyClick(Must<QLineEdit>("home_input_search"), Qt::Key_Return);
    auto* results = Must<AdapterListView>("home_list_view");
    WaitFor([&] { return Rows(results) == 1 && results->RowAt(0) && Find("home_list_searching")->isHidden(); },
            "one search result");
    Step("search result: " + Label(results->RowAt(0), "listitem_filename"));
    Shot(&window_, "home");
    QWidget* result = results->RowAt(0);
    QTest::mouseMove(result);
    Click(Must("home_btn_down", result));
    WaitFor([&] { return CurrentPage()->objectName() == "page_addnew"; }, "the add-link page");
    WaitFor([&] { return Must<QLineEdit>("addnew_input_link")->text() == Env("VARNEL_E2E_OPEN_LINK"); },
            "the result's link in the add-link page");
    Click(Must("addnew_btn_link"));  // an open share's link waits for the user to submit it
    auto* tree = Must<AdapterTreeView>("addnew_tree_view");
    WaitFor([&] { return Must("addnew_div_files")->isVisible() && TreeRows(tree).size() == 1; },
            "the result's share resolved");
    Step("result opened: " + Must<QLabel>("addnew_txt_linkinfo")->text());

    Click(Must("addnew_btn_chance"));  // 关闭: back to the link form
    Type(Must<QLineEdit>("addnew_input_link"), Env("VARNEL_E2E_LINK"));
    Type(Must<QLineEdit>("addnew_input_pwd"), Env("VARNEL_E2E_CODE"));
    Click(Must("addnew_btn_link"));
    QWidget* captcha = nullptr;
    WaitFor([&] {
      captcha = TopLevel("dlg_vcode");
      auto* img = captcha ? Find<QLabel>("img_code", captcha) : nullptr;
      return img && !img->pixmap().isNull();
    }, "the captcha dialog with its picture");
    Shot(captcha, "captcha");
    Type(Must<QLineEdit>("input_code", captcha), Env("VARNEL_E2E_CAPTCHA"));
    Click(Must("btn_code", captcha));
    WaitFor([&] { return Must("addnew_div_files")->isVisible() && TreeRows(tree).size() == 5; },
            "the coded share's tree (5 rows)");
    Step("coded share opened after the captcha");
    QWidget* skip = nullptr;
    WaitFor([&] { return (skip = TreeRowNamed(tree, Env("VARNEL_E2E_SKIP"))) != nullptr; }, "the row to leave out");
    Click(skip, QPoint(150, skip->height() / 2));
    const QString summary = Must<QLabel>("addnew_filetree_state")->text();
    Step("one file unchecked: " + summary);
    Shot(&window_, "addnew");
    PickFolder([&] { Click(Must("addnew_btn_selectdir")); }, Folder("VARNEL_E2E_DOWNDIR"), "folder-dialog");
    WaitFor([&] { return Must<QLineEdit>("addnew_input_downdir")->text() == Folder("VARNEL_E2E_DOWNDIR"); },
            "the chosen folder in the add-link page");
    Click(Must("addnew_btn_downselect"));
    WaitFor([&] { return CurrentPage()->objectName() == "page_downing"; }, "the downloading page");
    auto* downing = Must<AdapterListView>("downing_list_view");
    auto* finished = Must<AdapterListView>("downed_list_view");
    // A small file may be done, and gone from this page, before the driver looks.
    WaitFor([&] { return Rows(downing) + Rows(finished) == 3; }, "three rows downloading or finished");
    Step("three files queued, " + QString::number(Rows(finished)) + " finished already");

    const QString big = Env("VARNEL_E2E_BIG");
    auto progress = [&] {
      QWidget* row = RowNamed(downing, big);
      return row ? Label(row, "listitem_fileprog").remove('%').toInt() : -1;
    };
    // Far enough for whole parts to be done: those are what a stop or a restart keeps.
    WaitFor([&] { return progress() >= 35; }, "the big file a third done", 60000);
    Shot(&window_, "downing");
    ClickInRow(downing, big, "downing_btn_stop");
    WaitFor([&] { return Label(RowNamed(downing, big), "listitem_state") == "已暂停"; }, "the big file stopped");
    const int stoppedAt = progress();
    // Nothing to wait for: what is checked is that nothing happens.
    QTest::qWait(1200);
    if (progress() != stoppedAt)
      Fail("progress moved while stopped, from " + QString::number(stoppedAt) + "% to " + QString::number(progress()) +
           "%; " + Seen());
    Step("stopped at " + QString::number(stoppedAt) + "%");
    ClickInRow(downing, big, "downing_btn_start");
    WaitFor([&] { return progress() >= stoppedAt + 5 && progress() < 90; }, "the big file going on", 60000);
    Step("resumed: mid-download at " + QString::number(progress()) + "%");
    // The parent ends the program here (kill -9).
    (void)QTest::qWaitFor([] { return false; }, 120000);
    Fail("not killed");
  }

  void LogIn() {
    auto* combo = Must<QComboBox>("user_cmb_userlist");
    // With no account yet the list holds only the new-account entry, and a click opens the login.
    if (combo->count() != 1) Fail("an account is stored already");
    Click(combo);
    QWidget* dialog = nullptr;
    QWebEngineView* view = nullptr;
    WaitFor([&] {
      dialog = TopLevel("wkedlg");
      view = dialog ? dialog->findChild<QWebEngineView*>() : nullptr;
      return view && view->title().contains(QStringLiteral("登录")) && !Find("loading", dialog)->isVisible();
    }, "the login page", 60000);
    Step("login dialog shows the login page");
    // The account field has autofocus; a user clicks into the page first.
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    auto active = [&] {
      QString id = "?";
      bool done = false;
      view->page()->runJavaScript("document.activeElement ? document.activeElement.id : ''", [&](const QVariant& v) {
        id = v.toString();
        done = true;
      });
      (void)QTest::qWaitFor([&] { return done; }, 10000);
      return id;
    };
    for (int i = 0; i < 6 && active() != "account"; ++i) QTest::keyClick(input, Qt::Key_Tab);
    if (const QString id = active(); id != "account")
      Fail("the account field never took the focus, \"" + id + "\" had it");
    Keys(input, Env("VARNEL_E2E_ACCOUNT"));
    QTest::keyClick(input, Qt::Key_Tab);
    WaitFor([&] { return active() == "password"; }, "the password field");
    Keys(input, Env("VARNEL_E2E_PASSWORD"));
    Shot(dialog, "login");
    QTest::keyClick(input, Qt::Key_Return);
    QPointer<QWidget> watch = dialog;
    WaitFor([&] { return watch.isNull() || !watch->isVisible(); }, "the login dialog to close", 60000);
    auto* list = Must<AdapterListView>("user_list_view");
    WaitFor([&] { return combo->count() == 2 && combo->currentData().toInt() > 0 && Rows(list) == 3; },
            "the account's drive listed");
    Step("logged in as " + combo->currentText() + ", " + QString::number(Rows(list)) + " entries");
    Shot(&window_, "user");
  }

  void PhaseThree() {
    WaitFor([&] { return CurrentPage()->objectName() == "page_user"; }, "the cloud page after connecting", 60000);
    GoTo("menuitem_downed", "page_downed");
    auto* downed = Must<AdapterListView>("downed_list_view");
    WaitFor([&] { return Rows(downed) == 3; }, "three finished files");
    Step("three finished files listed");
    Shot(&window_, "downed");
    ClickInRow(downed, Env("VARNEL_E2E_BIG"), "downed_btn_dir");
    Step("asked to show the big file in its folder");

    GoTo("menuitem_setting", "page_setting");
    const QString folder = Folder("VARNEL_E2E_DOWNDIR2");
    PickFolder([&] { Click(Must("setting_btn_selectdir")); }, folder);
    WaitFor([&] { return Must<QLabel>("setting_input_downdir")->text() == folder; }, "the new folder shown");
    auto* check = Must<QComboBox>("setting_cmb_filehash");
    Click(check);
    QWidget* popup = nullptr;
    WaitFor([&] { return (popup = QApplication::activePopupWidget()) != nullptr; }, "the file check list");
    QWidget* list = popup->findChild<QAbstractItemView*>();
    if (!list) Fail("the file check list has no items");
    QTest::keyClick(list, Qt::Key_End);
    QTest::keyClick(list, Qt::Key_Return);
    WaitFor([&] { return check->currentIndex() == 1; }, "file check on");
    Step("settings: folder " + folder + ", file check " + check->currentText());
    Shot(&window_, "setting");

    WhenShown([] { return TopLevel("dlg_webdlg"); },
              [&](QWidget* dialog) {
                QWebEngineView* view = dialog->findChild<QWebEngineView*>();
                WaitFor([&] { return view && view->title() == QStringLiteral("帮助"); }, "the help page", 60000);
                Step("help dialog: " + Must<QLabel>("title", dialog)->text());
                Shot(dialog, "help");
                Click(Must("btn_close", dialog));
              },
              [&] { Click(Must("setting_btn_helpsearch")); }, "the help dialog");
    WaitFor([&] { return !TopLevel("dlg_webdlg"); }, "the help dialog closed");
    Step("help dialog closed");
    // The parent quits through the tray icon now.
    std::printf("ready for the tray\n");
    std::fflush(stdout);
  }

  CMainDlg& window_;
  int step_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const QString phase = Env("VARNEL_E2E_PHASE");
  return VarnelMain(argc, argv, [phase](CMainDlg& window) {
    QTimer::singleShot(0, &window, [&window, phase] {
      Driver driver(window);
      driver.Run(phase);
    });
  });
}
