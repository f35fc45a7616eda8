// The downloading page: the download queue (waiting, running, stopped and failed rows), its
// buttons, the engine's progress lines, and the scheduler that starts the next download.
//
// UI thread only. Database writes go to g_dbPool; deleted rows go with their files through the
// download manager (the database pool, then the work pool).
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include "DAL/DownItems.h"
#include "UIAdapter/AdapterListView.h"

class QWidget;

// The rows, oldest first; position r on the screen shows rows[count - 1 - r] (newest on top).
class DowningListAdapter : public ListAdapter {
  Q_OBJECT
 public:
  // `emptyView` is shown exactly while there are no rows.
  explicit DowningListAdapter(QWidget* emptyView, QObject* parent = nullptr);

  int getCount() override { return static_cast<int>(rows_.size()); }
  QWidget* NewRow(QWidget* parent) override;
  void getView(int position, QWidget* row) override;
  void OnItemClick(int position, QWidget* row) override;
  // Ignored on the row's right 200 pixels (its buttons).
  void OnItemDbClick(int position, QWidget* row, QPoint at) override;

  // Appends the entries whose id is not listed yet; `list` becomes the entries added.
  void AddItems(std::vector<DowningItem>& list);
  void StartAll();
  void StopAll();
  void DeleteAll();
  void StartItem(int position);
  void StopItem(int position);
  void DeleteItem(int position);
  // One progress line of the engine (already split).
  void ApplyProgress(const std::wstring& id, const std::wstring& state, const std::wstring& status, int32_t percent,
                     int64_t bytes, const std::wstring& timeText);
  void RemoveItem(const std::wstring& id);
  // Starts the newest waiting row when no download runs and the link server is connected;
  // returns whether a download is active after the call.
  bool ScheduleNext();

  const std::vector<DowningItem>& Rows() const { return rows_; }
  int Selected() const { return selected_; }

 private:
  DowningItem* At(int position);
  int PositionOfIndex(size_t index) const { return static_cast<int>(rows_.size() - 1 - index); }
  // Index into rows_ of the row with this id, or -1.
  int IndexOf(const std::wstring& id) const;
  void UpdateEmptyView();

  std::set<std::wstring> ids_;
  std::vector<DowningItem> rows_;
  QPointer<QWidget> emptyView_;
  int32_t selected_ = -1;
};

class UIDowning {
 public:
  static UIDowning& Instance();

  // Builds the page on `page`, loads the queue from the database.
  void Init(QWidget* page);
  // New rows from the add-link page; the ones not yet listed are stored.
  void AddItems(const std::vector<DowningItem>& list);
  // A progress line (EventUIType::DownloadProgress).
  void OnProgress(const std::wstring& line);

  // Null until Init, or after the page was destroyed.
  DowningListAdapter* Adapter() const { return adapter_; }
  AdapterListView* ListView() const { return listView_; }

 private:
  UIDowning() = default;
  QPointer<QWidget> page_;
  QPointer<AdapterListView> listView_;
  QPointer<QWidget> emptyView_;
  QPointer<DowningListAdapter> adapter_;
};

// A decimal field of a progress line: leading blanks and a sign allowed, digits up to the
// first other character; text without digits gives 0; out-of-range values are clamped.
int64_t ProgressNumber(const std::wstring& text);
