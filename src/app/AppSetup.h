// The toolkit's set-up for the process: the log, the Qt application, the program's styles, fonts
// and icon, and their teardown. Lives in the entry function's frame for the whole run.
#pragma once
#include <string>

#include <QFont>
#include <QString>

class QApplication;

class SouiAppSetup {
 public:
  // Opens the log in `logDir`, then builds the application. When Qt cannot start at all (no
  // display), the start-up error goes to stderr and the process ends with code 0 right there:
  // Qt gives no way back from that failure.
  SouiAppSetup(int& argc, char** argv, const std::string& logDir, const std::string& programDir);
  // Stops the log, then deletes the application.
  ~SouiAppSetup();
  SouiAppSetup(const SouiAppSetup&) = delete;
  SouiAppSetup& operator=(const SouiAppSetup&) = delete;

  bool ok() const { return app_ != nullptr; }
  // The program icon and desktop entry name.
  void InitSysResource();
  // Qt's Chinese translations, the default font, the style sheet and the edit menu.
  void InitUiDef();

 private:
  QApplication* app_ = nullptr;
};

// The program's font: the designed face first, the CJK font it depends on on Linux after it.
QFont AppFont();

// Qt's own texts (standard dialogs and buttons, context menus) in Chinese, whatever the
// system's language: the program speaks only Chinese. False when Debian's translations
// (qt6-translations-l10n) are not installed; Qt's English texts stay then.
bool InstallQtTranslations();

// ":/qss/style.qss" (the style classes) followed by every other ":/qss/*.qss" in name order.
QString LoadStyleSheet();
