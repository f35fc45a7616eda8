/*
 * Exercises the settings page through its widgets and through OnServerInfo, which takes a key and
 * a text reported by the server. A test typically stages stored values or extra labels, calls
 * InitPage, acts on a named widget and compares what is shown, what DBHelper holds and what
 * AppContext says. DrainDb stands between a user action and the database read that checks it. The
 * checksum switch is also followed into DownloadFlow, and the last test measures the page's layout
 * at two widths.
 */
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QMimeDatabase>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

#include "SettingFixture.h"
#include "app/AppSetup.h"
#include "Utils/DbTasks.h"
#include "ariac/DownloadFlow.h"
#include "ariac/DownloadOneModel.h"

namespace {

// Receives every address handed to the desktop for the schemes a peer might name.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Constructor and destructor walk this same list, so each handler registered is also removed. A
  // link with a scheme not listed here would go to the real desktop instead of the recorder.
  static constexpr const char* kSchemes[] = {"http", "https", "file", "javascript", "data", "ftp", "vbscript"};
  UrlRecorder() {
    // Qt calls the handler by its method name through the meta-object system, which is why the
    // class has Q_OBJECT, Open is a slot and the .moc file is included further down.
    for (const char* s : kSchemes) QDesktopServices::setUrlHandler(s, this, "Open");
  }
  ~UrlRecorder() override {
    // The desktop service keeps a pointer to this object, so the handlers must be gone before it
    // is destroyed.
    for (const char* s : kSchemes) QDesktopServices::unsetUrlHandler(s);
  }
  QList<QUrl> opened;
 public slots:
  void Open(const QUrl& url) { opened.push_back(url); }
};

using Setting = SettingFixture;

// A finished 1 KiB file whose list named a wrong CRC-32: false when the check threw it away.
bool FinishedFileKept(const std::string& folder) {
  DowningItem row;
  row.share_fsid = L"verify-probe";
  row.path = row.server_filename = L"probe.bin";
  row.size = 1024;
  row.down_dir = Utf8ToWide(folder);
  row.down_state = L"waiting";
  auto model = std::make_shared<DownloadOneModel>(row);
  // The size repeats row.size, and 12345 is the listed checksum that the content does not have.
  EXPECT_EQ(model->SetLayout(1024, 12345, 1), L"success");
  model->file->SetTargetPath(Utf8ToWide(folder) + L"probe.bin");
  // Keep the order: the target path is set, then the temporary name is built, and the file is open
  // before the final step is asked to save it.
  model->file->BuildTempName(0);
  EXPECT_EQ(model->file->TryOpen(), 1);
  return DownloadFlow::r4_SaveToFinalFile(model);
}

}  // namespace

TEST_F(Setting, FirstStartShowsNoFolderAndTheCheckOff) {
  // Starts from the opposite value, so the later false can only come from initialising the page.
  AppContext::Instance().verify_tovi_hash = true;
  InitPage();
  EXPECT_EQ(Find<QLabel>("setting_input_downdir")->text(), "未选择");
  auto* combo = Find<QComboBox>("setting_cmb_filehash");
  EXPECT_EQ(combo->currentText(), "关闭校验,等待的时间太长了");
  EXPECT_EQ(combo->itemText(1), "开启校验,我一定要确认文件没有损坏");
  EXPECT_FALSE(AppContext::Instance().verify_tovi_hash);
  EXPECT_EQ(UISetting::Instance().DownPath(), L"");
  // Showing the empty folder saved nothing.
  DrainDb();
  EXPECT_EQ(DBHelper::Instance().GetConfigData("DownPath"), L"");
  for (auto [name, text] : {std::pair{"setting_btn_selectdir", "选择文件夹"}, {"setting_btn_exit", "关闭程序"},
                            {"setting_btn_updatever", "检查更新"}, {"setting_btn_helptovilogin", "Tovi登录下载"},
                            {"setting_btn_helpwinmove", "窗口拖动"}})
    EXPECT_EQ(Find<QPushButton>(name)->text(), QString::fromUtf8(text)) << name;
}

TEST_F(Setting, StoredSettingsAreShownAtStart) {
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData("DownPath", L"/srv/下载/"));
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData("FileHash", L"1"));
  InitPage();
  EXPECT_EQ(Find<QLabel>("setting_input_downdir")->text(), "/srv/下载/");
  EXPECT_EQ(Find<QComboBox>("setting_cmb_filehash")->currentIndex(), 1);
  EXPECT_TRUE(AppContext::Instance().verify_tovi_hash);
  EXPECT_EQ(UISetting::Instance().DownPath(), L"/srv/下载/");

  // Only exactly "1" switches the check on.
  ASSERT_TRUE(DBHelper::Instance().SaveConfigData("FileHash", L"11"));
  // The stored value is read when a page is initialised, so a new page is needed to pick up the
  // change. "11" would pass a test that looked only at the first character.
  NewPage();
  InitPage();
  EXPECT_EQ(Find<QComboBox>("setting_cmb_filehash")->currentIndex(), 0);
  EXPECT_FALSE(AppContext::Instance().verify_tovi_hash);
}

TEST_F(Setting, ChosenFolderGetsATrailingSeparatorAndIsSaved) {
  InitPage();
  const QString chosen = QString::fromStdString(dir_.dir()) + "选择的 文件夹";
  ASSERT_TRUE(QDir().mkpath(chosen));
  // A download's temporary file whose first bytes read as a picture: the dialog tells its kind by
  // its name, without reading it (on a busy FUSE disk each read holds the window).
  const QString temp = chosen + "/x.bin.tovi";
  ASSERT_TRUE(testsupport::WriteFile(temp.toStdString(), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0')));
  QString kind;
  // The answer is set up before the click, because the label is compared as soon as click()
  // returns. The lambda writes to kind by reference, so kind has to outlive the dialog.
  AnswerNext<QFileDialog>([chosen, temp, &kind](QFileDialog* dlg) {
    kind = dlg->iconProvider()->type(QFileInfo(temp));
    dlg->setDirectory(chosen);
    // accept is protected in QFileDialog, so it is invoked by name as a slot.
    QMetaObject::invokeMethod(dlg, "accept");
  });
  Find<QPushButton>("setting_btn_selectdir")->click();
  EXPECT_EQ(Find<QLabel>("setting_input_downdir")->text(), chosen + "/");
  DrainDb();
  EXPECT_EQ(ToQ(DBHelper::Instance().GetConfigData("DownPath")), chosen + "/");
  EXPECT_EQ(ToQ(UISetting::Instance().DownPath()), chosen + "/");
  EXPECT_FALSE(kind.isEmpty());
  EXPECT_NE(kind, QMimeDatabase().mimeTypeForName("image/png").comment());

  // Cancelling changes nothing, shown or stored.
  AnswerNext<QFileDialog>([](QFileDialog* dlg) { dlg->reject(); });
  Find<QPushButton>("setting_btn_selectdir")->click();
  EXPECT_EQ(Find<QLabel>("setting_input_downdir")->text(), chosen + "/");
  DrainDb();
  EXPECT_EQ(ToQ(DBHelper::Instance().GetConfigData("DownPath")), chosen + "/");
}

TEST_F(Setting, SwitchingTheCheckOnSavesItAndFinishedDownloadsAreVerified) {
  InitPage();
  const std::string folder = dir_.dir();
  EXPECT_TRUE(FinishedFileKept(folder));  // off: the wrong checksum goes unnoticed
  // Removed so that the exists check after the second run cannot be met by the file kept in the
  // first.
  std::filesystem::remove(folder + "probe.bin");

  auto* combo = Find<QComboBox>("setting_cmb_filehash");
  combo->setCurrentIndex(1);
  DrainDb();
  EXPECT_EQ(DBHelper::Instance().GetConfigData("FileHash"), L"1");
  EXPECT_TRUE(AppContext::Instance().verify_tovi_hash);
  EXPECT_FALSE(FinishedFileKept(folder));
  EXPECT_FALSE(std::filesystem::exists(folder + "probe.bin"));

  combo->setCurrentIndex(0);
  DrainDb();
  EXPECT_EQ(DBHelper::Instance().GetConfigData("FileHash"), L"0");
  EXPECT_FALSE(AppContext::Instance().verify_tovi_hash);
}

TEST_F(Setting, ServerStatusColoursAndNotice) {
  auto* status = new QLabel(window_.get());
  status->setObjectName("txt_fuwuqi");
  auto* notice = new QLabel(window_.get());
  notice->setObjectName("txt_xianzhi");
  InitPage();
  const struct {
    const char* text;
    const char* colour;
  } cases[] = {
      {"正在连接到服务器中...耐心等", "#ff4d4f"},
      {"无法连接到服务器，请稍后再试", "#ff4d4f"},
      {"服务器运行正常 <b>在线</b>", "#2ec17c"},
  };
  for (const auto& c : cases) {
    // Both the connecting and the failed text expect red, and only the running one green. That
    // third text contains tags, which must appear as typed.
    UISetting::Instance().OnServerInfo(L"fuwu", Utf8ToWide(c.text));
    EXPECT_EQ(status->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(status->property("colorText").toString(), c.colour) << c.text;
    // The label is never shown here, so its style has to be applied explicitly before the palette
    // can be read.
    status->ensurePolished();
    EXPECT_EQ(status->palette().color(QPalette::WindowText).name(), QString::fromLatin1(c.colour)) << c.text;
  }
  UISetting::Instance().OnServerInfo(L"xianzhi", L"今日流量已用完<img src=x>");
  EXPECT_EQ(notice->text(), "今日流量已用完<img src=x>");
  EXPECT_EQ(notice->textFormat(), Qt::PlainText);
  // A key the page does not know must leave the earlier notice untouched.
  UISetting::Instance().OnServerInfo(L"other", L"x");
  EXPECT_EQ(notice->text(), "今日流量已用完<img src=x>");

  // Without the status line (no downloading page) the report is dropped.
  delete status;
  // No expectation follows: the test passes if the call returns with the label already deleted.
  UISetting::Instance().OnServerInfo(L"fuwu", L"无法连接到服务器，请稍后再试");
}

TEST_F(Setting, ProjectLinkOpensOnlyWebAddresses) {
  InitPage();
  UrlRecorder recorder;
  auto* link = Find<QLabel>("setting_github");
  const struct {
    const char* value;
    bool opens;
  } cases[] = {
      {"https://github.com/varnel/varnel", true},
      {"http://127.0.0.1:8080/项目", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(document.cookie)//http://x", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox", false},
      {"ftp://example.com/x", false},
      {"github.com/varnel", false},
      {"varnel", false},
      {"http://", false},
      {"https:///no-host", false},
      {"http://exa mple.com/", false},
      {"<a href='https://x.example'>点我</a>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    recorder.opened.clear();
    const QString value = QString::fromUtf8(c.value);
    UISetting::Instance().OnServerInfo(L"github", FromQ(value));
    EXPECT_EQ(link->text(), value);
    EXPECT_EQ(link->textFormat(), Qt::PlainText);
    QTextDocument tip;
    // The tooltip is parsed as HTML and turned back into text; getting the value back proves its
    // markup was escaped.
    tip.setHtml(link->toolTip());
    EXPECT_EQ(tip.toPlainText(), value);
    QTest::mouseClick(link, Qt::LeftButton);
    if (c.opens) {
      // A fatal assertion, because the next line reads element 0 and the list could be empty.
      ASSERT_EQ(recorder.opened.size(), 1) << c.value;
      EXPECT_EQ(recorder.opened[0], QUrl(value));
    } else {
      EXPECT_TRUE(recorder.opened.isEmpty()) << c.value;
    }
  }
}

TEST_F(Setting, SameVersionOpensNothing) {
  InitPage();
  bool dialogSeen = false;
  QTimer watch;
  // A modal dialog runs its own event loop, which would keep OnServerInfo from returning. Timers
  // still fire inside it, so this one notes the dialog and closes it, and the test fails instead
  // of hanging.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (auto* modal = QApplication::activeModalWidget()) {
      dialogSeen = true;
      modal->close();
    }
  });
  watch.start(20);
  UISetting::Instance().OnServerInfo(L"newver", L"v1.2.16");
  testsupport::SpinFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(dialogSeen);
}

TEST_F(Setting, ExitButtonSendsCommandSix) {
  InitPage();
  Find<QPushButton>("setting_btn_exit")->click();
  // The command may arrive after click() returns, hence the wait. Comparing the whole vector also
  // rejects a second command that has already arrived.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !window_->commands.empty(); }));
  EXPECT_EQ(window_->commands, std::vector<int>{6});
}

#include "UISettingTest.moc"

// At the window's starting width (720, so a 700-wide page) and at its smallest (640: a 620-wide
// page), with the program's font and style sheet, every button and text of the page shows whole:
// the help buttons and the footer wrap onto a further line instead of running past the edge.
TEST_F(Setting, EveryLabelIsWholeFromTheStartingWidthDownToTheSmallest) {
  // Font and style sheet belong to the whole application and are put back at the end. Only
  // non-fatal expectations are used in between, since a fatal one would return before the restore.
  const QFont before = QApplication::font();
  QApplication::setFont(AppFont());
  qApp->setStyleSheet(LoadStyleSheet());
  InitPage();
  // Gives the link a text to measure; widgets with empty text are skipped below.
  UISetting::Instance().OnServerInfo(L"github", L"https://example.invalid/varnel");
  window_->show();
  for (int width : {700, 620}) {
    SCOPED_TRACE(width);
    window_->resize(width, 640);
    page_->setGeometry(0, 0, width, 640);
    // Lets pending layout work finish before any geometry is read.
    QApplication::processEvents();
    int buttons = 0, texts = 0;
    auto whole = [&](QWidget* w) {
      if (!w->isVisible() || w->property("text").toString().isEmpty()) return;
      const std::string name = w->objectName().toStdString();
      const QRect shown(w->mapTo(page_, QPoint(0, 0)), w->size());
      auto* label = qobject_cast<QLabel*>(w);
      // A wrapping label may be narrower than its size hint and still show all its text, so only
      // the edge checks apply to it.
      if (!label || !label->wordWrap()) {
        EXPECT_GE(w->width(), w->sizeHint().width()) << name;
      }
      // QRect::right() is left + width - 1, so on a 620-wide page the last allowed column is 619.
      EXPECT_LE(shown.right(), page_->width() - 1) << name;
      EXPECT_LE(shown.bottom(), page_->height() - 1) << name;
    };
    for (QPushButton* b : page_->findChildren<QPushButton*>()) {
      buttons += b->objectName().startsWith("setting_btn_help") ? 1 : 0;
      whole(b);
    }
    for (QLabel* l : page_->findChildren<QLabel*>()) {
      ++texts;
      whole(l);
    }
    // The counts guard against a search that finds nothing and so checks nothing.
    EXPECT_EQ(buttons, 7);
    EXPECT_GT(texts, 8);
    // VARNEL_SCREENSHOTS (a folder): the page at this width, for the docs.
    if (const QString dir = qEnvironmentVariable("VARNEL_SCREENSHOTS"); !dir.isEmpty())
      page_->grab().toImage().convertToFormat(QImage::Format_RGB32).save(dir + QString("/setting-%1.png").arg(width));
  }
  qApp->setStyleSheet(QString());
  QApplication::setFont(before);
}
