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

class HomeRow : public QWidget {
 public:
  explicit HomeRow(QWidget* parent) : QWidget(parent) {
    ui.setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    ui.home_btn_down->setIcon(QIcon(QStringLiteral(":/skins/skin_btn_down.svg")));
  }
  Ui::HomeRow ui;
};

// While the mouse is on a row, its download button takes the sharer's place.
void ShowButtons(QWidget* rowWidget, bool buttons) {
  auto* row = static_cast<HomeRow*>(rowWidget);
  row->ui.listitem_filetime->setVisible(!buttons);
  row->ui.listitem_btns->setVisible(buttons);
}

}  // namespace

HomeListAdapter::HomeListAdapter(QWidget* emptyView, QObject* parent) : emptyView_(emptyView) {
  setParent(parent);
  if (emptyView_) emptyView_->setVisible(rows_.empty());
}

QWidget* HomeListAdapter::NewRow(QWidget* parent) {
  auto* row = new HomeRow(parent);
  QAbstractButton* down = row->ui.home_btn_down;
  connect(down, &QAbstractButton::clicked, this, [this, down] { OnDownClick(down); });
  return row;
}

void HomeListAdapter::getView(int position, QWidget* rowWidget) {
  auto* row = static_cast<HomeRow*>(rowWidget);
  try {
    SetRowState(row, "checked", position == selected_);
    const SearchResultItem& item = rows_.at(static_cast<size_t>(position));
    // The colour text draws a name's line breaks as spaces; other control characters stay marked.
    row->ui.listitem_filename->setText(OneLineText(item.FileName, LineBreaks::AsSpaces));
    SetPlainText(row->ui.listitem_filesize, OneLineText(item.FileSize));
    SetPlainText(row->ui.listitem_filetime, OneLineText(item.UserName));
    row->ui.home_btn_down->setVisible(!item.Link.empty());
  } catch (const std::exception& e) {
    VLOG("home getview error %s", e.what());
  } catch (...) {
    VLOG("home getview error %s", "undif error");
  }
}

void HomeListAdapter::OnItemClick(int position, QWidget*) {
  selected_ = position;
  notifyDataSetChanged();
}

void HomeListAdapter::OnItemHover(int, QWidget* row) { ShowButtons(row, true); }
void HomeListAdapter::OnItemLeave(int, QWidget* row) { ShowButtons(row, false); }

void HomeListAdapter::OnDownClick(QAbstractButton* button) {
  const int position = View() ? View()->PositionOf(button) : -1;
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
  if (emptyView_ && emptyView_->isHidden() == rows_.empty()) emptyView_->setVisible(rows_.empty());
}
