// One download in a process of its own, for the kill-and-resume test:
//   ariac_download_child <program dir> <link server base> <share_fsid> <download dir> <path> <size>
// Exits 0 when the download finished and its database writes are made. Logs to the program
// folder's data/, as the program does.
//
// Or one row's deletion, stopped for good at the cut of a finished file's token (the test kills
// the process there):
//   ariac_download_child <program dir> delete <share_fsid> <download dir> <path>
// Makes <program dir>cutting once it is there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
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
#include "ariac/DownloadManager.h"
#include "ariac/FileIo.h"
#include "platform/ProgramDir.h"

namespace {

// A disk that never answers the cut of a token.
struct StuckAtTheCut : FileIo {
  explicit StuckAtTheCut(std::string marker) : marker(std::move(marker)) {}
  bool Truncate(int fd, int64_t length) override {
    struct stat st {};
    if (fstat(fd, &st) == 0 && length < st.st_size) {
      std::ofstream(marker) << "cutting";
      for (;;) pause();
    }
    return FileIo::Truncate(fd, length);
  }
  std::string marker;
};

int DeleteRow(char** argv) {
  StuckAtTheCut disk(std::string(argv[1]) + "cutting");
  SetDefaultFileIo(&disk);
  DownloadManager::Instance().DeleteRows({Utf8ToWide(argv[4])}, {Utf8ToWide(argv[5])}, {Utf8ToWide(argv[3])});
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[2]) == "delete") {
    platform::SetProgramDirForTesting(argv[1]);
    LogInit(std::string(argv[1]) + "data/");
    ReloadSettings();
    if (!DBHelper::Instance().Open(Utf8ToWide(std::string(argv[1]) + "data/datav1.db"))) return 4;
    return DeleteRow(argv);
  }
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
