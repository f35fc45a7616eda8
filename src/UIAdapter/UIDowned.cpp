/*
 * Shows the finished downloads and turns clicks on a row into opening the file, opening its folder
 * or dropping the entry. Init loads the stored list through Append, and AddDowned later reads a
 * single entry back by its id and appends it the same way. Entries are stored oldest first while
 * positions count from the newest, so going from a position to an entry means flipping the index.
 * A change in the number of rows also has to correct selected_, notify the view and update the
 * empty-list panel.
 */
#include "UIAdapter/UIDowned.h"

#include <exception>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "DAL/DBHelper.h"
#include "UIAdapter/Shell.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"
#include "ui_item_downed.h"
#include "ui_page_downed.h"

namespace {

const std::wstring kGoneMark = L"[文件已被删除]";
const std::wstring kNoFolderHandler = L"无法打开文件夹：这个桌面上没有可以打开文件夹的程序";

using DownedRow = FormRow<Ui::DownedRow>;

}  // namespace

DownedListAdapter::DownedListAdapter(QWidget* emptyView, QObject* parent) : emptyView_(emptyView) {
  setParent(parent);
  UpdateEmptyView();
}

QWidget* DownedListAdapter::NewRow(QWidget* parent) {
  auto* row = new DownedRow(parent);
  ConnectRowButton(row->ui.downed_btn_file, [this](int position) { OnOpenFile(position); });
  ConnectRowButton(row->ui.downed_btn_dir, [this](int position) { OnOpenDir(position); });
  ConnectRowButton(row->ui.downed_btn_delete, [this](int position) { OnDelete(position); });
  return row;
}

void DownedListAdapter::getView(int position, QWidget* rowWidget) {
  auto* row = static_cast<DownedRow*>(rowWidget);
  GuardedGetView("downed", [&] {
    const DownedItem* item = At(position);
    if (!item) return;
    SetRowState(row, "selected", position == selected_);
    SetPlainText(row->ui.listitem_filename, OneLineText(item->server_filename));
    SetPlainText(row->ui.listitem_filesize, OneLineText(item->sizestr));
    SetPlainText(row->ui.listitem_filetime, OneLineText(item->down_timestr));
  });
}

void DownedListAdapter::OnItemClick(int position, QWidget*) {
  selected_ = position;
  notifyDataSetChanged();
}

void DownedListAdapter::OnItemHover(int, QWidget* row) { static_cast<DownedRow*>(row)->ShowButtons(true); }
void DownedListAdapter::OnItemLeave(int, QWidget* row) { static_cast<DownedRow*>(row)->ShowButtons(false); }

void DownedListAdapter::OnItemDbClick(int position, QWidget* row, QPoint at) {
  // On a row 800 pixels wide, a double click at x = 600 still opens the file and one at x = 601 is
  // ignored.
  if (at.x() > row->width() - 200) return;
  const DownedItem* item = At(position);
  if (item && !item->down_file.empty()) OpenFolderInExplorer(item->down_file);
}

void DownedListAdapter::OnOpenFile(int position) {
  DownedItem* item = At(position);
  if (!item || item->down_file.empty()) return;
  if (OpenFolderInExplorer(item->down_file)) return;
  // Reached only after a failed open. The mark goes in front of the name once, however often the
  // open fails, and nothing here writes it to the database.
  if (item->server_filename.find(kGoneMark) != std::wstring::npos) return;
  item->server_filename = kGoneMark + item->server_filename;
  notifyItemChanged(position);
}

void DownedListAdapter::OnOpenDir(int position) {
  const DownedItem* item = At(position);
  if (!item || item->down_file.empty()) return;
  ShellResult shown = ShowInExplorer(item->down_dir, item->down_file);
  // When the file is missing, its folder is still tried, by asking again without a file name.
  if (shown == ShellResult::Missing) shown = ShowInExplorer(item->down_dir, L"");
  // Any other outcome passes an empty text, which hides a message left by an earlier attempt.
  ShowMessage(shown == ShellResult::NoHandler ? kNoFolderHandler : L"");
}

void DownedListAdapter::ShowMessage(const std::wstring& text) {
  if (!message_) return;
  SetPlainText(message_, ToQ(text));
  message_->setVisible(!text.empty());
}

void DownedListAdapter::OnDelete(int position) {
  const DownedItem* item = At(position);
  if (!item) return;
  // The id is read before the erase below, which leaves item dangling.
  DeleteDownedRowTask(item->down_id);
  // With 5 rows, position 1 is index 5 - 1 - 1 = 3.
  rows_.erase(rows_.begin() + (getCount() - 1 - position));
  // The highlight stays on its entry (the rows below moved up one), or goes with it.
  if (selected_ == position) selected_ = -1;
  else if (selected_ > position) --selected_;
  notifyDataSetChanged();
  UpdateEmptyView();
}

void DownedListAdapter::DeleteAll() {
  rows_.clear();
  ClearDownedTask();
  selected_ = -1;
  notifyDataSetChanged();
  UpdateEmptyView();
}

void DownedListAdapter::Append(std::vector<DownedItem> items) {
  if (items.empty()) return;
  // New entries take the top positions: with position 2 selected, adding 3 entries moves the
  // selection to 5.
  if (selected_ >= 0) selected_ += static_cast<int32_t>(items.size());
  rows_.insert(rows_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  notifyDataSetChanged();
  UpdateEmptyView();
}

void DownedListAdapter::UpdateEmptyView() {
  if (emptyView_) emptyView_->setVisible(rows_.empty());
}

DownedItem* DownedListAdapter::At(int position) {
  if (position < 0 || position >= getCount()) return nullptr;
  // The range check has to come first, because this unsigned arithmetic would wrap on an empty
  // list. The pointer holds only until rows_ changes.
  return &rows_[rows_.size() - 1 - static_cast<size_t>(position)];
}

// --- UIDowned ---------------------------------------------------------------------------------

UIDowned& UIDowned::Instance() {
  static UIDowned page;
  return page;
}

void UIDowned::Init(QWidget* page) {
  Ui::PageDowned layout;
  layout.setupUi(page);
  page_ = page;
  listView_ = layout.downed_list_view;
  delete adapter_;
  adapter_ = new DownedListAdapter(layout.downed_list_null, page);
  adapter_->SetMessageView(layout.downed_txt_msg);
  layout.downed_txt_msg->hide();
  listView_->SetAdapter(adapter_);
  DownedListAdapter* adapter = adapter_;
  // The adapter is the connection's context object, so the connection ends when a later Init
  // deletes the adapter.
  QObject::connect(layout.downed_btn_deleteall, &QPushButton::clicked, adapter, [adapter] { adapter->DeleteAll(); });

  std::vector<DownedItem> finished;
  DBHelper::Instance().GetDownedList(finished);
  adapter_->Append(std::move(finished));
  adapter_->UpdateEmptyView();
}

void UIDowned::AddDowned(const std::wstring& downId) {
  if (!adapter_) return;
  DownedItem item;
  if (!DBHelper::Instance().GetDowned(downId, item)) return;
  adapter_->Append({item});
}
