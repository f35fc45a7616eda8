// The add-link page's share tree: DowningItem nodes with tri-state check boxes, the summary
// line and the collection of the checked files as queue rows. UI thread only.
#pragma once
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include <QLabel>

#include "DAL/DownItems.h"
#include "UIAdapter/AdapterTreeView.h"

// The row's check box: 0 unchecked, 1 checked, 2 partly checked, drawn with the skin
// "skin_checkbox" (one picture per state).
class TriStateCheck : public QWidget {
  Q_OBJECT
 public:
  explicit TriStateCheck(QWidget* parent = nullptr);
  int state() const { return state_; }
  void setState(int state);
  QSize sizeHint() const override { return {20, 20}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int state_ = 0;
};

// A one-line plain text that ends in an ellipsis when it does not fit.
class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class AddNewTreeAdapter : public TreeAdapterBase<DowningItem> {
 public:
  void SetSummaryControl(QLabel* label) { summary_ = label; }

  void ExpandItem(int node, Expand request) override;
  void getView(int node, QWidget* row, const RowTemplate& rowTemplate) override;
  bool isViewWidthMatchParent() const override { return true; }

  void OnItemClick(int node);
  void UpdateSummary();
  // Rows for the download queue; `folder` ends with '/'. `emptyFolders` gets the share's empty
  // folders below it, in tree order, for MakeFolders: nothing here touches the disk.
  std::vector<DowningItem> CollectChecked(const std::wstring& folder, int64_t base, const std::wstring& timeText,
                                          std::vector<std::wstring>& emptyFolders);
  // Makes each folder with the missing ones above it, their names durable; a failure is logged.
  // Any thread: the page runs it as a disk job, since a hung disk would hold the caller.
  static void MakeFolders(const std::vector<std::wstring>& folders);

  // The summary text for the given counts (exposed for tests).
  static std::wstring SummaryText(int32_t checked, int32_t files, int64_t checkedSize, int64_t totalSize);
  // A file row that stands for no real file: the "0" rows and an empty cloud folder's notice.
  static bool IsPlaceholder(const DowningItem& item);

 private:
  // Every folder's state from its children, bottom-up (children always follow their parent).
  void RecomputeFolders();
  int FolderRuleOf(int node) const;  // from the direct children's current states
  void SetBranch(int node, int state);

  QPointer<QLabel> summary_;
};
