// Pictures of the add-link page and the captcha dialog for the docs. Runs only when
// VARNEL_SCREENSHOTS_DIR names a folder: VARNEL_SCREENSHOTS_DIR=docs/screenshots build/tests/UIAdapter/addnew_screenshots
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include "AddNewFixture.h"
#include "app/AppSetup.h"
#include "trayicon/VCodeDlg.h"

namespace addnewtest {
namespace {

class AddNewScreenshots : public AddNewFixture {
 protected:
  void SetUp() override {
    folder_ = qEnvironmentVariable("VARNEL_SCREENSHOTS_DIR");
    if (folder_.isEmpty()) GTEST_SKIP() << "VARNEL_SCREENSHOTS_DIR not set";
    // As the program looks: its font and style sheet.
    QApplication::setFont(AppFont());
    qApp->setStyleSheet(LoadStyleSheet());
    AddNewFixture::SetUp();
  }
  void Save(QWidget* widget, const char* name) {
    testsupport::SpinFor(std::chrono::milliseconds(100));
    // A page is not a window: without the conversion its picture would carry an alpha channel.
    ASSERT_TRUE(widget->grab().toImage().convertToFormat(QImage::Format_RGB32).save(folder_ + "/" + name));
  }
  QString folder_;
};

TEST_F(AddNewScreenshots, Pages) {
  Find<QLabel>("txt_xianzhi")->setText("每天限流量 20G");
  Save(page_, "addnew-empty.png");
  ui().ShowBusy();
  testsupport::SpinFor(std::chrono::milliseconds(300));  // a frame of the way round
  Save(page_, "addnew-busy.png");
  ui().Reset();

  UISetting::Instance().SetDownPath(L"/home/user/下载/");
  std::vector<ShareFileNode> season;
  for (int k = 1; k <= 16; ++k) season.push_back(File(std::to_wstring(k), L"/剧集/第一季/第" + std::to_wstring(k) + L"集.mkv", 734003200));
  ui().ShowFileList(L"bd", L"分享 电视剧合集 创建于 2020-07-14",
                    {Folder(L"100", L"/剧集", {Folder(L"101", L"/剧集/第一季", std::move(season)), Folder(L"102", L"/剧集/空文件夹", {})}),
                     File(L"200", L"/说明.txt", 2048)});
  Adapter()->OnItemClick(3);  // one episode off: its folders partly checked
  Save(page_, "addnew-tree.png");

  VCodeDlg dialog;
  QImage captcha(180, 60, QImage::Format_RGB32);
  captcha.fill(QColor(0xe8, 0xf0, 0xfa));
  {
    QPainter painter(&captcha);
    painter.setFont(QFont("DejaVu Sans", 28, QFont::Bold));
    painter.setPen(QColor(0x33, 0x55, 0x99));
    painter.drawText(captcha.rect(), Qt::AlignCenter, "a b 1 2");
  }
  dialog.imageControl()->setPixmap(QPixmap::fromImage(captcha));
  dialog.findChild<QLineEdit*>("input_code")->setText("ab12");
  dialog.show();
  Save(&dialog, "vcode.png");
}

}  // namespace
}  // namespace addnewtest
