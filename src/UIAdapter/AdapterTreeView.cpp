/*
 * Presents a tree as a flat scrolling list with a small pool of row widgets. Relayout walks the
 * open branches into visible_, sets the scroll range from its length and ends in RefreshRows,
 * which binds the pooled rows to the entries in view. Scrolling needs only RefreshRows, because
 * visible_ stays valid until the adapter, a branch, the item height or the viewport size changes.
 */
#include "UIAdapter/AdapterTreeView.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <climits>

void TreeRow::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void TreeRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (click) emit clicked(node_);
}

AdapterTreeView::AdapterTreeView(QWidget* parent) : QAbstractScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
}

AdapterTreeView::~AdapterTreeView() {
  // Rows hold connections into the adapter: they go first.
  qDeleteAll(rows_);
  rows_.clear();
  if (adapter_) adapter_->SetObserver(nullptr);
}

void AdapterTreeView::SetAdapter(std::shared_ptr<ITreeAdapter> adapter) {
  qDeleteAll(rows_);
  rows_.clear();
  if (adapter_) adapter_->SetObserver(nullptr);
  adapter_ = std::move(adapter);
  // The callback captures this, and the adapter is shared and may outlive the view, so both the
  // destructor and the next SetAdapter clear it.
  if (adapter_) adapter_->SetObserver([this](int node) { OnBranchChanged(node); });
  // The old adapter's rows must not be filled from the new one while the scroll bar moves.
  visible_.clear();
  verticalScrollBar()->setValue(0);
  Relayout();
}

void AdapterTreeView::SetItemHeight(int height) {
  // Never below 1, because RefreshRows divides by it.
  itemHeight_ = height > 0 ? height : 1;
  Relayout();
}

TreeRow* AdapterTreeView::RowOf(int node) const {
  // A spare row that was hidden keeps its last node number, so the visibility test prevents a
  // stale match.
  for (TreeRow* row : rows_)
    if (row->isVisible() && row->node() == node) return row;
  return nullptr;
}

void AdapterTreeView::Relayout() {
  visible_.clear();
  if (adapter_) {
    // Iterative walk of the open branches: trees may be deep.
    std::vector<int> stack;
    int node = adapter_->FirstChild(ITreeAdapter::kRoot);
    while (node != ITreeAdapter::kNone || !stack.empty()) {
      // The stack holds the open ancestors of the current node, so its size is the depth. When
      // siblings run out, the walk resumes after the parent. An open A with child B, followed by
      // C, gives (A,0), (B,1), (C,0).
      if (node == ITreeAdapter::kNone) {
        node = adapter_->NextSibling(stack.back());
        stack.pop_back();
        continue;
      }
      visible_.emplace_back(node, static_cast<int>(stack.size()));
      int child = adapter_->IsExpanded(node) ? adapter_->FirstChild(node) : ITreeAdapter::kNone;
      if (child != ITreeAdapter::kNone) {
        stack.push_back(node);
        node = child;
      } else {
        node = adapter_->NextSibling(node);
      }
    }
  }
  const int page = viewport()->height();
  // Computed in 64 bits and then clamped: 10 rows of 36 in a viewport of 200 give a range of 0 to
  // 160, and content shorter than the page gives 0.
  const long long total = static_cast<long long>(visible_.size()) * itemHeight_;
  verticalScrollBar()->setPageStep(page);
  verticalScrollBar()->setSingleStep(itemHeight_);
  verticalScrollBar()->setRange(0, static_cast<int>(std::max<long long>(0, std::min<long long>(total - page, INT_MAX))));
  RefreshRows();
}

void AdapterTreeView::RefreshRows() {
  const int height = viewport()->height();
  const int width = viewport()->width();
  const int offset = verticalScrollBar()->value();
  const int first = offset / itemHeight_;
  // One extra row covers the rounded-down division and one the partly scrolled first row. With
  // height 100, rows of 36 and offset 35, rows 0 to 3 are in sight: 100 / 36 + 2 = 4.
  const int needed = height / itemHeight_ + 2;
  while (static_cast<int>(rows_.size()) < needed && adapter_) {
    auto* row = new TreeRow(viewport());
    rows_.push_back(row);
  }
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    TreeRow* row = rows_[i];
    const size_t index = static_cast<size_t>(first) + i;
    if (!adapter_ || index >= visible_.size()) {
      row->hide();
      continue;
    }
    const auto [node, depth] = visible_[index];
    const int x = depth * indent_;
    const int y = static_cast<int>(index * static_cast<size_t>(itemHeight_)) - offset;
    row->setNode(node);
    adapter_->getView(node, row, template_);
    row->setGeometry(x, y, adapter_->isViewWidthMatchParent() ? std::max(0, width - x) : row->sizeHint().width(),
                     itemHeight_);
    row->show();
  }
}

void AdapterTreeView::OnBranchChanged(int) { Relayout(); }

void AdapterTreeView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  Relayout();
}

void AdapterTreeView::scrollContentsBy(int, int) { RefreshRows(); }

void AdapterTreeView::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  RefreshRows();
}
