#include "trayicon/ColorText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyleOption>

namespace {

// One line only: a peer's name may carry line breaks or tabs, which would otherwise be measured
// as glyphs and drawn as spaces.
QString OneLine(const QString& text) {
  QString line = text;
  for (QChar& c : line) {
    if (c == u'\n' || c == u'\r' || c == u'\t') c = u' ';
  }
  return line;
}

}  // namespace

std::vector<ColorTextRun> LayoutColorText(const QString& source, const QFontMetrics& metrics, int left, int* right) {
  const QString text = OneLine(source);
  std::vector<ColorTextRun> runs;
  int x = left;
  auto put = [&](qsizetype from, qsizetype to, bool red) {
    ColorTextRun run{text.mid(from, to - from), x, 0, red};
    run.width = metrics.horizontalAdvance(run.text);
    x += run.width;
    runs.push_back(std::move(run));
  };
  qsizetype i = 0;
  while (i < text.size()) {
    const qsizetype open = text.indexOf(u'[', i);
    if (open < 0) break;
    if (open > i) put(i, open, false);
    const qsizetype close = text.indexOf(u']', open + 1);
    if (close < 0) {
      i = open;  // the "[" and the rest stay ordinary text
      break;
    }
    x += 1;  // a pixel of air either side of a red part
    put(open + 1, close, true);
    x += 1;
    i = close + 1;
  }
  if (i < text.size()) put(i, text.size(), false);
  if (right) *right = x;
  return runs;
}

void DrawColorText(QPainter& painter, const QString& text, QRect& rect) {
  const QFontMetrics metrics = painter.fontMetrics();
  const int lineHeight = metrics.height();
  const int end = rect.left() + rect.width();
  const QColor normal = painter.pen().color();
  int penEnd = rect.left();
  for (const ColorTextRun& run : LayoutColorText(text, metrics, rect.left(), &penEnd)) {
    const int room = end - run.x;
    if (room <= 0) break;
    if (run.text.isEmpty()) continue;
    painter.setPen(run.red ? kColorTextRed : normal);
    const QString shown = run.width > room ? metrics.elidedText(run.text, Qt::ElideRight, room) : run.text;
    painter.drawText(QRect(run.x, rect.top(), room, lineHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     shown);
  }
  rect.setWidth(penEnd - rect.left());
  rect.setHeight(lineHeight);
}

bool ColorText::IsClass(const QString& name) {
  return name.compare(QLatin1String(kClassName), Qt::CaseInsensitive) == 0 ||
         name.compare(QLatin1String("window"), Qt::CaseInsensitive) == 0;
}

ColorText::ColorText(QWidget* parent) : QWidget(parent) {
  // Like a static text: clicks belong to the row underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ColorText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QSize ColorText::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  int right = 0;
  LayoutColorText(text_, metrics, 0, &right);
  return {right, metrics.height()};
}

QSize ColorText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ColorText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The style sheet's background and border, as for any plain widget.
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  painter.setPen(palette().color(foregroundRole()));
  QRect area = contentsRect();
  DrawColorText(painter, text_, area);
}
