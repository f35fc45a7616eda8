// The add-link page: one share link (with its code) or one offline link at a time, the share's
// file tree, and queueing its checked files. The controller is process-wide; everything runs on
// the UI thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "DAL/Pages.h"
#include "DAL/ShareRecords.h"

class QLabel;
class QLineEdit;
class QTimer;
class QWidget;
class AdapterTreeView;
class AddNewTreeAdapter;

namespace addnew {

// The netdisk hosts from the settings, wide.
struct Hosts {
  std::wstring shareHost, shareHost2, domain;
  static Hosts FromSettings();
};

// What FormatLink does to the two inputs, as a pure function of the texts.
struct FormatResult {
  bool result = false;
  std::wstring link, code;  // the inputs afterwards
};
FormatResult FormatLinkText(const std::wstring& text, const std::wstring& linkInput, const std::wstring& codeInput,
                            const Hosts& hosts);
// The link a clipboard text stands for, or "".
std::wstring ClipboardCandidate(std::wstring clipboard, const Hosts& hosts);

}  // namespace addnew

class UIAddNew : public IAddNewPage {
 public:
  static UIAddNew& Instance();

  // Builds the page's controls on `page`, registers the page and the captcha dialog; both are
  // unregistered when `page` is destroyed.
  void Init(QWidget* page);
  void Reset();
  void ShowBusy();
  void ShowResult(const std::wstring& text) override;
  void ClearResult(const std::wstring& text) override;
  void ShowFileList(const std::wstring& source, const std::wstring& text,
                    const std::vector<ShareFileNode>& nodes) override;
  // A tree of more than kSliceAbove nodes is filled in slices of the event loop, so the window
  // stays responsive; the summary follows when the last node is in.
  void ShowFileTree(const std::wstring& source, const std::wstring& text,
                    std::shared_ptr<const std::vector<ShareFileNode>> nodes) override;
  static constexpr size_t kSliceAbove = 20000;
  // Completes a fill in progress at once (queueing reads the whole tree).
  void FinishFill();
  bool Filling() const { return fill_ != nullptr; }
  // Tests: the time one slice may take (0: one step of 256 nodes a slice).
  static void SetFillSliceMsForTesting(int ms);
  bool FormatLink(const std::wstring& text);
  void SubmitLink(bool forced);
  void AddToviEntry(int32_t userid, const std::wstring& entry, const std::wstring& kind);
  void FillTree(AddNewTreeAdapter& adapter, int parent, const std::vector<ShareFileNode>& nodes);

  void OnLinkHover();
  void OnRefresh();
  void OnSelectDir();
  void OnDownloadSelected();
  std::wstring CleanClipboardLink();

  QWidget* page() const { return page_; }

 private:
  UIAddNew();
  ~UIAddNew() override;
  struct Fill;
  void Teardown();
  void ShowPanel(const std::wstring& source, const std::wstring& text);
  void FillSlice();
  void StopFill();
  void SetBusyAnimation(bool running);

  QWidget* page_ = nullptr;
  QWidget* divLink_ = nullptr;
  QLineEdit* inputLink_ = nullptr;
  QLineEdit* inputPwd_ = nullptr;
  QLabel* txtResult_ = nullptr;
  QWidget* divNetwork_ = nullptr;
  QLabel* iconNetwork_ = nullptr;
  QWidget* divFiles_ = nullptr;
  QLabel* txtLinkInfo_ = nullptr;
  QWidget* btnRefresh_ = nullptr;
  QLabel* treeState_ = nullptr;
  AdapterTreeView* treeView_ = nullptr;
  QLineEdit* inputDownDir_ = nullptr;

  std::unique_ptr<Fill> fill_;
  std::wstring lastLink_;
  std::wstring lastClipboard_;
};
