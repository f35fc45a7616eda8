// A tree view driven by an adapter: the adapter holds the nodes, the view keeps only the row
// widgets that fit in its viewport and asks the adapter to fill them (getView) as they scroll
// into sight. Row windows are recycled; a row that leaves the viewport is refilled for the
// next node. UI thread only.
#pragma once
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QAbstractScrollArea>
#include <QWidget>

// One row window. The view sets its node before every getView.
class TreeRow : public QWidget {
  Q_OBJECT
 public:
  explicit TreeRow(QWidget* parent) : QWidget(parent) {}
  int node() const { return node_; }
  void setNode(int node) { node_ = node; }

 signals:
  void clicked(int node);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int node_ = -1;
  bool pressed_ = false;
};

// Builds a row's children (setupUi of the row layout) on an empty row window.
using RowTemplate = std::function<void(QWidget* row)>;

// What the view needs of an adapter. Handles are node indices; kRoot is the invisible root.
class ITreeAdapter {
 public:
  static constexpr int kRoot = -1;
  static constexpr int kNone = -2;
  enum class Expand { Expand, Collapse, Toggle };

  virtual ~ITreeAdapter() = default;
  virtual int FirstChild(int node) const = 0;  // kNone when none
  virtual int NextSibling(int node) const = 0;
  virtual bool IsExpanded(int node) const = 0;
  virtual void ExpandItem(int node, Expand request) = 0;
  virtual void getView(int node, QWidget* row, const RowTemplate& rowTemplate) = 0;
  virtual bool isViewWidthMatchParent() const { return true; }

  // The view listens here: a branch changed (re-read its rows), or the shape changed.
  void SetObserver(std::function<void(int node)> observer) { observer_ = std::move(observer); }
  void NotifyBranchChanged(int node) const {
    if (observer_) observer_(node);
  }

 private:
  std::function<void(int)> observer_;
};

// Node storage for an adapter over records of type T: linked children in insertion order.
template <class T>
class TreeAdapterBase : public ITreeAdapter {
 public:
  struct Node {
    int parent = kRoot, firstChild = kNone, lastChild = kNone, prev = kNone, next = kNone;
    bool expanded = false;
    T data;
  };

  int InsertItem(const T& item, int parent = kRoot) { return InsertItem(T(item), parent); }
  int InsertItem(T&& item, int parent = kRoot) {
    const int id = static_cast<int>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.parent = parent;
    n.data = std::move(item);
    int& first = parent == kRoot ? rootFirst_ : nodes_[parent].firstChild;
    int& last = parent == kRoot ? rootLast_ : nodes_[parent].lastChild;
    if (last == kNone) {
      first = last = id;
    } else {
      nodes_[last].next = id;
      nodes_[id].prev = last;
      last = id;
    }
    return id;
  }
  void Reserve(size_t n) { nodes_.reserve(n); }

  T& GetItem(int node) { return nodes_[node].data; }
  const T& GetItem(int node) const { return nodes_[node].data; }
  int Parent(int node) const { return nodes_[node].parent; }
  int FirstChild(int node) const override { return node == kRoot ? rootFirst_ : nodes_[node].firstChild; }
  int NextSibling(int node) const override { return nodes_[node].next; }
  bool IsExpanded(int node) const override { return node == kRoot || nodes_[node].expanded; }
  void SetExpanded(int node, bool expanded) {
    if (node != kRoot) nodes_[node].expanded = expanded;
  }
  size_t Count() const { return nodes_.size(); }
  // Pre-order successor: a node, its children, then its next sibling, then the parent's.
  int NextInPreOrder(int node) const {
    if (int c = FirstChild(node); c != kNone) return c;
    for (int n = node; n != kRoot; n = nodes_[n].parent)
      if (nodes_[n].next != kNone) return nodes_[n].next;
    return kNone;
  }
  // Pre-order successor that does not enter `node`'s children.
  int NextSkippingChildren(int node) const {
    for (int n = node; n != kRoot; n = nodes_[n].parent)
      if (nodes_[n].next != kNone) return nodes_[n].next;
    return kNone;
  }

 private:
  std::vector<Node> nodes_;
  int rootFirst_ = kNone, rootLast_ = kNone;
};

class AdapterTreeView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit AdapterTreeView(QWidget* parent = nullptr);
  ~AdapterTreeView() override;

  // The view takes a share of the adapter; the previous one (and its rows) are dropped.
  void SetAdapter(std::shared_ptr<ITreeAdapter> adapter);
  ITreeAdapter* adapter() const { return adapter_.get(); }
  void SetRowTemplate(RowTemplate rowTemplate) { template_ = std::move(rowTemplate); }
  void SetItemHeight(int height);
  void SetIndent(int indent) { indent_ = indent; }

  // Visible rows (open branches) in display order, with their depth.
  const std::vector<std::pair<int, int>>& VisibleNodes() const { return visible_; }
  // The row window now showing `node`, or null when it is scrolled out.
  TreeRow* RowOf(int node) const;
  int RowWindowCount() const { return static_cast<int>(rows_.size()); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Relayout();       // re-flattens the open branches
  void RefreshRows();    // places and fills the rows in view
  void OnBranchChanged(int node);

  std::shared_ptr<ITreeAdapter> adapter_;
  RowTemplate template_;
  std::vector<std::pair<int, int>> visible_;  // node, depth
  std::vector<TreeRow*> rows_;
  int itemHeight_ = 36;
  int indent_ = 30;
};
