/*
 * Feeds search results to a recycling list view. SetRows swaps the data and has the view fill its
 * rows again through getView, while a click on a download button looks up the link by position and
 * posts it as a UI event. The selection is kept as a position, not as an item.
 */
#include "UIAdapter/HomeListAdapter.h"

#include <exception>

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>

#include "UIAdapter/UiCommon.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "trayicon/ColorText.h"
#include "ui_item_home.h"

namespace {

// While the mouse is on a row, its download button takes the sharer's place.
using HomeRow = FormRow<Ui::HomeRow>;

}  // namespace

HomeListAdapter::HomeListAdapter(QWidget* emptyView, QObject* parent) : emptyView_(emptyView) {
  setParent(parent);
  if (emptyView_) emptyView_->setVisible(rows_.empty());
}

QWidget* HomeListAdapter::NewRow(QWidget* parent) {
  auto* row = new HomeRow(parent);
  row->ui.home_btn_down->setIcon(QIcon(QStringLiteral(":/skins/skin_btn_down.svg")));
  ConnectRowButton(row->ui.home_btn_down, [this](int position) { OnDownClick(position); });
  return row;
}

void HomeListAdapter::getView(int position, QWidget* rowWidget) {
  // The cast relies on the view passing back only widgets made by NewRow.
  auto* row = static_cast<HomeRow*>(rowWidget);
  GuardedGetView("home", [&] {
    SetRowState(row, "checked", position == selected_);
    const SearchResultItem& item = rows_.at(static_cast<size_t>(position));
    // The colour text draws a name's line breaks as spaces; other control characters stay marked.
    row->ui.listitem_filename->setText(OneLineText(item.FileName, LineBreaks::AsSpaces));
    SetPlainText(row->ui.listitem_filesize, OneLineText(item.FileSize));
    SetPlainText(row->ui.listitem_filetime, OneLineText(item.UserName));
    row->ui.home_btn_down->setVisible(!item.Link.empty());
  });
}

void HomeListAdapter::OnItemClick(int position, QWidget*) {
  selected_ = position;
  // All visible rows are refilled, because the previously selected one must lose its mark too.
  notifyDataSetChanged();
}

void HomeListAdapter::OnItemHover(int, QWidget* row) { static_cast<HomeRow*>(row)->ShowButtons(true); }
void HomeListAdapter::OnItemLeave(int, QWidget* row) { static_cast<HomeRow*>(row)->ShowButtons(false); }

void HomeListAdapter::OnDownClick(int position) {
  // The position can be -1 when the button's row is no longer in use.
  if (position < 0 || position >= getCount()) return;
  const std::wstring& link = rows_[static_cast<size_t>(position)].Link;
  if (!link.empty()) PostEventUI(EventUIType::OpenSearchResult, 1, link);
}

void HomeListAdapter::SetRows(std::vector<SearchResultItem> rows) {
  rows_ = std::move(rows);
  Changed();
}

void HomeListAdapter::Changed() {
  notifyDataSetChanged();
  // Acts only when the state is wrong: hidden with no rows, or shown with some. isHidden reads the
  // widget's own flag, so the test also holds while the page around it is not on screen.
  if (emptyView_ && emptyView_->isHidden() == rows_.empty()) emptyView_->setVisible(rows_.empty());
}
