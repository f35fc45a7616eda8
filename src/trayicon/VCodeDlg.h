// The captcha dialog of a share verification, and the asker that share-link jobs call.
//
// A job on a work-pool thread calls VCodeAsker::Run, which queues the dialog's opening on the
// UI thread and waits for the answer; the widgets live on the UI thread only. Each ask opens
// its own non-modal dialog, so two jobs can each show one.
#pragma once
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "DAL/Pages.h"

class QLabel;
class QLineEdit;
class QPushButton;
struct HttpResponse;

class VCodeDlg : public QDialog {
  Q_OBJECT
 public:
  explicit VCodeDlg(QWidget* parent = nullptr);

  std::wstring img_url;  // set before the dialog opens
  std::wstring code;     // the result: four characters, or empty

  // Fetches img_url off the UI thread and shows it; a later fetch wins over an earlier one.
  void ShowImage();
  // The typed text with blanks trimmed when it is then exactly four characters, else "".
  static std::wstring CleanCode(const std::wstring& typed);
  // Waits (UI thread) for the image fetches in flight; false when some still run.
  static bool WaitForImageFetches(int milliseconds);

  QLabel* imageControl() const { return img_code_; }
  int imagesShown() const { return imagesShown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void OnClose();
  void OnSubmit();
  void ApplyImage(int fetch, const HttpResponse& response);

  QPushButton* btn_code_ = nullptr;
  QLineEdit* input_code_ = nullptr;
  QPushButton* link_change_ = nullptr;
  QLabel* img_code_ = nullptr;
  int fetches_ = 0;
  int imagesShown_ = 0;
  bool started_ = false;
};

class VCodeAsker : public ICaptchaDialog {
 public:
  static VCodeAsker& Instance();

  // Any thread but the UI thread (which would wait on itself: it gets 2 at once).
  int Run(const std::wstring& imageUrl, std::wstring& code) override;
  // Answers every pending ask "closed", closes their dialogs, stops their image fetches and
  // waits (on the UI thread, up to 3 s) for them to end, and makes later asks return 2.
  void CloseAll() override;
  // Accepts asks again (a new page registered the asker).
  void Open();
  // The dialogs now open (UI thread).
  std::vector<VCodeDlg*> OpenDialogs() const;
  size_t PendingCount() const;

 private:
  struct Ask {
    std::promise<std::pair<int, std::wstring>> promise;
    std::once_flag answered;
  };
  static void Answer(Ask& ask, int result, const std::wstring& code);
  void OpenDialog(const std::shared_ptr<Ask>& ask, const std::wstring& imageUrl);
  void CloseDialogs();

  mutable std::mutex mutex_;
  bool closing_ = false;
  std::vector<std::shared_ptr<Ask>> pending_;
};
