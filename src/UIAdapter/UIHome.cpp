#include "UIAdapter/UIHome.h"

#include <cmath>
#include <numbers>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVariantAnimation>

#include "UIAdapter/AdapterListView.h"
#include "UIAdapter/HomeListAdapter.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/EventUI.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "ui_page_home.h"

namespace {

constexpr int kSearchMoveMs = 1200;  // one round of the magnifier
constexpr const char* kSearchingSkin = ":/skins/skin_icon_searching.svg";

// True when `keyword` names a share of either share host ("<host>/s/").
bool IsShareLink(const std::wstring& keyword) {
  for (const std::string& host : {GetSettings().ShareHost, GetSettings().ShareHost2}) {
    if (!host.empty() && keyword.find(Utf8ToWide(host) + L"/s/") != std::wstring::npos) return true;
  }
  return false;
}

QPixmap SearchingSkin(int side, qreal ratio) {
  if (!QFile::exists(kSearchingSkin)) return {};
  QSvgRenderer svg{QString::fromLatin1(kSearchingSkin)};
  if (!svg.isValid()) return {};
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  svg.render(&painter, QRectF(0, 0, side, side));
  return pixmap;
}

}  // namespace

QPixmap SearchMoveFrame(const QPixmap& icon, QSize size, qreal turn) {
  const qreal ratio = icon.isNull() ? 1.0 : icon.devicePixelRatio();
  QPixmap frame(size * ratio);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QPainter painter(&frame);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(size.width(), size.height());
  const qreal radius = side / 8;
  const qreal angle = turn * 2 * std::numbers::pi;
  const QPointF centre(size.width() / 2.0 + radius * std::cos(angle), size.height() / 2.0 + radius * std::sin(angle));
  if (!icon.isNull()) {
    const QSizeF shown = icon.deviceIndependentSize();
    painter.drawPixmap(QPointF(centre.x() - shown.width() / 2, centre.y() - shown.height() / 2), icon);
    return frame;
  }
  // No skin in the resources: a plain magnifier.
  const qreal lens = side / 5;
  painter.setPen(QPen(QColor(0x01, 0xb1, 0x5f), side / 16, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(centre, lens, lens);
  const QPointF handle = centre + QPointF(lens * 0.72, lens * 0.72);
  painter.drawLine(handle, handle + QPointF(lens * 0.8, lens * 0.8));
  return frame;
}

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
  adapter_->SetRows({});
  const std::wstring keyword = FromQ(input_->text());
  if (IsShareLink(keyword)) {
    input_->setText(QStringLiteral("这里是搜索，不可以填 分享链接"));
    return false;
  }
  StartSearchMove();
  if (searching_) searching_->show();
  input_->setEnabled(false);
  button_->setEnabled(false);
  input_->repaint();
  button_->repaint();
  PostEventUI(EventUIType::SearchShare, 0, keyword);
  return true;
}

void UIHome::ShowResults(const std::vector<SearchResultItem>& list) {
  if (input_) input_->setEnabled(true);
  if (button_) button_->setEnabled(true);
  StopSearchMove();
  if (searching_) searching_->hide();
  if (adapter_) adapter_->SetRows(list);
}

HomeListAdapter* UIHome::Adapter() const { return adapter_; }

bool UIHome::Searching() const {
  return searching_ && !searching_->isHidden() && searchMove_ && searchMove_->state() == QAbstractAnimation::Running;
}

void UIHome::StartSearchMove() {
  if (!searchingIcon_) return;
  QLabel* icon = searchingIcon_;
  if (!searchMove_) {
    searchMove_ = new QVariantAnimation(icon);
    searchMove_->setStartValue(0.0);
    searchMove_->setEndValue(1.0);
    searchMove_->setDuration(kSearchMoveMs);
    searchMove_->setLoopCount(-1);
  }
  // Loaded on each start, so a changed screen scale gets a sharp icon.
  const QSize canvas = icon->minimumSize().expandedTo(QSize(48, 48));
  const QPixmap skin = SearchingSkin(canvas.width() / 2, icon->devicePixelRatioF());
  QObject::disconnect(searchMove_, &QVariantAnimation::valueChanged, nullptr, nullptr);
  QObject::connect(searchMove_, &QVariantAnimation::valueChanged, icon, [icon, skin, canvas](const QVariant& v) {
    icon->setPixmap(SearchMoveFrame(skin, canvas, v.toReal()));
  });
  icon->setPixmap(SearchMoveFrame(skin, canvas, 0));
  searchMove_->start();
}

void UIHome::StopSearchMove() {
  if (searchMove_) searchMove_->stop();
}
