/*
 * Shows a share's folders and files as checkable rows and turns the checked files into download
 * rows. The selection lives in each item's check_state, which the row boxes, the summary and
 * CollectChecked all read. A click sets a whole branch, then the folder states are derived again
 * from their children, the summary is recounted and the view is told to refill. Collecting only
 * lists the empty folders; MakeFolders creates them in a separate step.
 */
#include "UIAdapter/AddNewTreeAdapter.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QStyleOptionButton>
#include <QSvgRenderer>

#include "UIAdapter/UiCommon.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "ariac/FileIo.h"

TriStateCheck::TriStateCheck(QWidget* parent) : QWidget(parent) {
  // Clicks belong to the row.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(20, 20);
}

void TriStateCheck::setState(int state) {
  // getView sets the state on every refill, so an unchanged one must not cost a repaint.
  if (state == state_) return;
  state_ = state;
  update();
}

namespace {

// The skin's picture of each state, loaded once.
QSvgRenderer* CheckSkin(int state) {
  // Built on the first paint and owned by qApp, so the application object must exist by then.
  static QSvgRenderer* pictures[3] = {
      new QSvgRenderer(QStringLiteral(":/skins/skin_checkbox.svg"), qApp),
      new QSvgRenderer(QStringLiteral(":/skins/skin_checkbox_checked.svg"), qApp),
      new QSvgRenderer(QStringLiteral(":/skins/skin_checkbox_partial.svg"), qApp),
  };
  // A state other than 1 or 2 gets the unchecked picture.
  return pictures[state == 1 ? 1 : state == 2 ? 2 : 0];
}

}  // namespace

void TriStateCheck::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (QSvgRenderer* skin = CheckSkin(state_); skin->isValid()) {
    painter.setRenderHint(QPainter::Antialiasing);
    skin->render(&painter, QRectF(rect()));
    return;
  }
  // Without the skin, the platform's box.
  QStyleOptionButton option;
  option.initFrom(this);
  option.rect = rect();
  option.state |= state_ == 1 ? QStyle::State_On : state_ == 2 ? QStyle::State_NoChange : QStyle::State_Off;
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // The size hint follows the text width, so the surrounding layout has to ask for it again.
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
// A minimum width of 0 lets a layout squeeze the label below its text, which paintEvent then
// elides.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  // drawText never interprets markup: names from a peer stay literal.
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text_, Qt::ElideRight, width()));
}

void AddNewTreeAdapter::ExpandItem(int node, Expand) {
  // Folders never close: the whole share stays open.
  if (node == kRoot || IsExpanded(node)) return;
  // Set before the notification, since the view reads IsExpanded while it handles it.
  SetExpanded(node, true);
  NotifyBranchChanged(node);
}

void AddNewTreeAdapter::getView(int node, QWidget* row, const RowTemplate& rowTemplate) {
  GuardedGetView("addnew", [&] {
    // The children made by the template mark a row as built, so a recycled row is neither built
    // nor connected a second time. The click carries the node the row shows at that moment.
    if (row->children().isEmpty()) {
      if (rowTemplate) rowTemplate(row);
      if (auto* treeRow = qobject_cast<TreeRow*>(row))
        QObject::connect(treeRow, &TreeRow::clicked, treeRow, [this](int clicked) { OnItemClick(clicked); });
    }
    const DowningItem& item = GetItem(node);
    QWidget* panel = row->findChild<QWidget*>("listitem");
    if (!panel) panel = row;
    if (auto* name = panel->findChild<ElidedLabel*>("listitem_filename")) name->setText(ToQ(item.server_filename));
    if (auto* size = panel->findChild<QLabel*>("listitem_filesize")) SetPlainText(size, ToQ(item.sizestr));
    if (auto* time = panel->findChild<QLabel*>("listitem_filetime")) SetPlainText(time, ToQ(item.down_timestr));
    if (auto* dot = panel->findChild<QWidget*>("listitem_dot")) dot->setVisible(item.isdir);
    if (auto* check = panel->findChild<TriStateCheck*>("check")) check->setState(item.check_state);
  }, "undef error");
}

bool AddNewTreeAdapter::IsPlaceholder(const DowningItem& item) {
  if (item.isdir) return false;
  if (item.share_fsid == L"0" || item.path.empty()) return true;
  // A cloud row without the file's identity ("tovi-<account>--<hash>") names no file.
  if (item.share_fsid.starts_with(L"tovi-")) {
    // The search starts at 5, just after the prefix, and finds the dash that ends the account. In
    // "tovi-12--ab" the dash at 7 is followed by another, so the identity is empty and the row is
    // a placeholder; "tovi-12-34-ab" is a real file.
    auto dash = item.share_fsid.find(L'-', 5);
    return dash == std::wstring::npos || item.share_fsid.compare(dash, 2, L"--") == 0;
  }
  return false;
}

// Children 1, 1 give 1 and children 1, 0 give 2. One partly checked child is enough for 2, and a
// folder without children gives 0.
int AddNewTreeAdapter::FolderRuleOf(int node) const {
  bool seenOne = false, seenOther = false;
  for (int c = FirstChild(node); c != kNone; c = NextSibling(c)) {
    const int state = GetItem(c).check_state;
    if (state == 2) return 2;
    (state == 1 ? seenOne : seenOther) = true;
    if (seenOne && seenOther) return 2;
  }
  return seenOne ? 1 : 0;
}

void AddNewTreeAdapter::RecomputeFolders() {
  // InsertItem appends, so a child's index is higher than its parent's. Counting down settles
  // folder 3 inside folder 0 before folder 0 reads its state.
  for (int n = static_cast<int>(Count()) - 1; n >= 0; --n)
    if (GetItem(n).isdir) GetItem(n).check_state = FolderRuleOf(n);
}

void AddNewTreeAdapter::SetBranch(int node, int state) {
  GetItem(node).check_state = state;
  // The first node after the branch in pre-order, or kNone when the branch is the last one; the
  // walk below would otherwise run on into the following siblings.
  const int end = NextSkippingChildren(node);
  for (int n = FirstChild(node); n != kNone && n != end; n = NextInPreOrder(n)) GetItem(n).check_state = state;
}

void AddNewTreeAdapter::OnItemClick(int node) {
  if (node < 0 || node >= static_cast<int>(Count())) return;
  DowningItem& item = GetItem(node);
  // Such a row cannot be toggled by itself, but a click on its folder still changes its state
  // through SetBranch.
  if (!item.isdir && item.share_fsid == L"0") return;
  // Only an unchecked node becomes checked: a partly checked folder (2) is cleared by the first
  // click and fully checked by the second.
  SetBranch(node, item.check_state == 0 ? 1 : 0);
  // Needed here although UpdateSummary does it too, because that returns early when there is no
  // summary label.
  RecomputeFolders();
  UpdateSummary();
  // Ancestors and descendants may have changed as well; the view answers by refilling all rows in
  // sight, not just this one.
  NotifyBranchChanged(node);
}

std::wstring AddNewTreeAdapter::SummaryText(int32_t checked, int32_t files, int64_t checkedSize, int64_t totalSize) {
  return L"已勾选  " + std::to_wstring(checked) + L" / " + std::to_wstring(files) + L" 个文件  共 " +
         FormatSize(checkedSize) + L" / " + FormatSize(totalSize);
}

void AddNewTreeAdapter::UpdateSummary() {
  if (!summary_) return;
  RecomputeFolders();
  int32_t files = 0, checked = 0;
  int64_t total = 0, checkedSize = 0;
  // Walks the whole tree, whether branches are open or not, and counts files only, so a folder's
  // own state never adds to the totals.
  for (int n = FirstChild(kRoot); n != kNone; n = NextInPreOrder(n)) {
    const DowningItem& item = GetItem(n);
    if (item.isdir) continue;
    ++files;
    total += item.size;
    if (item.check_state == 1) {
      ++checked;
      checkedSize += item.size;
    }
  }
  SetPlainText(summary_, ToQ(SummaryText(checked, files, checkedSize, total)));
}

std::vector<DowningItem> AddNewTreeAdapter::CollectChecked(const std::wstring& folder, int64_t base,
                                                           const std::wstring& timeText,
                                                           std::vector<std::wstring>& emptyFolders) {
  std::vector<DowningItem> rows;
  emptyFolders.clear();
  int64_t counter = base;
  for (int n = FirstChild(kRoot); n != kNone; n = NextInPreOrder(n)) {
    DowningItem& item = GetItem(n);
    if (item.isdir) {
      // Folders with children give no entry of their own. The check state is not consulted, so an
      // unchecked empty folder is listed too.
      if (FirstChild(n) != kNone) continue;
      // Every empty folder of the share goes on disk, always below the chosen folder.
      std::wstring local = SanitizeSavePath(folder, item.path);
      if (!local.empty()) emptyFolders.push_back(std::move(local));
      continue;
    }
    if (item.check_state != 1) continue;
    item.down_dir = folder;
    // Consecutive values keep the tree order. A checked placeholder uses one up without giving a
    // row: with base 100 and the second of three checked files a placeholder, the rows get 100 and
    // 102.
    item.down_time = counter++;
    item.down_prog = 0;
    item.down_state = L"waiting";
    item.down_timestr = timeText;
    if (!IsPlaceholder(item)) rows.push_back(item);
  }
  return rows;
}

void AddNewTreeAdapter::MakeFolders(const std::vector<std::wstring>& folders) {
  for (const std::wstring& folder : folders) {
    // As a download makes its folders: a power loss soon after keeps them on disks without a
    // journal too.
    const std::string local = WideToUtf8(folder);
    std::string failedAt;
    // One failed folder does not stop the ones after it.
    if (!MakeFolderDurably(DefaultFileIo(), local, failedAt))
      VLOG("cannot make the share's folder %s at %s: %s", local.c_str(), failedAt.c_str(), std::strerror(errno));
  }
}
