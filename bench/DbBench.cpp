// 10,000 queue rows saved in one batch and read back through DBHelper: the encrypted file
// (cipher VFS, default key) against plain SQLite (unix VFS, no key) in the same run.
//
//   db_bench [runs] [rows]   (default 5 runs of 10000 rows, files in $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "DAL/CipherVfs.h"
#include "DAL/DBHelper.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"
#include "BenchUtil.h"
#include "platform/ProgramDir.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;

std::vector<DowningItem> Rows(int n) {
  std::vector<DowningItem> items(n);
  for (int i = 0; i < n; ++i) {
    DowningItem& it = items[i];
    it.share_fsid = std::to_wstring(1000000000000LL + i * 7919LL);
    it.down_time = 1700000000000LL + i;
    it.down_timestr = L"2024-05-01 10:00";
    it.down_dir = L"/home/user/下载";
    it.down_state = L"waiting";
    it.local_mtime = 1700000000;
    it.path = L"/我的资源/第" + std::to_wstring(i / 100) + L"部分/文件" + std::to_wstring(i) + L".mp4";
    it.server_filename = L"文件" + std::to_wstring(i) + L".mp4";
    it.size = 734003200LL + i;
    it.sizestr = L"700MB";
  }
  return items;
}

struct Times {
  double insert = 0, read = 0;
};

// One run in a fresh program folder: open, batch insert, close; open, read all, close.
Times RunOnce(const std::string& base, bool encrypted, const std::vector<DowningItem>& rows) {
  std::string dir = base + (encrypted ? "/enc/" : "/plain/");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "data");
  std::ofstream(dir + "data/settings.ini") << (encrypted ? "" : "DbKey=\n");
  platform::SetProgramDirForTesting(dir);
  ReloadSettings();
  sqlite3_vfs_register(sqlite3_vfs_find(encrypted ? kCipherVfsName : "unix"), 1);

  DBHelper& db = DBHelper::Instance();
  std::wstring path = Utf8ToWide(dir + "data/datav1.db");
  Times t;
  auto start = Clock::now();
  if (!db.Open(path)) std::fprintf(stderr, "open failed\n"), std::exit(1);
  db.SaveDowningList(rows);
  db.Close();
  t.insert = Seconds(start);

  start = Clock::now();
  std::vector<DowningItem> back;
  db.Open(path);
  db.GetDowningList(back);
  db.Close();
  t.read = Seconds(start);
  if (back.size() != rows.size()) std::fprintf(stderr, "read %zu rows\n", back.size()), std::exit(1);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-db-bench";
  RegisterCipherVfs();
  std::vector<DowningItem> rows = Rows(count);

  std::vector<double> plainInsert, plainRead, encInsert, encRead;
  RunOnce(base, false, rows);  // warm-up: page cache, library initialisation
  for (int r = 0; r < runs; ++r) {
    // Alternate, so drift in the machine's load hits both sides alike.
    Times p = RunOnce(base, false, rows);
    Times e = RunOnce(base, true, rows);
    plainInsert.push_back(p.insert);
    plainRead.push_back(p.read);
    encInsert.push_back(e.insert);
    encRead.push_back(e.read);
  }
  std::filesystem::remove_all(base);

  double pi = Median(plainInsert), pr = Median(plainRead), ei = Median(encInsert), er = Median(encRead);
  std::printf("%d rows, median of %d runs (ms)   plain SQLite   encrypted   ratio\n", count, runs);
  std::printf("batch insert                     %12.2f %11.2f %7.2f\n", pi * 1e3, ei * 1e3, ei / pi);
  std::printf("read back                        %12.2f %11.2f %7.2f\n", pr * 1e3, er * 1e3, er / pr);
  std::printf("total                            %12.2f %11.2f %7.2f   (target <= 1.50)\n", (pi + pr) * 1e3,
              (ei + er) * 1e3, (ei + er) / (pi + pr));
  return 0;
}
