/*
 * Ties the menu buttons to the pages of a stacked widget found by name under the root. A click
 * goes through SwitchPage, which picks the page, remembers it in current_ and restyles the
 * buttons.
 */
#include "UIAdapter/UIMain.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStackedWidget>

#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/Version.h"

namespace {

// An entry's place here is also its page index in the stacked widget, so both orders must change
// together.
constexpr std::array<const char*, 6> kItemNames = {"menuitem_home",    "menuitem_addnew",  "menuitem_downing",
                                                   "menuitem_downed",  "menuitem_setting", "menuitem_user"};

}  // namespace

UIMain& UIMain::Instance() {
  static UIMain ui;
  return ui;
}

int UIMain::PageIndex(const QString& name) {
  for (size_t i = 0; i < kItemNames.size(); ++i)
    if (name == QLatin1String(kItemNames[i])) return static_cast<int>(i);
  // An unknown name falls back to the first page.
  return 0;
}

void UIMain::Init(QWidget* root) {
  // Without this, a second Init on the same root would leave a button connected twice.
  for (auto& item : items_)
    if (item) disconnect(item, nullptr, this, nullptr);
  root_ = root;
  // Matches no page, so the next SwitchPage takes effect even for page 0.
  current_ = -1;
  tab_ = root ? root->findChild<QStackedWidget*>(QStringLiteral("menutabctrl")) : nullptr;
  for (size_t i = 0; i < kItemNames.size(); ++i) {
    QString name = QLatin1String(kItemNames[i]);
    items_[i] = root ? root->findChild<QAbstractButton*>(name) : nullptr;
    if (items_[i]) connect(items_[i], &QAbstractButton::clicked, this, [this, name] { SwitchPage(name); });
  }
  if (root) SetPlainText(root->findChild<QLabel*>(QStringLiteral("txt_ver")), QString::fromLatin1(kAppVersionNarrow));
}

void UIMain::SwitchPage(const QString& name) {
  // While not connected, a request for any page leads to the downloading page, index 2.
  QString target = AppContext::Instance().connected ? name : QStringLiteral("menuitem_downing");
  int index = PageIndex(target);
  if (index == current_) return;
  current_ = index;
  if (tab_) tab_->setCurrentIndex(index);
  for (size_t i = 0; i < items_.size(); ++i)
    SetStyleClass(items_[i], static_cast<int>(i) == index ? QStringLiteral("top_blue_ck") : QStringLiteral("top_blue"));
}

void UIMain::ShowAddNew() { SwitchPage(QStringLiteral("menuitem_addnew")); }
void UIMain::ShowUser() { SwitchPage(QStringLiteral("menuitem_user")); }

void UIMain::Refresh() {
  if (root_) root_->update();
}
