// The program's frameless dialogs: one caption each (their own), dragged to move the window, a
// corner grip, a minimum that fits over the main window, Chinese window titles, and the login
// dialog's colours.
#include <functional>
#include <memory>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QSizeGrip>
#include <QTest>

#include <gtest/gtest.h>

#include "app/AppSetup.h"
#include "trayicon/VCodeDlg.h"
#include "trayicon/WebDlg.h"
#include "trayicon/WkeDlg.h"

namespace {

// The main window's smallest size: every dialog opened over it must fit.
constexpr QSize kMainWindowMinimum(640, 680);

struct Dialog {
  const char* name;
  std::function<QDialog*()> make;
  const char* caption;  // the handle a user drags
  bool grip;
};

const Dialog kDialogs[] = {
    {"captcha", [] { return new VCodeDlg; }, "vcode_caption", false},
    {"help", [] { return new WebDlg; }, "caption", true},
    {"login", [] { return new WkeDlg; }, "caption", true},
};

class DialogFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qApp->setStyleSheet(LoadStyleSheet()); }
  static void TearDownTestSuite() { qApp->setStyleSheet(QString()); }
};

TEST_F(DialogFrame, OneCaptionOfTheirOwnThatMovesTheWindow) {
  for (const Dialog& d : kDialogs) {
    SCOPED_TRACE(d.name);
    std::unique_ptr<QDialog> dialog(d.make());
    // No window-manager title bar above the layout's caption.
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog->windowFlags() & Qt::Dialog);
    EXPECT_TRUE(dialog->windowTitle().contains(QRegularExpression("[\\x{4e00}-\\x{9fff}]")))
        << dialog->windowTitle().toStdString();
    EXPECT_LE(dialog->minimumWidth(), kMainWindowMinimum.width());
    EXPECT_LE(dialog->minimumHeight(), kMainWindowMinimum.height());
    EXPECT_EQ(dialog->findChild<QSizeGrip*>() != nullptr, d.grip);

    dialog->setGeometry(100, 100, std::max(420, dialog->minimumWidth()), std::max(260, dialog->minimumHeight()));
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto* caption = dialog->findChild<QWidget*>(d.caption);
    ASSERT_NE(caption, nullptr);
    const QPoint before = dialog->pos();
    const QPoint at(caption->width() / 3, caption->height() / 2);
    QTest::mousePress(caption, Qt::LeftButton, {}, at);
    QTest::mouseMove(caption, at + QPoint(60, 40));
    QTest::mouseRelease(caption, Qt::LeftButton, {}, at + QPoint(60, 40));
    EXPECT_EQ(dialog->pos() - before, QPoint(60, 40));
    dialog->close();
  }
}

TEST_F(DialogFrame, TheLoginDialogTakesItsLayoutsColoursAndTitle) {
  WkeDlg dialog;
  dialog.SetPage(L"登录你的Tovi账号", L"");
  EXPECT_EQ(dialog.windowTitle().toStdString(), "登录你的Tovi账号");
  dialog.resize(600, 500);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QLabel* loading = dialog.LoadingText();
  ASSERT_TRUE(loading->isVisible());
  EXPECT_EQ(loading->palette().color(QPalette::WindowText).name().toStdString(), "#5bc091");
  EXPECT_EQ(loading->font().pixelSize(), 20);
  auto colourIn = [&](const char* name) {
    auto* w = dialog.findChild<QWidget*>(name);
    return w ? w->grab().toImage().pixelColor(w->width() - 60, w->height() - 3).name().toStdString() : "none";
  };
  EXPECT_EQ(colourIn("caption"), "#ffffff");
  // VARNEL_SCREENSHOTS (a folder): the dialog as it opens, before its page has painted.
  if (const QString dir = qEnvironmentVariable("VARNEL_SCREENSHOTS"); !dir.isEmpty())
    dialog.grab().save(dir + "/wkedlg-loading.png");
  // The page is not loaded: the content's own ground shows.
  dialog.View()->hide();
  EXPECT_EQ(colourIn("content"), "#f5f7f9");
}

}  // namespace
