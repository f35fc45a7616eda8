// The finished page: finished downloads, newest on top; open a file, show it in its folder,
// delete entries from the list (never the files). UI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <QLabel>
#include <QPointer>

#include "DAL/DownItems.h"
#include "UIAdapter/AdapterListView.h"

class QWidget;

// The entries, oldest first; position r shows rows[count - 1 - r].
class DownedListAdapter : public ListAdapter {
  Q_OBJECT
 public:
  explicit DownedListAdapter(QWidget* emptyView, QObject* parent = nullptr);
  // Where the page says what could not be done ("" hides it).
  void SetMessageView(QLabel* message) { message_ = message; }

  int getCount() override { return static_cast<int>(rows_.size()); }
  QWidget* NewRow(QWidget* parent) override;
  void getView(int position, QWidget* row) override;
  void OnItemClick(int position, QWidget* row) override;
  void OnItemHover(int position, QWidget* row) override;
  void OnItemLeave(int position, QWidget* row) override;
  // Opens the file, unless on the row's right 200 pixels (its buttons).
  void OnItemDbClick(int position, QWidget* row, QPoint at) override;

  // A file that cannot be opened any more is marked "[文件已被删除]" (shown only).
  void OnOpenFile(int position);
  // Shows the file in its folder, else opens the folder; when nothing on the desktop can, the
  // page says so.
  void OnOpenDir(int position);
  void OnDelete(int position);
  void DeleteAll();

  // Appends (shown on top); keeps the selected entry selected.
  void Append(std::vector<DownedItem> items);
  void UpdateEmptyView();
  const std::vector<DownedItem>& Rows() const { return rows_; }
  int Selected() const { return selected_; }

 private:
  DownedItem* At(int position);
  void ShowMessage(const std::wstring& text);

  std::vector<DownedItem> rows_;
  QPointer<QWidget> emptyView_;
  QPointer<QLabel> message_;
  int32_t selected_ = -1;
};

class UIDowned {
 public:
  static UIDowned& Instance();

  // Builds the page on `page`, loads the finished list from the database.
  void Init(QWidget* page);
  // A download just stored as finished (EventUIType::DownedAdded): read back and shown on top.
  void AddDowned(const std::wstring& downId);

  DownedListAdapter* Adapter() const { return adapter_; }
  AdapterListView* ListView() const { return listView_; }

 private:
  UIDowned() = default;
  QPointer<QWidget> page_;
  QPointer<AdapterListView> listView_;
  QPointer<DownedListAdapter> adapter_;
};
