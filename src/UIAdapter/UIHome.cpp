/*
 * Posts the typed keyword as a SearchShare event and shows the rows that come back through
 * ShowResults. Between the two calls the input and the button are disabled, so the page cannot
 * start a second search, and ShowResults has to follow a failed search too or they stay that way.
 * Init must run first; until then OnSearch returns false.
 */
#include "UIAdapter/UIHome.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "UIAdapter/AdapterListView.h"
#include "UIAdapter/HomeListAdapter.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/EventUI.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "ui_page_home.h"

namespace {

// True when `keyword` names a share of either share host ("<host>/s/").
bool IsShareLink(const std::wstring& keyword) {
  for (const std::string& host : {GetSettings().ShareHost, GetSettings().ShareHost2}) {
    // An empty host is skipped, since it would reduce the pattern to "/s/" and reject ordinary
    // keywords containing that.
    if (!host.empty() && keyword.find(Utf8ToWide(host) + L"/s/") != std::wstring::npos) return true;
  }
  return false;
}

}  // namespace

UIHome& UIHome::Instance() {
  static UIHome home;
  return home;
}

void UIHome::Init(QWidget* page) {
  if (!page) return;
  Ui::PageHome form;
  form.setupUi(page);
  page_ = page;
  input_ = form.home_input_search;
  button_ = form.home_btn_search;
  listNull_ = form.home_list_null;
  listView_ = form.home_list_view;
  searching_ = form.home_list_searching;
  searchingIcon_ = form.home_icon_searching;
  // Return (and the keypad's Enter) searches like the button.
  QObject::connect(input_, &QLineEdit::returnPressed, page, [this] { OnSearch(); });
  QObject::connect(button_, &QPushButton::clicked, page, [this] { OnSearch(); });
  adapter_ = new HomeListAdapter(listNull_, page);
  listView_->SetAdapter(adapter_);
  SetHomePage(this);
}

bool UIHome::OnSearch() {
  if (!adapter_ || !input_ || !button_) return false;
  // The old rows go even when the keyword is then refused as a share link.
  adapter_->SetRows({});
  const std::wstring keyword = FromQ(input_->text());
  if (IsShareLink(keyword)) {
    input_->setText(QStringLiteral("这里是搜索，不可以填 分享链接"));
    return false;
  }
  StartSkinAnimation(searchingIcon_, SkinAnimation::SearchMove);
  if (searching_) searching_->show();
  input_->setEnabled(false);
  button_->setEnabled(false);
  // repaint draws at once instead of waiting for the event loop, so the disabled look appears
  // before the search is posted.
  input_->repaint();
  button_->repaint();
  PostEventUI(EventUIType::SearchShare, 0, keyword);
  return true;
}

void UIHome::ShowResults(const std::vector<SearchResultItem>& list) {
  if (input_) input_->setEnabled(true);
  if (button_) button_->setEnabled(true);
  StopSkinAnimation(searchingIcon_);
  if (searching_) searching_->hide();
  if (adapter_) adapter_->SetRows(list);
}

HomeListAdapter* UIHome::Adapter() const { return adapter_; }

bool UIHome::Searching() const {
  // isHidden reads the panel's own flag, so a search still counts as running while another page
  // covers this one.
  return searching_ && !searching_->isHidden() && SkinAnimationRunning(searchingIcon_);
}
