// The modal dialog that shows a help or version page of the link server: a caption with the
// page's title and a close button over a web view (WebView.h).
#pragma once
#include <memory>
#include <string>

#include <QDialog>
#include <QRect>

class QLabel;
class WebView;
namespace Ui {
class dlg_webdlg;
}

class WebDlg : public QDialog {
  Q_OBJECT
 public:
  // The view uses the program's web profile.
  explicit WebDlg(QWidget* parent = nullptr);
  ~WebDlg() override;

  // Stores both; once the dialog is set up, shows the title and loads the address at once.
  void SetPage(const std::wstring& title, const std::wstring& url);

  // Screen rectangle the dialog takes when it opens (set by the opener before showing it).
  void SetRect(const QRect& rect) { rect_ = rect; }

  const std::wstring& Title() const { return title_; }
  const std::wstring& Url() const { return url_; }
  WebView* Browser() const { return browser_; }

 protected:
  // Runs once, when the dialog is first shown.
  void OnInitDialog();
  void showEvent(QShowEvent* event) override;

 private:
  std::wstring title_;
  std::wstring url_;
  QRect rect_;
  std::unique_ptr<Ui::dlg_webdlg> ui_;
  QLabel* titleText_ = nullptr;
  WebView* browser_ = nullptr;
  bool initialised_ = false;
};
