// The web view of the help and version pages: a page of the link server, shown quietly and
// read-only. Whatever profile it is given, the view itself holds these rules: navigation only
// to http and https, no new windows, no downloads, no script dialogs or console output, no
// context menu, no scroll bars, no text selection, no bridge from the page into the program.
#pragma once
#include <QWebEnginePage>
#include <QWebEngineView>

class QWebEngineProfile;

class WebView : public QWebEngineView {
  Q_OBJECT
 public:
  WebView(QWebEngineProfile* profile, QWidget* parent);
  // Loads `address` when it is a web address (Shell.h IsWebAddress); anything else leaves the
  // view blank. Returns whether it was loaded.
  bool Navigate(const QString& address);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};
