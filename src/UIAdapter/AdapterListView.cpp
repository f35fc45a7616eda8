/*
 * Shows a long list with just enough row widgets to cover the viewport. Layout does the work: it
 * reads the count and the scroll position, turns rows that left the view into spares with position
 * -1, and binds those or new ones to the positions that came in. Scrolling, resizing, showing and
 * data changes all lead to it. Adapter and view point at each other, and whichever is destroyed
 * first clears the other's pointer. Mouse events on a row come back through eventFilter as calls
 * on the adapter with the row's current position.
 */
#include "UIAdapter/AdapterListView.h"

#include <algorithm>

#include <QAbstractButton>
#include <QEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>

ListAdapter::~ListAdapter() {
  // The derived adapter is already gone here. SetAdapter(nullptr) clears the view's pointer before
  // it lays out, so getCount and getView are not called on what is left.
  if (view_) view_->SetAdapter(nullptr);
}

void ListAdapter::OnItemClick(int, QWidget*) {}
void ListAdapter::OnItemDbClick(int, QWidget*, QPoint) {}
void ListAdapter::OnItemHover(int, QWidget*) {}
void ListAdapter::OnItemLeave(int, QWidget*) {}

void ListAdapter::ConnectRowButton(QAbstractButton* button, std::function<void(int)> action) {
  connect(button, &QAbstractButton::clicked, this, [this, button, action = std::move(action)] {
    // Looked up at the click and not when connecting, because a row widget is reused for other
    // positions while scrolling.
    const int position = view_ ? view_->PositionOf(button) : -1;
    if (position >= 0) action(position);
  });
}

void ListAdapter::notifyDataSetChanged() {
  if (view_) view_->DataSetChanged();
}

void ListAdapter::notifyItemChanged(int position) {
  if (view_) view_->ItemChanged(position);
}

AdapterListView::AdapterListView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

AdapterListView::~AdapterListView() {
  // The view does not own the adapter, so it only detaches. The row widgets are children of the
  // viewport and go with it.
  if (adapter_) adapter_->view_ = nullptr;
}

void AdapterListView::SetAdapter(ListAdapter* adapter) {
  if (adapter_ == adapter) return;
  if (adapter_) adapter_->view_ = nullptr;
  // Rows come from the adapter's own layout: another adapter's rows cannot be reused.
  for (auto& row : rows_) delete row.widget;
  rows_.clear();
  adapter_ = adapter;
  if (adapter_) {
    // An adapter serves one view at a time. The old view lets go first, because its
    // SetAdapter(nullptr) clears view_, which the next line then sets.
    if (adapter_->view_ && adapter_->view_ != this) adapter_->view_->SetAdapter(nullptr);
    adapter_->view_ = this;
  }
  verticalScrollBar()->setValue(0);
  Layout(true);
}

void AdapterListView::SetRowHeight(int height) {
  // At least 1, because Layout divides by the row height.
  height = std::max(1, height);
  if (height == rowHeight_) return;
  rowHeight_ = height;
  Layout(true);
}

int AdapterListView::PositionOf(const QWidget* widget) const {
  // Climbs from the widget to the viewport, so a button nested inside a row finds that row. A
  // widget from elsewhere runs out of parents and gives -1.
  for (const QWidget* w = widget; w && w != viewport(); w = w->parentWidget()) {
    for (const auto& row : rows_)
      if (row.widget == w) return row.position;
  }
  return -1;
}

QWidget* AdapterListView::RowAt(int position) const {
  // Spare rows carry position -1, so a negative argument would otherwise return a hidden widget.
  if (position < 0) return nullptr;
  for (const auto& row : rows_)
    if (row.position == position) return row.widget;
  return nullptr;
}

void AdapterListView::ScrollToPosition(int position) {
  // The scroll bar limits the value to the range set by the last layout, so a position near the
  // end shows the last page and does not land at the top.
  verticalScrollBar()->setValue(std::max(0, position) * rowHeight_);
}

void AdapterListView::DataSetChanged() { Layout(true); }

void AdapterListView::ItemChanged(int position) {
  // A row outside the view needs nothing now: it is filled when it scrolls in.
  if (inLayout_ || position < 0 || position >= count_) return;
  for (auto& row : rows_)
    if (row.position == position) Fill(row);
}

void AdapterListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  Layout(false);
}

void AdapterListView::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  // Refills everything, since data changes reported while the view was hidden were skipped by
  // Layout.
  Layout(true);
}

void AdapterListView::scrollContentsBy(int, int) {
  // Layout() reads the scroll bar itself after changing its range.
  if (!inLayout_) Layout(false);
}

void AdapterListView::UpdateScrollRange() {
  const int height = viewport()->height();
  const qint64 total = static_cast<qint64>(count_) * rowHeight_;
  auto* bar = verticalScrollBar();
  bar->setPageStep(std::max(1, height));
  bar->setSingleStep(std::max(1, rowHeight_ / 3));
  // The product is 64-bit so that a long list cannot overflow before the clamp. 50 rows of 40
  // pixels in a view of 600 give 2000 - 600, a range of 0 to 1400; a list shorter than the view
  // gives 0 to 0.
  bar->setRange(0, static_cast<int>(std::clamp<qint64>(total - height, 0, INT_MAX)));
}

void AdapterListView::Fill(Row& row) {
  if (adapter_ && row.position >= 0) adapter_->getView(row.position, row.widget);
}

AdapterListView::Row* AdapterListView::Find(const QWidget* rowWidget) {
  for (auto& row : rows_)
    if (row.widget == rowWidget) return &row;
  return nullptr;
}

void AdapterListView::Layout(bool refill) {
  // A hidden view has no size to fill yet; showEvent lays it out.
  if (inLayout_ || !isVisible()) return;
  inLayout_ = true;
  count_ = adapter_ ? std::max(0, adapter_->getCount()) : 0;
  UpdateScrollRange();
  // Read after the range is updated, because a shorter list can pull the scroll value back.
  const int offset = verticalScrollBar()->value();
  const int height = viewport()->height();
  const int width = viewport()->width();
  const int first = offset / rowHeight_;
  // With offset 50, height 100 and rows of 40, first is 1 and last is 149 / 40 = 3, so partly
  // visible rows count. For an empty list last is below first: every bound row is released and
  // none is bound.
  const int last = (count_ == 0 || height <= 0) ? first - 1 : std::min(count_ - 1, (offset + height - 1) / rowHeight_);

  // Released before the loop below, so that rows leaving at one edge can be reused at the other in
  // the same pass.
  for (auto& row : rows_) {
    if (row.position >= 0 && (row.position < first || row.position > last)) {
      row.position = -1;
      row.widget->hide();
    }
  }
  for (int position = first; position <= last; ++position) {
    // An index equal to the size means no row found. A row already bound to the position is
    // preferred, then a spare, and only then is a new widget made.
    size_t index = rows_.size();
    for (size_t k = 0; k < rows_.size(); ++k)
      if (rows_[k].position == position) index = k;
    bool fresh = false;
    if (index == rows_.size()) {
      fresh = true;
      for (size_t k = 0; k < rows_.size() && index == rows_.size(); ++k)
        if (rows_[k].position < 0) index = k;
      if (index == rows_.size()) {
        QWidget* widget = adapter_->NewRow(viewport());
        widget->setParent(viewport());
        widget->setAttribute(Qt::WA_Hover);
        widget->installEventFilter(this);
        rows_.push_back({widget, -1});
      }
      rows_[index].position = position;
    }
    Row& row = rows_[index];
    row.widget->setGeometry(0, position * rowHeight_ - offset, width, rowHeight_);
    // A row that merely moved keeps its content unless a refill is asked for. Showing comes last,
    // so a reused row does not appear with its former content.
    if (fresh || refill) Fill(row);
    if (row.widget->isHidden()) row.widget->show();
  }
  inLayout_ = false;
  viewport()->update();
}

bool AdapterListView::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  Row* row = widget ? Find(widget) : nullptr;
  // Spare rows and other watched objects get the default handling. A click that a child button
  // accepts does not reach the row; ConnectRowButton serves those.
  if (!row || row->position < 0 || !adapter_) return QAbstractScrollArea::eventFilter(watched, event);
  const int position = row->position;
  switch (event->type()) {
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // The widget that took the press also gets the release, so a release outside its rectangle
      // is no click. Qt sends a release after a double click too, so OnItemClick runs for both
      // releases.
      if (mouse->button() == Qt::LeftButton && widget->rect().contains(mouse->position().toPoint()))
        adapter_->OnItemClick(position, widget);
      break;
    }
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) adapter_->OnItemDbClick(position, widget, mouse->position().toPoint());
      break;
    }
    case QEvent::Enter:
      adapter_->OnItemHover(position, widget);
      break;
    case QEvent::Leave:
      adapter_->OnItemLeave(position, widget);
      break;
    default:
      break;
  }
  // The events are observed and not consumed: the row widget still handles them itself.
  return false;
}

void SetRowState(QWidget* widget, const char* property, const QVariant& value) {
  if (!widget || widget->property(property) == value) return;
  widget->setProperty(property, value);
  // Qt does not re-evaluate style sheet rules when a property changes; unpolishing and polishing
  // makes selectors on it apply. The early return spares this cost when the value is the same.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

QString OneLineText(const std::wstring& text, LineBreaks breaks) {
  QString out = QString::fromStdWString(text);
  // Characters are replaced one for one, so the length stays: with AsSpaces "a\r\nb" gets two
  // spaces. In other modes line breaks and tabs become U+FFFD like the remaining control
  // characters.
  for (auto& c : out) {
    if (breaks == LineBreaks::AsSpaces && (c == u'\n' || c == u'\r' || c == u'\t'))
      c = u' ';
    else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      c = QChar(0xfffd);
  }
  return out;
}
