/*
 * Checks how text with bracketed parts is split into runs, painted, and shown by the ColorText
 * control. The layout test compares runs with positions computed from the same font metrics. The
 * drawing tests count pixels of exact colours, which works because TestFont turns antialiasing
 * off, and Draw leaves spare columns beside the rectangle so that paint outside it shows up.
 */
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include "trayicon/ColorText.h"

namespace {

// An expected run: its text without the brackets that made it red, and whether it is red.
struct Piece {
  QString text;
  bool red;
};

QFont TestFont() {
  QFont font(QStringLiteral("WenQuanYi Micro Hei"));
  // A size in pixels keeps the metrics independent of the screen's resolution.
  font.setPixelSize(18);
  font.setStyleStrategy(QFont::NoAntialias);  // pixels are then exactly the pen's colour
  return font;
}

// Counts the pixels of `image` in columns [from, to) that are exactly `color`.
int CountColor(const QImage& image, QColor color, int from = 0, int to = -1) {
  // A negative `to` means up to the right edge.
  if (to < 0) to = image.width();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = from; x < to; ++x) n += image.pixelColor(x, y) == color;
  }
  return n;
}

// The image is 60 pixels wider than the rectangle, to catch overflow on the right. DrawColorText
// gets the rectangle as the room available and changes it to the area used, which `out` hands
// back.
QImage Draw(const QString& text, int width, QRect* out = nullptr, QColor pen = Qt::black) {
  QImage image(width + 60, 40, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(TestFont());
  painter.setPen(pen);
  QRect rect(0, 5, width, 30);
  DrawColorText(painter, text, rect);
  if (out) *out = rect;
  return image;
}

}  // namespace

TEST(ColorText, PiecesAndPenPositions) {
  const QFontMetrics fm(TestFont());
  // The layout call is given no width limit, so all 400 characters must come back unshortened;
  // eliding is tested through the drawing.
  const QString longName = QString(u'长').repeated(400) + QStringLiteral(".mkv");
  const struct {
    const char* name;
    QString text;
    std::vector<Piece> pieces;
    // Two for each red piece, even an empty one: the search error has two red pieces, hence 4.
    int extraPixels;  // pen advance beyond the pieces' widths
  } cases[] = {
      {"plain", QStringLiteral("电影.mkv"), {{QStringLiteral("电影.mkv"), false}}, 0},
      {"empty text", QString(), {}, 0},
      {"search error: keyword and error red",
       QStringLiteral("搜索[关键字]时发生错误[网络错误],请重试"),
       {{QStringLiteral("搜索"), false},
        {QStringLiteral("关键字"), true},
        {QStringLiteral("时发生错误"), false},
        {QStringLiteral("网络错误"), true},
        {QStringLiteral(",请重试"), false}},
       4},
      {"unmatched [ keeps the rest normal",
       QStringLiteral("ab[cd"),
       {{QStringLiteral("ab"), false}, {QStringLiteral("[cd"), false}},
       0},
      {"lone ] is ordinary", QStringLiteral("a]b"), {{QStringLiteral("a]b"), false}}, 0},
      {"no nesting: first ] closes",
       QStringLiteral("a[b[c]d]e"),
       {{QStringLiteral("a"), false}, {QStringLiteral("b[c"), true}, {QStringLiteral("d]e"), false}},
       2},
      {"empty brackets advance two pixels",
       QStringLiteral("a[]b"),
       {{QStringLiteral("a"), false}, {QString(), true}, {QStringLiteral("b"), false}},
       2},
      {"only brackets", QStringLiteral("[]"), {{QString(), true}}, 2},
      {"markup inside brackets is text",
       QStringLiteral("[<b>x</b>&amp;]"),
       {{QStringLiteral("<b>x</b>&amp;"), true}},
       2},
      {"line breaks become spaces",
       QStringLiteral("a\nb[c\td]"),
       {{QStringLiteral("a b"), false}, {QStringLiteral("c d"), true}},
       2},
      {"very long", QStringLiteral("[") + longName + QStringLiteral("]"), {{longName, true}}, 2},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a layout that never sets `right` fails even for the empty text, where
    // 10 is due.
    int right = -1;
    // Starting at 10 rather than 0 shows that the start position is carried into each run and into
    // `right`.
    auto runs = LayoutColorText(c.text, fm, 10, &right);
    // Must be an ASSERT: the loop below indexes both lists by the same k.
    ASSERT_EQ(runs.size(), c.pieces.size()) << c.name;
    int x = 10;
    int widths = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].text, c.pieces[k].text) << c.name << " #" << k;
      EXPECT_EQ(runs[k].red, c.pieces[k].red) << c.name << " #" << k;
      EXPECT_EQ(runs[k].width, fm.horizontalAdvance(c.pieces[k].text)) << c.name << " #" << k;
      // One pixel before a red piece, one after it.
      if (runs[k].red) x += 1;
      EXPECT_EQ(runs[k].x, x) << c.name << " #" << k;
      // For "a[]b" with an "a" of width w, the empty red run sits at 10 + w + 1 and "b" at 10 + w
      // + 2.
      x += runs[k].width + (runs[k].red ? 1 : 0);
      widths += runs[k].width;
    }
    EXPECT_EQ(right, 10 + widths + c.extraPixels) << c.name;
  }
}

TEST(ColorText, RedPartsInPureRedTheRestInThePen) {
  QRect rect;
  // A blue pen shows that the normal parts follow the painter and are not simply black.
  const QImage image = Draw(QStringLiteral("搜索不到[关键字]相关的文件"), 400, &rect, Qt::blue);
  const QFontMetrics fm(TestFont());
  // The 1 is the gap before a red piece. The ranges are half-open, so redTo is the gap column
  // after it.
  const int redFrom = fm.horizontalAdvance(QStringLiteral("搜索不到")) + 1;
  const int redTo = redFrom + fm.horizontalAdvance(QStringLiteral("关键字"));
  EXPECT_EQ(CountColor(image, Qt::red, 0, redFrom), 0);
  // The 20 only proves that glyphs were painted; their exact shape does not matter.
  EXPECT_GT(CountColor(image, Qt::red, redFrom, redTo), 20);
  EXPECT_EQ(CountColor(image, Qt::red, redTo, image.width()), 0);
  EXPECT_EQ(CountColor(image, Qt::blue, redFrom, redTo), 0);
  EXPECT_GT(CountColor(image, Qt::blue, 0, redFrom), 20);
  EXPECT_GT(CountColor(image, Qt::blue, redTo, image.width()), 20);
  // The rectangle starts at 0, so its width is the final pen position: both gaps and all three
  // text widths.
  EXPECT_EQ(rect.width(), redTo + 1 + fm.horizontalAdvance(QStringLiteral("相关的文件")));
  EXPECT_EQ(rect.height(), fm.height());
  EXPECT_EQ(rect.top(), 5);
}

TEST(ColorText, TooLongIsElidedInsideTheRectangle) {
  // At about 18 pixels a character this is some 1800 pixels, far beyond the 200 allowed, as normal
  // text, as red text and as red between normal parts.
  const QString name = QString(u'长').repeated(100);
  for (const QString& text : {name, QStringLiteral("[") + name + QStringLiteral("]"),
                              QStringLiteral("搜索不到[") + name + QStringLiteral("]相关的文件")}) {
    // All 60 spare columns, 40 pixels high, must stay white: 2400 pixels.
    const QImage image = Draw(text, 200);
    EXPECT_EQ(CountColor(image, Qt::white, 200, image.width()), (image.width() - 200) * image.height())
        << text.left(8).toStdString();
    // Without this check, a drawing that paints nothing at all would pass.
    EXPECT_LT(CountColor(image, Qt::white, 0, 200), 200 * image.height());
  }
}

TEST(ColorText, EmptyTextDrawsNothing) {
  QRect rect;
  const QImage image = Draw(QString(), 200, &rect);
  // The whole 260 by 40 image stays white, 10400 pixels.
  EXPECT_EQ(CountColor(image, Qt::white), image.width() * image.height());
  EXPECT_EQ(rect.width(), 0);
  EXPECT_EQ(rect.left(), 0);
}

TEST(ColorText, ControlTakesItsColourFromTheStyleSheetAndPassesMouseOn) {
  QWidget parent;
  parent.setStyleSheet(QStringLiteral("ColorText { color: #00ff00; background: white; }"));
  // The parent owns the control and deletes it at the end of the test.
  auto* text = new ColorText(&parent);
  text->setFont(TestFont());
  text->setText(QStringLiteral("<i>a</i>[红]"));
  text->resize(300, 30);
  parent.resize(300, 30);
  // grab() paints the widget without showing it. The conversion makes every pixel opaque, since
  // comparing QColor values includes alpha.
  const QImage image = text->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_GT(CountColor(image, QColor(0, 255, 0)), 10);
  EXPECT_GT(CountColor(image, Qt::red), 10);
  EXPECT_TRUE(text->testAttribute(Qt::WA_TransparentForMouseEvents));
  // The tags count at full width because markup is plain text here; the 2 is the pair of gaps
  // around the red piece.
  EXPECT_EQ(text->sizeHint().width(), QFontMetrics(TestFont()).horizontalAdvance(QStringLiteral("<i>a</i>")) +
                                          QFontMetrics(TestFont()).horizontalAdvance(QStringLiteral("红")) + 2);
  EXPECT_TRUE(ColorText::IsClass(QStringLiteral("ColorText")));
  EXPECT_TRUE(ColorText::IsClass(QStringLiteral("window")));
  EXPECT_FALSE(ColorText::IsClass(QStringLiteral("text")));
}
