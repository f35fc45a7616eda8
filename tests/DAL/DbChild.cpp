// A writer process for the crash and shut-down tests.
//   db_child batches <program dir>  writes batch after batch into data/datav1.db until killed;
//                                   prints "r" after the first batch is in the file.
//   db_child drain <program dir>    queues writes as tasks, stops the database pool, closes.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "DAL/DBHelper.h"
#include "Utils/DbTasks.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "platform/ProgramDir.h"

namespace {

// Every row of batch k carries k, so a file holds all of one batch or all of the one before.
std::vector<DowningItem> Batch(int k, int rows) {
  std::vector<DowningItem> items(rows);
  for (int i = 0; i < rows; ++i) {
    items[i].share_fsid = L"row-" + std::to_wstring(i);
    items[i].down_time = i;
    items[i].down_prog = k;
    items[i].down_state = L"waiting";
    items[i].path = std::wstring(200 + (k * 37 + i) % 300, static_cast<wchar_t>(L'a' + k % 26));
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  platform::SetProgramDirForTesting(argv[2]);
  ReloadSettings();
  DBHelper& db = DBHelper::Instance();
  if (!db.Open(Utf8ToWide(std::string(argv[2]) + "data/datav1.db"))) return 3;
  if (mode == "batches") {
    db.SaveDowningList(Batch(1, 400));
    if (write(1, "r", 1) != 1) return 4;
    for (int k = 2;; ++k) db.SaveDowningList(Batch(k, 400));
  }
  if (mode == "drain") {
    for (int i = 0; i < 50; ++i) SaveConfigTask("k" + std::to_string(i), std::to_wstring(i));
    SaveDowningBatchTask(Batch(7, 400));
    SaveDownPathTask(L"/最后");
    g_dbPool.Stop();
    db.Close();
    return 0;
  }
  return 2;
}
