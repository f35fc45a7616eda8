// A layout that lines its items up left to right and starts a new line where the next one would
// not fit, so every item keeps its whole size hint at any width; an item aligned right keeps to
// the right end of its line. UI thread only.
#pragma once
#include <vector>

#include <QLayout>

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int hSpacing = 10, int vSpacing = 8);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return Arrange(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  // As wide as the widest item: narrower, an item would be cut.
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items in `rect` (when `apply`); returns the height they take.
  int Arrange(const QRect& rect, bool apply) const;

  std::vector<QLayoutItem*> items_;
  int hSpacing_, vSpacing_;
};
