// The two download pages as a program of their own, for the kill-and-restart test:
//   download_pages_child <program dir> <link server base>
// Loads the queue from the program folder's database and lets the scheduler run it until it
// is killed.
#include <QApplication>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "UIAdapter/PagesHost.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "platform/ProgramDir.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  platform::SetProgramDirForTesting(argv[1]);
  ReloadSettings();
  if (!CurlGlobalInit()) return 3;
  if (!DBHelper::Instance().Open(Utf8ToWide(std::string(argv[1]) + "data/datav1.db"))) return 4;
  AppContext::Instance().SetApiBase(Utf8ToWide(argv[2]));
  AppContext::Instance().connected = true;
  pagetest::StartNotifyCenter();
  QWidget *downing = nullptr, *downed = nullptr;
  QWidget* host = pagetest::BuildHost(downing, downed);
  host->show();
  pagetest::StartScheduler(host, 200);
  return app.exec();
}
