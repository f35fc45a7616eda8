// The colour text control (layout class "colortext"): one line of plain text in which every
// segment between square brackets is drawn in red, without its brackets.
//
// Brackets do not nest: the first "]" after a "[" closes the segment (an inner "[" is red text);
// a "]" outside a segment and a "[" with no later "]" are ordinary characters. The text is never
// interpreted as markup. UI thread only.
#pragma once
#include <vector>

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

class QFontMetrics;
class QPainter;

// One drawn piece of a colour text: its characters, its pen position and measured width.
struct ColorTextRun {
  QString text;
  int x = 0;
  int width = 0;
  bool red = false;
};

inline const QColor kColorTextRed{255, 0, 0, 255};

// Where each piece of `text` goes when the pen starts at `left`; `right` receives the pen's end.
std::vector<ColorTextRun> LayoutColorText(const QString& text, const QFontMetrics& metrics, int left, int* right);

// Draws `text` on one line at the top of `rect` in the painter's pen colour, the bracketed parts
// in red; a piece that does not fit before rect's right edge is elided. On return rect ends where
// the pen ended (its width is the pen's advance) and is one line high; the painter's pen is left
// as the last piece set it.
void DrawColorText(QPainter& painter, const QString& text, QRect& rect);

class ColorText : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText)

 public:
  static constexpr const char* kClassName = "colortext";
  // The layout names this control answers to: its own, and the plain window's.
  static bool IsClass(const QString& name);

  explicit ColorText(QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};
