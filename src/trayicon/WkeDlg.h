// The cloud login dialog: a page of the service in the program's web view, a title, a close
// button. It knows nothing of the login; whoever opens it ends it. UI thread only.
#pragma once
#include <string>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QRect>

#include "trayicon/SWkeWebkit.h"

class WkeDlg : public QDialog {
  Q_OBJECT
 public:
  explicit WkeDlg(QWidget* parent = nullptr);

  // Stores both; once the dialog is open, also shows the title and loads the address.
  void SetPage(const std::wstring& title, const std::wstring& url);
  // Screen rectangle the dialog takes when it opens.
  void SetPlacement(const QRect& rect) { placement_ = rect; }

  // Every cookie of the profile is cleared before the page loads, so no earlier login is reused.
  bool clearCookies = false;

  bool IsOpen() const { return opened_; }
  SWkeWebkit* View() const { return view_; }
  QLabel* LoadingText() const { return loading_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnOpen();

  std::wstring title_;
  std::wstring url_;
  QRect placement_;
  bool opened_ = false;
  QPointer<QLabel> titleText_;
  QPointer<QLabel> loading_;
  QPointer<SWkeWebkit> view_;
};
