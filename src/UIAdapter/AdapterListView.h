// A list view driven by an adapter: it builds only the rows that can be seen, from the
// adapter's row layout, and recycles them as the list scrolls. Every page's list uses it.
//
// The adapter owns the data; the view asks it for the count and has it fill a row widget for
// a position (getView). Positions run from 0 at the top. A row widget is reused for another
// position when it scrolls out of sight, so getView must set everything a row shows, and a
// row's buttons find their position through AdapterListView::PositionOf at click time.
// UI thread only.
#pragma once
#include <functional>
#include <vector>

#include <QAbstractScrollArea>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <string>

class AdapterListView;
class QAbstractButton;
class QWidget;

class ListAdapter : public QObject {
  Q_OBJECT
 public:
  ~ListAdapter() override;

  virtual int getCount() = 0;
  // The row layout: a new, empty row widget (its object name is the row panel's). Called only
  // while fewer rows exist than fit on the screen; wire the row's buttons here, once.
  virtual QWidget* NewRow(QWidget* parent) = 0;
  // Fills `row` for `position`.
  virtual void getView(int position, QWidget* row) = 0;

  // Mouse events of a row panel (not of the buttons on it). `at` is within the row.
  virtual void OnItemClick(int position, QWidget* row);
  virtual void OnItemDbClick(int position, QWidget* row, QPoint at);
  virtual void OnItemHover(int position, QWidget* row);
  virtual void OnItemLeave(int position, QWidget* row);

  // The count or any number of rows changed: every visible row is filled again.
  void notifyDataSetChanged();
  // One row changed: refilled when it is visible.
  void notifyItemChanged(int position);

  // The view showing this adapter, or null.
  AdapterListView* View() const { return view_; }

 protected:
  // Calls `action` with the position of the row holding `button` when it is clicked (for
  // NewRow: the row may show another position by the time of the click).
  void ConnectRowButton(QAbstractButton* button, std::function<void(int)> action);

 private:
  friend class AdapterListView;
  QPointer<AdapterListView> view_;
};

class AdapterListView : public QAbstractScrollArea {
  Q_OBJECT
  Q_PROPERTY(int rowHeight READ RowHeight WRITE SetRowHeight)
 public:
  explicit AdapterListView(QWidget* parent = nullptr);
  ~AdapterListView() override;

  // The view does not own the adapter; one adapter serves one view.
  void SetAdapter(ListAdapter* adapter);
  ListAdapter* Adapter() const { return adapter_; }
  void SetRowHeight(int height);
  int RowHeight() const { return rowHeight_; }

  // The position shown by the row widget that holds `widget` (the row or any child), -1 when
  // it is no row of this view or the row is not in use.
  int PositionOf(const QWidget* widget) const;
  // The row widget showing `position`, or null when that position is not on the screen.
  QWidget* RowAt(int position) const;
  // Row widgets made so far (they are recycled, never more than fit on the screen).
  int BuiltRows() const { return static_cast<int>(rows_.size()); }
  void ScrollToPosition(int position);

  // Called by the adapter.
  void DataSetChanged();
  void ItemChanged(int position);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row {
    QWidget* widget = nullptr;
    int position = -1;  // -1: free
  };
  // Places the visible rows; `refill` fills every one of them again, else only newly bound ones.
  void Layout(bool refill);
  void UpdateScrollRange();
  void Fill(Row& row);
  Row* Find(const QWidget* rowWidget);

  QPointer<ListAdapter> adapter_;
  int rowHeight_ = 56;
  int count_ = 0;
  std::vector<Row> rows_;
  bool inLayout_ = false;
};

// Row helpers for adapters.
// Sets a dynamic property that the style sheet matches (e.g. [state="hover"], [checked="true"])
// and re-polishes the widget, only when the value changes (a polish is costly while scrolling).
void SetRowState(QWidget* widget, const char* property, const QVariant& value);
// A peer's or a file's text made fit for a one-line label: control characters become U+FFFD;
// with AsSpaces, line breaks and tabs become spaces instead (the search page's names).
enum class LineBreaks { Replaced, AsSpaces };
QString OneLineText(const std::wstring& text, LineBreaks breaks = LineBreaks::Replaced);
