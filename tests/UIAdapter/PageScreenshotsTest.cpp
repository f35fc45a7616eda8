// Pictures of both pages empty, busy and with errors. Written to $VARNEL_SCREENSHOTS (a folder)
// when set; otherwise only checked to render.
#include <QImage>
#include <QPixmap>

#include "UIAdapter/PagesFixture.h"

namespace {

// Puts the two download pages into three states and grabs a picture of each page in each state.
// The test starts with empty pages, stores queue rows and finished items in the database, and
// starts the pages again so that they load them. Progress lines are then fed directly to
// UIDowning, first for the busy pictures and then for the error ones, so no download has to run.
class PageScreenshotsTest : public pagetest::PagesTest {
 protected:
  void Shot(QWidget* page, const char* name) {
    QApplication::processEvents();
    const QImage image = page->grab().toImage();
    // An assert in a helper leaves only the helper: a failed picture marks the test as failed, but
    // the remaining steps still run.
    ASSERT_FALSE(image.isNull());
    const QByteArray dir = qgetenv("VARNEL_SCREENSHOTS");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QString::fromUtf8(dir) + "/" + name + ".png"));
    }
  }
  DownedItem Finished(const std::wstring& name, const std::wstring& size, const std::wstring& time) {
    DownedItem item;
    item.down_id = name + L"_1";
    item.server_filename = name;
    item.sizestr = size;
    // The shared counter gives each item a later time than the one before.
    item.down_time = ++stamp_;
    item.down_timestr = time;
    item.down_dir = Utf8ToWide(downDir_);
    // downDir_ already ends in a slash, so the name is simply appended. No file is created at this
    // path.
    item.down_file = item.down_dir + name;
    return item;
  }
};

TEST_F(PageScreenshotsTest, BothPagesEmptyBusyAndWithErrors) {
  pagetest::LoadSheets();
  Start();
  host_->resize(1600, 560);
  Shot(downing_, "downing-empty");
  Shot(downed_, "downed-empty");

  auto row = [&](const wchar_t* id, const wchar_t* name, int64_t size) {
    auto r = Row(id, L"waiting", name);
    // Row() fills in 1000 bytes, so the number and its text are both replaced to keep them in
    // step.
    r.size = size;
    r.sizestr = FormatSize(size);
    return r;
  };
  UIDowning::Instance().AddItems({row(L"w2", L"课程资料/第三章 练习题.pdf", 3400000),
                                  row(L"w1", L"纪录片 2026 第01集.mkv", 1850000000),
                                  row(L"s1", L"照片备份.zip", 734000000),
                                  row(L"d1", L"Debian 12 安装镜像.iso", 3900000000)});
  Settle();  // the queue is stored before the pages start again
  for (auto& item : {Finished(L"会议记录.docx", L"1.20MB", L"2026-12-14 09:12"),
                     Finished(L"旅行视频 4K.mp4", L"2.31GB", L"2026-12-15 08:40"),
                     Finished(L"<b>带标记的名字</b>.txt", L"12.0KB", L"2026-12-15 10:05")})
    DBHelper::Instance().SaveDowned(item);
  Start();
  host_->resize(1600, 560);
  // The new pages must have read back what was stored: four queued rows and three finished ones.
  ASSERT_EQ(Downing().Rows().size(), 4u);
  ASSERT_EQ(Downed().Rows().size(), 3u);
  UIDowning::Instance().OnProgress(L"s1,stop,已暂停,0,0,00:00:00");
  // The figures agree with each other: 1638000000 is 42 percent of the 3900000000 bytes given to
  // d1 above.
  UIDowning::Instance().OnProgress(L"d1,downing,12.40mb/s,42,1638000000,00:03:05");
  Downing().OnItemClick(1, DowningRow(1));
  Settle();
  Shot(downing_, "downing-busy");
  // Hovered just for the picture, and left again below so that the error picture starts from a
  // plain row.
  Downed().OnItemHover(0, DownedRow(0));
  Shot(downed_, "downed-busy");
  Downed().OnItemLeave(0, DownedRow(0));

  UIDowning::Instance().OnProgress(L"d1,error,crc校验失败,0,0,00:00:00");
  UIDowning::Instance().OnProgress(L"w2,error,网络错误,0,0,00:00:00");
  Downed().OnOpenFile(1);  // its file is gone
  Settle();
  Shot(downing_, "downing-errors");
  Shot(downed_, "downed-errors");
}

}  // namespace
