/*
 * Holds the download queue and moves its rows between the states waiting, downing, stop, error and
 * disable. The buttons change a row in memory first, then pass the work to database tasks or to
 * DownloadManager; the engine answers with comma-separated lines that OnProgress splits and
 * ApplyProgress writes into the row. Starting a row only marks it waiting, and ScheduleNext later
 * hands one waiting row to the manager when it is idle. Rows are stored oldest first while
 * positions count from the newest, and ids_ holds the listed ids so that a duplicate is refused.
 */
#include "UIAdapter/UIDowning.h"

#include <algorithm>
#include <climits>
#include <exception>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "DAL/DBHelper.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadManager.h"
#include "ui_item_downing.h"
#include "ui_page_downing.h"

namespace {

using DowningRow = FormRow<Ui::DowningRow>;

// State text of a row, by its state.
QString StateText(const DowningItem& item) {
  // A waiting row shows a fixed text, unless its status says that it is being fetched; then the
  // status itself is shown.
  if (item.down_state == L"waiting")
    return item.status_text.find(L"拉取中") != std::wstring::npos ? OneLineText(item.status_text)
                                                                  : QStringLiteral("列队中");
  if (item.down_state == L"stop") return QStringLiteral("已暂停");
  if (item.down_state == L"disable") return QStringLiteral("操作中");
  return OneLineText(item.status_text);
}

bool EndsWith(const std::wstring& text, wchar_t c) { return !text.empty() && text.back() == c; }

}  // namespace

int64_t ProgressNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int digit = text[i] - L'0';
    // Tests before multiplying, so value never overflows. At 922337203685477580 a next digit 7
    // still fits and gives exactly INT64_MAX, while an 8 returns the limit for the sign.
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// --- DowningListAdapter -----------------------------------------------------------------------

DowningListAdapter::DowningListAdapter(QWidget* emptyView, QObject* parent) : emptyView_(emptyView) {
  setParent(parent);
  UpdateEmptyView();
}

QWidget* DowningListAdapter::NewRow(QWidget* parent) {
  auto* row = new DowningRow(parent);
  ConnectRowButton(row->ui.downing_btn_start, [this](int position) { StartItem(position); });
  ConnectRowButton(row->ui.downing_btn_stop, [this](int position) { StopItem(position); });
  ConnectRowButton(row->ui.downing_btn_delete, [this](int position) { DeleteItem(position); });
  return row;
}

void DowningListAdapter::getView(int position, QWidget* rowWidget) {
  auto* row = static_cast<DowningRow*>(rowWidget);
  GuardedGetView("downing", [&] {
    const DowningItem* item = At(position);
    if (!item) return;
    auto& ui = row->ui;
    SetRowState(row, "selected", position == selected_);
    const QString look = item->down_state == L"error" ? QStringLiteral("hover") : QStringLiteral("normal");
    SetRowState(ui.listitem_dot, "state", look);
    SetRowState(ui.listitem_prog, "state", look);
    SetRowState(ui.listitem_state, "state", look);

    // The bar is as wide as the percent of the row.
    const int percent = std::clamp(item->down_prog, 0, 100);
    auto* bar = static_cast<QHBoxLayout*>(ui.listitem_progbox->layout());
    // The two stretches add up to 100, so 30 percent splits the row 30 to 70. The bar is hidden at
    // 0 because a zero stretch alone does not give a widget zero width.
    bar->setStretch(0, percent);
    bar->setStretch(1, 100 - percent);
    ui.listitem_prog->setVisible(percent > 0);

    SetPlainText(ui.listitem_filename, OneLineText(item->server_filename));
    SetPlainText(ui.listitem_filesize, OneLineText(item->sizestr));
    SetPlainText(ui.listitem_filesizedowned, OneLineText(item->sizedownedstr) + QStringLiteral(" / "));
    // The text shows the stored number, not the clamped one: a down_prog of 120 reads "120%"
    // beside a full bar.
    SetPlainText(ui.listitem_fileprog, QString::number(item->down_prog) + QStringLiteral("%"));
    SetPlainText(ui.listitem_filetime, OneLineText(item->down_timestr));
    const QString state = StateText(*item);
    SetPlainText(ui.listitem_state, state);
    // The speed mark depends on the displayed text, so it appears only while that text contains
    // "mb/s".
    ui.listitem_speed->setVisible(state.contains(QStringLiteral("mb/s")));

    const std::wstring& s = item->down_state;
    // A row in state disable matches neither this test nor the one for the stop button, so its
    // three buttons stay off while an operation is pending.
    const bool stopped = s == L"stop" || s == L"error";
    ui.downing_btn_start->setEnabled(stopped);
    ui.downing_btn_stop->setEnabled(s == L"waiting" || s == L"downing");
    ui.downing_btn_delete->setEnabled(stopped);
  });
}

void DowningListAdapter::OnItemClick(int position, QWidget*) {
  const int previous = selected_;
  selected_ = position;
  // Only the old and the new selection change their look, so these two positions are refreshed
  // instead of the whole list.
  notifyItemChanged(previous);
  notifyItemChanged(position);
}

void DowningListAdapter::OnItemDbClick(int position, QWidget* row, QPoint at) {
  if (at.x() > row->width() - 200) return;
  const DowningItem* item = At(position);
  if (!item) return;
  const std::wstring& s = item->down_state;
  if (s == L"downing" || s == L"waiting")
    StopItem(position);
  else if (s == L"stop" || s == L"error")
    StartItem(position);
}

void DowningListAdapter::AddItems(std::vector<DowningItem>& list) {
  std::vector<DowningItem> added;
  for (auto& entry : list) {
    // insert reports false for an id already listed, which also catches an id that occurs twice
    // within the same list.
    if (!ids_.insert(entry.share_fsid).second) continue;
    rows_.push_back(entry);
    added.push_back(entry);
  }
  // Added rows go on top, so the selection moves down by the number really added: position 1
  // becomes 4 after 3 new rows, and skipped duplicates do not count.
  if (selected_ >= 0) selected_ += static_cast<int32_t>(added.size());
  list = std::move(added);
  notifyDataSetChanged();
  UpdateEmptyView();
}

void DowningListAdapter::StartAll() {
  std::vector<std::wstring> ids;
  // Walks from the newest row to the oldest, so the ids reach the database task in the order shown
  // on the screen.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->down_state != L"stop" && it->down_state != L"error") continue;
    it->down_state = L"waiting";
    it->status_text.clear();
    ids.push_back(it->share_fsid);
  }
  notifyDataSetChanged();
  QueueDowningBatchTask(ids);
}

void DowningListAdapter::StopAll() {
  std::vector<std::wstring> ids;
  std::vector<std::wstring> running;
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    // A waiting row can go to stop right here and is stored with the batch below. A running one is
    // only marked disable, and its final state comes with a later progress line.
    if (it->down_state == L"waiting") {
      it->down_state = L"stop";
      it->status_text.clear();
      ids.push_back(it->share_fsid);
    } else if (it->down_state == L"downing") {
      it->down_state = L"disable";
      running.push_back(it->share_fsid);
    }
  }
  // Stop may post a line at once; the rows are already in their new states.
  for (const auto& id : running) DownloadManager::Instance().Stop(id);
  notifyDataSetChanged();
  StopDowningBatchTask(ids);
}

void DowningListAdapter::DeleteAll() {
  std::vector<std::wstring> folders, paths, ids;
  std::vector<DowningItem> kept;
  kept.reserve(rows_.size());
  for (auto& row : rows_) {
    if (row.down_state == L"stop" || row.down_state == L"error") {
      row.down_state = L"disable";
      folders.push_back(row.down_dir);
      paths.push_back(row.path);
      ids.push_back(row.share_fsid);
      // Frees the id, so that the same file can be added to the queue again.
      ids_.erase(row.share_fsid);
    } else {
      kept.push_back(std::move(row));
    }
  }
  if (ids.empty()) return;
  rows_ = std::move(kept);
  DownloadManager::Instance().DeleteRows(folders, paths, ids);
  // The deleted rows may lie above or below the selected one, so the selection is dropped instead
  // of recalculated.
  selected_ = -1;
  notifyDataSetChanged();
  UpdateEmptyView();
}

void DowningListAdapter::StartItem(int position) {
  DowningItem* item = At(position);
  if (!item) return;
  // Does not start the download itself; the row becomes a candidate for ScheduleNext.
  item->down_state = L"waiting";
  notifyItemChanged(position);
  // Stored at once, as "全部开始" does: a row started and then quit before its first progress
  // save must come back queued, not paused.
  QueueDowningBatchTask({item->share_fsid});
}

void DowningListAdapter::StopItem(int position) {
  DowningItem* item = At(position);
  if (!item) return;
  // Shown as busy until a progress line for this id brings the new state to ApplyProgress.
  item->down_state = L"disable";
  notifyItemChanged(position);
  DownloadManager::Instance().Stop(item->share_fsid);
}

void DowningListAdapter::DeleteItem(int position) {
  DowningItem* item = At(position);
  if (!item) return;
  item->down_state = L"disable";
  // A copy is needed because RemoveItem erases the row and still uses the id afterwards; a
  // reference into rows_ would dangle by then.
  const DowningItem row = *item;
  DownloadManager::Instance().DeleteRows({row.down_dir}, {row.path}, {row.share_fsid});
  RemoveItem(row.share_fsid);
}

void DowningListAdapter::ApplyProgress(const std::wstring& id, const std::wstring& state, const std::wstring& status,
                                       int32_t percent, int64_t bytes, const std::wstring& timeText) {
  // The row may already be gone. The stored state and the manager are still brought up to date
  // below, and only the display part is skipped.
  const int index = IndexOf(id);
  if (index >= 0) {
    DowningItem& row = rows_[static_cast<size_t>(index)];
    row.down_state = state;
    if (state == L"downing") {
      row.status_text = status;
      // A status ending in "s", such as "1.2mb/s", is taken as a speed and comes with usable
      // numbers. With another text the row keeps its last percent, time and size.
      if (EndsWith(status, L's')) {
        row.down_prog = percent;
        row.down_timestr = timeText;
        row.sizedownedstr = FormatSize(bytes);
      }
    } else if (state == L"error") {
      row.status_text = status;
      row.down_timestr.clear();
    } else if (state == L"downed" || state == L"stop") {
      row.down_timestr.clear();
      row.status_text.clear();
    }
    notifyItemChanged(PositionOfIndex(static_cast<size_t>(index)));
  }
  if (state == L"stop" || state == L"error") StopDowningTask(id, FormatSize(bytes));
  // A state other than downing means that this download has ended for the manager, so its entry is
  // removed.
  if (state != L"downing") DownloadManager::Instance().Remove(id);
}

void DowningListAdapter::RemoveItem(const std::wstring& id) {
  const int index = IndexOf(id);
  if (index >= 0) {
    const int position = PositionOfIndex(static_cast<size_t>(index));
    rows_.erase(rows_.begin() + index);
    // With position 3 selected, removing position 1 makes it 2, which is the same entry. Removing
    // the selected entry itself moves the highlight to the row above, or from position 0 to none.
    if (selected_ >= 0 && selected_ >= position) --selected_;
    notifyDataSetChanged();
  }
  ids_.erase(id);
  UpdateEmptyView();
}

bool DowningListAdapter::ScheduleNext() {
  auto& manager = DownloadManager::Instance();
  if (AppContext::Instance().connected && manager.IsIdle()) {
    // Counts down from the end, where the newest row is. The k-- > 0 form lets an unsigned index
    // stop at 0 without wrapping.
    for (size_t k = rows_.size(); k-- > 0;) {
      DowningItem& row = rows_[k];
      if (row.down_state != L"waiting") continue;
      row.status_text.clear();
      // A refused start ends the search: the row stays waiting for a later call, and older rows
      // are not tried in its place.
      if (!manager.Start(row)) break;
      row.down_state = L"downing";
      row.status_text = L"离线中";
      notifyItemChanged(PositionOfIndex(k));
      break;
    }
  }
  // Asks the manager again instead of remembering a start, so a download that was already running
  // counts too.
  return manager.IsBusy();
}

DowningItem* DowningListAdapter::At(int position) {
  if (position < 0 || position >= getCount()) return nullptr;
  return &rows_[rows_.size() - 1 - static_cast<size_t>(position)];
}

int DowningListAdapter::IndexOf(const std::wstring& id) const {
  // Newest first: the running download is usually near the top.
  for (size_t k = rows_.size(); k-- > 0;)
    if (rows_[k].share_fsid == id) return static_cast<int>(k);
  return -1;
}

void DowningListAdapter::UpdateEmptyView() {
  if (emptyView_) emptyView_->setVisible(rows_.empty());
}

// --- UIDowning --------------------------------------------------------------------------------

UIDowning& UIDowning::Instance() {
  static UIDowning page;
  return page;
}

void UIDowning::Init(QWidget* page) {
  Ui::PageDowning layout;
  layout.setupUi(page);
  page_ = page;
  listView_ = layout.downing_list_view;
  emptyView_ = layout.downing_list_null;
  // A repeated Init replaces the adapter. After the old page was destroyed the QPointer is null,
  // and deleting null does nothing.
  delete adapter_;
  adapter_ = new DowningListAdapter(emptyView_, page);
  listView_->SetAdapter(adapter_);
  DowningListAdapter* adapter = adapter_;
  QObject::connect(layout.downing_btn_startall, &QPushButton::clicked, adapter, [adapter] { adapter->StartAll(); });
  QObject::connect(layout.downing_btn_stopall, &QPushButton::clicked, adapter, [adapter] { adapter->StopAll(); });
  QObject::connect(layout.downing_btn_deleteall, &QPushButton::clicked, adapter, [adapter] { adapter->DeleteAll(); });

  std::vector<DowningItem> queue;
  DBHelper::Instance().GetDowningList(queue);
  // Goes to the adapter directly: these rows came from the database and need no saving, unlike
  // those passed to UIDowning::AddItems.
  adapter_->AddItems(queue);
}

void UIDowning::AddItems(const std::vector<DowningItem>& list) {
  if (!adapter_) return;
  // The adapter cuts its argument down to the rows really added, so it works on a copy, and only
  // what remains is saved.
  std::vector<DowningItem> added = list;
  adapter_->AddItems(added);
  if (!added.empty()) SaveDowningBatchTask(added);
}

void UIDowning::OnProgress(const std::wstring& line) {
  if (!adapter_) return;
  const std::vector<std::wstring> fields = SplitText(line, L',');
  // The order is id, state, status, percent, bytes, time. A shorter line is dropped whole, and
  // fields after the sixth are ignored.
  if (fields.size() < 6) return;
  // Clamped while still 64 bits wide, so 5000000000 becomes 2147483647 instead of being cut to an
  // unrelated number by the cast.
  const int64_t percent = std::clamp<int64_t>(ProgressNumber(fields[3]), INT32_MIN, INT32_MAX);
  adapter_->ApplyProgress(fields[0], fields[1], fields[2], static_cast<int32_t>(percent), ProgressNumber(fields[4]),
                          fields[5]);
}
