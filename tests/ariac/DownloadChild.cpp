// One download in a process of its own, for the kill-and-resume test:
//   ariac_download_child <program dir> <link server base> <share_fsid> <download dir> <path> <size>
// Exits 0 when the download finished and its database writes are made. Logs to the program
// folder's data/, as the program does.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "Utils/AppContext.h"
#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadFlow.h"
#include "platform/ProgramDir.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  platform::SetProgramDirForTesting(argv[1]);
  LogInit(std::string(argv[1]) + "data/");
  ReloadSettings();
  if (!CurlGlobalInit()) return 3;
  if (!DBHelper::Instance().Open(Utf8ToWide(std::string(argv[1]) + "data/datav1.db"))) return 4;
  AppContext::Instance().SetApiBase(Utf8ToWide(argv[2]));
  DowningItem row;
  row.share_fsid = Utf8ToWide(argv[3]);
  row.down_dir = Utf8ToWide(argv[4]);
  row.path = Utf8ToWide(argv[5]);
  row.size = std::strtoll(argv[6], nullptr, 10);
  auto model = std::make_shared<DownloadOneModel>(row);
  DownloadFlow::Run(model);
  g_dbPool.Stop();
  // Finished is what the finished list says: a download that failed after its final name was
  // picked still has one.
  std::vector<DownedItem> downed;
  DBHelper::Instance().GetDownedList(downed);
  const bool done = std::any_of(downed.begin(), downed.end(), [&](const DownedItem& d) {
    return d.down_file == model->file->final_path && d.down_id.rfind(row.share_fsid + L"_", 0) == 0;
  });
  DBHelper::Instance().Close();
  LogShutdown();
  return done ? 0 : 1;
}
