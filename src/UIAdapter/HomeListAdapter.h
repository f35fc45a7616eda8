// The search page's result list: one row per SearchResultItem, with the download button that
// hands a result's share link to the add-link page. UI thread only.
#pragma once
#include <vector>

#include <QPointer>

#include "DAL/ShareRecords.h"
#include "UIAdapter/AdapterListView.h"


class HomeListAdapter : public ListAdapter {
  Q_OBJECT
 public:
  // `emptyView` is shown while the list is empty and hidden otherwise.
  explicit HomeListAdapter(QWidget* emptyView, QObject* parent = nullptr);

  int getCount() override { return static_cast<int>(rows_.size()); }
  QWidget* NewRow(QWidget* parent) override;
  void getView(int position, QWidget* row) override;

  void OnItemClick(int position, QWidget* row) override;
  void OnItemHover(int position, QWidget* row) override;
  void OnItemLeave(int position, QWidget* row) override;
  // A row's download button: posts the row's link for the add-link page (a message row has none).
  void OnDownClick(int position);

  // Replaces the rows; the selected position stays as it was.
  void SetRows(std::vector<SearchResultItem> rows);
  const std::vector<SearchResultItem>& Rows() const { return rows_; }
  int Selected() const { return selected_; }

 private:
  // Tells the view, and shows the empty view only when the list is empty.
  void Changed();

  std::vector<SearchResultItem> rows_;
  QPointer<QWidget> emptyView_;
  int32_t selected_ = -1;
};
