// The search page's figures: 1,000 result rows shown (the page's ShowResults until the page has
// painted), against one row in the same run; and one colour-text row painted, against Qt's own
// one-colour text of the same line.
//
//   home_bench [runs]   (default 20; offscreen unless QT_QPA_PLATFORM says otherwise)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include "BenchUtil.h"
#include "UIAdapter/UIHome.h"
#include "trayicon/ColorText.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;

std::vector<SearchResultItem> Rows(int n) {
  std::vector<SearchResultItem> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({L"https://pan.baidu.com/s/1" + std::to_wstring(i), L"分享者" + std::to_wstring(i), L"42",
                    L"电影合集 第" + std::to_wstring(i) + L"部 [1080p] 国语中字.mkv", L"1.50GB"});
  }
  return rows;
}

// Seconds from ShowResults until the page has painted once.
double ShowTime(QWidget& page, const std::vector<SearchResultItem>& rows) {
  UIHome::Instance().ShowResults({});
  page.repaint();
  const auto start = Clock::now();
  UIHome::Instance().ShowResults(rows);
  page.repaint();
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  QWidget page;
  UIHome::Instance().Init(&page);
  page.resize(900, 680);
  page.show();
  QCoreApplication::processEvents();

  const auto thousand = Rows(1000);
  const auto one = Rows(1);
  std::vector<double> many, single;
  for (int r = 0; r < runs; ++r) {
    many.push_back(ShowTime(page, thousand));
    single.push_back(ShowTime(page, one));
  }
  const double m = Median(many), s = Median(single);
  std::printf("1000 result rows shown: median %.2f ms (target 100 ms); 1 row: %.2f ms; ratio %.2f\n", m * 1e3, s * 1e3,
              m / s);

  // One row's file name, as the search worker's error message has it.
  const QString text = QStringLiteral("搜索[电影合集 1080p]时发生错误[网络错误],请重试");
  const QString plain = QString(text).remove(u'[').remove(u']');
  QFont font = page.font();
  font.setPixelSize(18);
  ColorText control;
  control.setFont(font);
  control.setText(text);
  control.resize(560, 24);
  QImage image(560, 24, QImage::Format_ARGB32_Premultiplied);
  const int paints = 200 * runs;
  std::vector<double> colour, reference;
  for (int i = 0; i < paints; ++i) {
    image.fill(Qt::white);
    auto start = Clock::now();
    control.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    colour.push_back(Seconds(start));

    image.fill(Qt::white);
    start = Clock::now();
    {
      QPainter painter(&image);
      painter.setFont(font);
      painter.drawText(QRect(0, 0, 560, 24), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, plain);
    }
    reference.push_back(Seconds(start));
  }
  const double c = Median(colour), p = Median(reference);
  std::printf("colour text row painted: median %.3f ms (target 0.2 ms); plain drawText: %.3f ms; ratio %.2f\n", c * 1e3,
              p * 1e3, c / p);
  return 0;
}
