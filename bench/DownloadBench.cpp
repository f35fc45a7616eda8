// Download benchmark: a 1 GiB file from nginx on 127.0.0.1, fetched by this engine with 1 MiB
// parts (16 transfers) and 20 MiB parts (5 transfers), by another build of the engine (the
// anchor, when given), by aria2c at the same parallelism, and by curl in one stream to a file and
// to /dev/null. Every contender runs in a child process, round robin (each round starting one
// contender later), after its output is deleted, `sync` and a pause. Prints the medians with
// min-max of wall time, CPU seconds and peak RSS, what each engine left in the page cache, and
// the ratios against their targets. The engine's time runs from its temporary file to the
// finished file, as the program makes it: its last part-map save (which syncs the file's data),
// then the rename to the final name, the folder sync, the token cut off and the map deleted.
//
// After each engine run (untimed, once its page cache is counted) its output is compared with
// the source: its size, and its CRC-32 against the one the source was written with; the pages
// read go from the page cache again. An output of ours that differs misses a target; the
// anchor's is only reported (a build whose files carry the token but whose benchmark skipped the
// finish leaves the 48 bytes on).
//
// Part-map commits: each engine child times its map saves and the map's deletion on the
// database pool and leaves the figures in <out file>.commits. "engine 1M x16 FULL" runs with
// the database at synchronous FULL (SQLite's default), beside "engine 1M x16" at the program's
// own level, to show what the program's level costs.
//
//   download_bench [size MiB = 1024] [rounds = 9] [--anchor BIN [--anchor-name NAME]] [--cold]
//   download_bench engine <url> <size> <part MiB> <out file> [OFF|NORMAL|FULL|EXTRA]
//     (one engine download, used by the above; the last argument sets the database's synchronous)
//
// --anchor BIN: a download_bench of another build (e.g. an older commit) as a contender.
// --cold: before every run, the machine's free memory is made as cold as on a freshly booted
//   virtual machine whose host backs guest memory on first touch: once the guest's free page
//   reporting has handed the last run's freed memory back, a ballast holds the free memory the
//   host still backs, so the run's new pages are new to the host. Needs free page reporting
//   (/sys/module/page_reporting); each run takes a few seconds longer.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "Utils/AppContext.h"
#include "Utils/Hash.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadFlow.h"
#include "peers/NginxHost.h"
#include "platform/ProgramDir.h"
#include "support/PageCache.h"

namespace {

constexpr int64_t MiB = 1 << 20;

// --- The engine child ------------------------------------------------------------------------

// The connection DBHelper opens, caught as SQLite opens it (DBHelper hands it to no one).
sqlite3* g_connection = nullptr;

int CatchConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  g_connection = db;
  return SQLITE_OK;
}

const char* const kSyncLevels[] = {"OFF", "NORMAL", "FULL", "EXTRA"};

bool SetSynchronous(const std::string& level) {
  if (std::find(std::begin(kSyncLevels), std::end(kSyncLevels), level) == std::end(kSyncLevels)) return false;
  return g_connection &&
         sqlite3_exec(g_connection, ("PRAGMA synchronous=" + level).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The level the connection has now, read back: what the program set unless the benchmark did.
std::string Synchronous() {
  int level = -1;
  const auto read = [](void* into, int, char** values, char**) {
    *static_cast<int*>(into) = values[0] ? std::atoi(values[0]) : -1;
    return 0;
  };
  if (!g_connection || sqlite3_exec(g_connection, "PRAGMA synchronous", read, &level, nullptr) != SQLITE_OK) return "?";
  return level >= 0 && level < 4 ? kSyncLevels[level] : std::to_string(level);
}

// The part-map saves and the map's deletion, timed on the database pool where they run: one
// commit each, so this is what the connection's synchronous level costs a download.
class TimedMapIo : public FileIo {
 public:
  bool SaveMap(const std::string& key, const std::wstring& text) override {
    return Timed(saves_, [&] { return FileIo::SaveMap(key, text); });
  }
  bool DeleteMap(const std::string& key) override {
    return Timed(deletes_, [&] { return FileIo::DeleteMap(key); });
  }
  // One line for the parent: "saves N save_ms T median_ms M deletes D delete_ms T2 synchronous L".
  std::string Report(const std::string& synchronous) {
    std::lock_guard hold(lock_);
    const auto total = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
    std::ostringstream line;
    line << "saves " << saves_.size() << " save_ms " << total(saves_) << " median_ms "
         << (saves_.empty() ? 0.0 : bench::Median(saves_)) << " deletes " << deletes_.size() << " delete_ms "
         << total(deletes_) << " synchronous " << synchronous << "\n";
    return line.str();
  }

 private:
  template <typename Call>
  bool Timed(std::vector<double>& into, Call call) {
    const auto start = bench::Clock::now();
    const bool ok = call();
    const double ms = bench::Seconds(start) * 1e3;
    std::lock_guard hold(lock_);
    into.push_back(ms);
    return ok;
  }
  std::mutex lock_;
  std::vector<double> saves_, deletes_;
};

// Where the child leaves its commit figures: beside its output, outside the parent's timing.
std::string CommitsPath(const std::string& out) { return out + ".commits"; }

// One download as the program makes it, from the temporary file to the final name: the folder
// and target as r1 sets them, the parts, then the finish with the file check off (rename
// without replacing, folder sync, the token cut off, the map deleted).
int RunEngine(const std::string& url, int64_t size, int partMib, const std::string& outArg,
              const std::string& synchronous) {
  const std::filesystem::path out = std::filesystem::absolute(outArg);
  const std::string home = out.string() + ".home/";
  std::filesystem::create_directories(home + "data");
  platform::SetProgramDirForTesting(home);
  const auto catcher = reinterpret_cast<void (*)()>(&CatchConnection);
  sqlite3_auto_extension(catcher);
  const bool opened = CurlGlobalInit() && DBHelper::Instance().Open(Utf8ToWide(home + "data/datav1.db"));
  sqlite3_cancel_auto_extension(catcher);
  if (!opened || (!synchronous.empty() && !SetSynchronous(synchronous))) return 3;
  // Never freed: on an early return the pool's last tasks may still use it at exit.
  TimedMapIo& io = *new TimedMapIo;
  SetDefaultFileIo(&io);
  AppContext::Instance().verify_tovi_hash = false;
  DowningItem row;
  row.share_fsid = L"bench";
  row.size = size;
  row.down_dir = Utf8ToWide(out.parent_path().string());
  row.path = Utf8ToWide(out.filename().string());
  auto model = std::make_shared<DownloadOneModel>(row);
  if (!DownloadFlow::r1_CreatDownDir(model) || model->SetLayout(size, 0, partMib) != L"success") return 4;
  model->parts->links.push_back(std::make_unique<MirrorLink>(Utf8ToWide(url)));
  model->file->BuildTempName(0);
  if (model->file->TryOpen() != 1) return 5;
  bool ok = DownloadFlow::DownloadParts(model) && DownloadFlow::r4_SaveToFinalFile(model);
  model->file->Close();
  // Stop runs what is still queued, the map's deletion among it.
  g_dbPool.Stop();
  const std::string level = Synchronous();
  DBHelper::Instance().Close();
  std::error_code ec;
  // The parent looks for the output at `out` only.
  ok = ok && std::filesystem::equivalent(WideToUtf8(model->file->final_path), out, ec);
  std::filesystem::remove_all(home);
  std::ofstream(CommitsPath(out.string())) << io.Report(level);
  return ok ? 0 : 1;
}

// What an engine child reported of its part-map commits (saves < 0: nothing reported).
struct Commits {
  int saves = -1, deletes = 0;
  double saveMs = 0, medianMs = 0, deleteMs = 0;
  std::string synchronous;
};

Commits ReadCommits(const std::string& path) {
  std::map<std::string, std::string> field;
  std::ifstream in(path);
  for (std::string key, value; in >> key >> value;) field[key] = value;
  Commits c;
  if (field.count("saves") == 0) return c;
  const auto number = [&](const char* key) { return std::atof(field[key].c_str()); };
  c.saves = static_cast<int>(number("saves"));
  c.saveMs = number("save_ms");
  c.medianMs = number("median_ms");
  c.deletes = static_cast<int>(number("deletes"));
  c.deleteMs = number("delete_ms");
  c.synchronous = field["synchronous"];
  return c;
}

struct Sample {
  double wall = 0, cpu = 0, rssMiB = 0, cachedMiB = -1;
  bool ok = false;
  std::string differs;  // an engine's output: how it differs from the source, "" when it is the same
  Commits commits;
};

Sample Measure(const std::vector<std::string>& argv) {
  Sample s;
  const auto start = bench::Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  s.wall = bench::Seconds(start);
  s.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  s.rssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

double CachedMiB(const std::string& path) {
  const int64_t bytes = testsupport::PageCacheBytes(path);
  return bytes < 0 ? -1 : static_cast<double>(bytes) / MiB;
}

// How the file at `path` differs from the source of `size` bytes whose CRC-32 is `crc`, "" when
// it does not. The pages the check read are dropped, so the next run finds memory as before.
std::string Differs(const std::string& path, int64_t size, uint32_t crc) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "no file";
  struct stat st {};
  const int64_t length = fstat(fd, &st) == 0 ? st.st_size : -1;
  const bool sourceBytes = length >= size && Crc32().CalcFile(fd, nullptr, size) == crc;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  if (length == size) return sourceBytes ? "" : "other bytes";
  if (length < size) return std::to_string(size - length) + " bytes shorter";
  return std::to_string(length - size) + " bytes longer" + (sourceBytes ? ", the source's bytes before them" : "");
}

// --- The cold machine --------------------------------------------------------------------------

const char* const kReportedKib = "/sys/module/page_reporting/parameters/reported_kib";
const char* const kReportingOrder = "/sys/module/page_reporting/parameters/page_reporting_order";
const char* const kMaxWaitingMib = "/sys/module/page_reporting/parameters/max_waiting_mib";

int64_t ReadInt(const std::string& path) {
  std::ifstream in(path);
  int64_t v = -1;
  in >> v;
  return v;
}

int64_t MemInfoMiB(const std::string& field) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  int64_t kib = 0;
  std::string unit;
  while (in >> name >> kib >> unit)
    if (name == field + ":") return kib / 1024;
  return 0;
}

// Free memory the host still backs is what the next allocations get first: the blocks too small
// for the guest's free page reporting to hand back, and larger ones freed since it last did (a
// freed block waits at the head of its list, the allocator's first choice).
int64_t BackedFreeMiB() {
  const int order = static_cast<int>(ReadInt(kReportingOrder));
  std::ifstream in("/proc/buddyinfo");
  std::string line;
  int64_t pages = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string node, nodeId, zone, zoneName;
    fields >> node >> nodeId >> zone >> zoneName;
    int64_t count = 0;
    for (int o = 0; fields >> count; ++o)
      if (o < order) pages += count << o;
  }
  return pages * sysconf(_SC_PAGESIZE) / MiB + std::max<int64_t>(0, ReadInt(kMaxWaitingMib));
}

// A child that holds `mib` MiB of small pages (the smallest free blocks go first) until killed.
pid_t Ballast(int64_t mib) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const size_t n = static_cast<size_t>(std::max<int64_t>(mib, 1)) << 20;
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || madvise(p, n, MADV_NOHUGEPAGE) != 0 || madvise(p, n, MADV_POPULATE_WRITE) != 0) _exit(1);
    if (write(ready[1], "1", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  const bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !ok) waitpid(pid, nullptr, 0);
  return ok ? pid : -1;
}

class ColdMachine {
 public:
  static bool Possible() { return ReadInt(kReportedKib) >= 0 && ReadInt(kReportingOrder) > 0; }
  // Makes the free memory cold; the ballast stays until Release.
  void Make() {
    // The reporting hands back what the last run freed after a delay of two seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int64_t hot = BackedFreeMiB() + 256;
    ballast_ = Ballast(std::min(hot, std::max<int64_t>(0, MemInfoMiB("MemFree") - 2048)));
  }
  void Release() {
    if (ballast_ > 0) {
      kill(ballast_, SIGKILL);
      waitpid(ballast_, nullptr, 0);
    }
    ballast_ = -1;
  }
  ~ColdMachine() { Release(); }

 private:
  pid_t ballast_ = -1;
};

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  std::string out;      // the engines' output file, for its page cache count and the comparison
  bool anchor = false;  // another build's: its output is reported, not held to our targets
};

struct Stats {
  double median, min, max;
};

Stats Of(const std::vector<Sample>& v, double Sample::*f) {
  std::vector<double> x;
  for (auto& s : v) x.push_back(s.*f);
  return {bench::Median(x), *std::min_element(x.begin(), x.end()), *std::max_element(x.begin(), x.end())};
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "engine")
    return RunEngine(argv[2], std::strtoll(argv[3], nullptr, 10), std::atoi(argv[4]), argv[5],
                     argc == 7 ? argv[6] : "");

  int64_t sizeMiB = 1024;
  int rounds = 9;
  std::string anchor, anchorName = "anchor";
  bool cold = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--anchor" && i + 1 < argc) {
      anchor = argv[++i];
    } else if (a == "--anchor-name" && i + 1 < argc) {
      anchorName = argv[++i];
    } else if (a == "--cold") {
      cold = true;
    } else if (positional == 0) {
      sizeMiB = std::atoll(a.c_str());
      ++positional;
    } else {
      rounds = std::max(1, std::atoi(a.c_str()));
    }
  }
  const int64_t size = sizeMiB * MiB;
  if (peers::NginxHost::Binary().empty() || !Have("aria2c") || !Have("curl")) {
    std::fprintf(stderr, "needs nginx, aria2c and curl (run bench/run_download_bench.sh)\n");
    return 2;
  }
  if (cold && !ColdMachine::Possible()) {
    std::fprintf(stderr, "--cold needs free page reporting (%s)\n", kReportedKib);
    return 2;
  }
  peers::NginxHost nginx;
  std::printf("writing %lld MiB ...\n", static_cast<long long>(sizeMiB));
  const uint32_t sourceCrc = peers::WriteRandomFile(nginx.AddFile("big.bin"), static_cast<uint64_t>(size), 7);
  std::string error;
  if (!nginx.Start(error)) {
    std::fprintf(stderr, "nginx: %s\n", error.c_str());
    return 2;
  }
  const std::string url = nginx.Url("big.bin");
  const std::string outDir = std::filesystem::temp_directory_path().string() + "/varnel-bench-out/";
  std::filesystem::create_directories(outDir);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string sizeText = std::to_string(size);

  const auto engine = [&](const std::string& name, const std::string& bin, const char* partMib, const std::string& file,
                          const char* synchronous = nullptr) {
    Contender c{name, {bin, "engine", url, sizeText, partMib, outDir + file}, outDir + file, bin != self};
    if (synchronous) c.argv.push_back(synchronous);
    return c;
  };
  // "engine 1M x16" commits at the program's own synchronous level; the FULL one at SQLite's default.
  std::vector<Contender> contenders = {
      engine("engine 1M x16", self, "1", "e1.bin"),
      engine("engine 1M x16 FULL", self, "1", "e1full.bin", "FULL"),
      engine("engine 20M x5", self, "20", "e20.bin"),
  };
  if (!anchor.empty()) {
    contenders.push_back(engine(anchorName + " 1M", anchor, "1", "a1.bin"));
    contenders.push_back(engine(anchorName + " 20M", anchor, "20", "a20.bin"));
  }
  const auto aria = [&](const char* x, const char* k) {
    return std::vector<std::string>{"aria2c",
                                    "-q",
                                    std::string("-x") + x,
                                    std::string("-s") + x,
                                    std::string("-k") + k,
                                    "--file-allocation=falloc",
                                    "--allow-overwrite=true",
                                    "--auto-file-renaming=false",
                                    "-d",
                                    outDir,
                                    "-o",
                                    "aria.bin",
                                    url};
  };
  contenders.push_back({"aria2c -x16 -k1M", aria("16", "1M"), ""});
  contenders.push_back({"aria2c -x5 -k20M", aria("5", "20M"), ""});
  contenders.push_back({"curl -o", {"curl", "-s", "-o", outDir + "c.bin", url}, ""});
  contenders.push_back({"curl -o /dev/null", {"curl", "-s", "-o", "/dev/null", url}, ""});

  std::printf("%d rounds, round robin over %zu contenders%s\n", rounds, contenders.size(),
              cold ? ", each run on a cold machine" : "");
  std::map<std::string, std::vector<Sample>> samples;
  ColdMachine machine;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      const Contender& c = contenders[(k + static_cast<size_t>(r)) % contenders.size()];
      std::filesystem::remove_all(outDir);
      std::filesystem::create_directories(outDir);
      sync();
      if (cold) machine.Make();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Sample s = Measure(c.argv);
      if (!c.out.empty()) s.cachedMiB = CachedMiB(c.out);
      machine.Release();
      if (!c.out.empty()) {
        s.differs = Differs(c.out, size, sourceCrc);
        s.commits = ReadCommits(CommitsPath(c.out));
      }
      samples[c.name].push_back(s);
      std::printf("round %d %-18s %6.2f s wall %6.2f s cpu %7.1f MiB rss", r + 1, c.name.c_str(), s.wall, s.cpu,
                  s.rssMiB);
      if (s.cachedMiB >= 0) std::printf(" %7.1f MiB cached", s.cachedMiB);
      if (!s.differs.empty()) std::printf("  output differs: %s", s.differs.c_str());
      std::printf("%s\n", s.ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(outDir);

  std::printf("\n%-18s %22s %8s %22s %16s %10s\n", "median (min-max)", "wall s", "MB/s", "cpu s", "peak RSS MiB",
              "cached MiB");
  for (const auto& c : contenders) {
    const auto& v = samples[c.name];
    const Stats w = Of(v, &Sample::wall), u = Of(v, &Sample::cpu), m = Of(v, &Sample::rssMiB);
    std::printf("%-18s %8.2f (%5.2f-%5.2f) %8.0f %8.2f (%5.2f-%5.2f) %6.1f (max %5.1f)", c.name.c_str(), w.median,
                w.min, w.max, static_cast<double>(size) / 1e6 / w.median, u.median, u.min, u.max, m.median, m.max);
    if (!c.out.empty()) std::printf(" %10.1f", Of(v, &Sample::cachedMiB).max);
    std::printf("\n");
  }

  std::printf("\nengine output and part-map commits (medians of the runs):\n");
  for (const auto& c : contenders) {
    if (c.out.empty()) continue;
    const auto& v = samples[c.name];
    const auto same = std::count_if(v.begin(), v.end(), [](const Sample& s) { return s.differs.empty(); });
    std::printf("  %-18s output = source: %lld of %zu runs", c.name.c_str(), static_cast<long long>(same), v.size());
    const auto other = std::find_if(v.begin(), v.end(), [](const Sample& s) { return !s.differs.empty(); });
    if (other != v.end()) std::printf(", differs (%s)", other->differs.c_str());
    std::vector<double> saves, median, total;
    std::string level;
    for (const auto& s : v) {
      if (s.commits.saves < 0) continue;
      saves.push_back(s.commits.saves);
      median.push_back(s.commits.medianMs);
      total.push_back(s.commits.saveMs + s.commits.deleteMs);
      level = s.commits.synchronous;
    }
    if (!saves.empty())
      std::printf("; synchronous %s: %.0f map saves, %.2f ms per save, %.1f ms of commits per run", level.c_str(),
                  bench::Median(saves), bench::Median(median), bench::Median(total));
    std::printf("\n");
  }

  int missed = 0;
  auto check = [&](const std::string& what, double value, double target) {
    const bool ok = value <= target;
    missed += ok ? 0 : 1;
    std::printf("  %-40s %6.2f (<= %.2f)%s\n", what.c_str(), value, target, ok ? "" : "  MISSED");
  };
  auto med = [&](const std::string& n, double Sample::*f) { return Of(samples[n], f).median; };
  std::printf("\nratios (target):\n");
  const struct {
    const char* engine;
    const char* aria;
    std::string anchor;
  } sizes[] = {{"engine 1M x16", "aria2c -x16 -k1M", anchorName + " 1M"},
               {"engine 20M x5", "aria2c -x5 -k20M", anchorName + " 20M"}};
  for (const auto& p : sizes) {
    const std::string e = p.engine;
    check("wall " + e + " / " + p.aria, med(e, &Sample::wall) / med(p.aria, &Sample::wall), 0.45);
    check("wall " + e + " / curl -o", med(e, &Sample::wall) / med("curl -o", &Sample::wall), 0.85);
    if (!anchor.empty())
      check("wall " + e + " / " + p.anchor, med(e, &Sample::wall) / med(p.anchor, &Sample::wall), 1.0);
    const Stats w = Of(samples[e], &Sample::wall);
    check("wall " + e + " slowest / fastest round", w.max / w.min, 1.5);
    check("cpu  " + e + " / " + p.aria, med(e, &Sample::cpu) / med(p.aria, &Sample::cpu), 1.0);
    check("rss  " + e + " MiB, largest", Of(samples[e], &Sample::rssMiB).max, 64);
  }
  std::printf("  wall engine 1M / curl -o /dev/null        %6.2f\n",
              med("engine 1M x16", &Sample::wall) / med("curl -o /dev/null", &Sample::wall));
  std::printf("  %-40s %6.2f\n", "wall engine 1M x16 / engine 1M x16 FULL",
              med("engine 1M x16", &Sample::wall) / med("engine 1M x16 FULL", &Sample::wall));
  for (const auto& c : contenders) {
    const auto& v = samples[c.name];
    if (std::any_of(v.begin(), v.end(), [](const Sample& s) { return !s.ok; })) {
      std::printf("%s FAILED in a round\n", c.name.c_str());
      ++missed;
    }
    if (!c.anchor && std::any_of(v.begin(), v.end(), [](const Sample& s) { return !s.differs.empty(); })) {
      std::printf("%s output differs from the source in a round\n", c.name.c_str());
      ++missed;
    }
  }
  std::printf("%s\n", missed ? "some targets MISSED" : "every target met");
  return 0;
}
