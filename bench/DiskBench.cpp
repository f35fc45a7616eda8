// Disk benchmark: the engine on disks that are slow or reached through FUSE, next to the plain
// copy tools on the same disks in the same run. Run as root by bench/run_disk_bench.sh, which
// makes the slow disk and cleans up after every mode.
//
//   disk_bench slow <work dir> <device> <maj:min> [runs = 3] [size MiB = 768]
//     <device>: a block device whose writes the block-I/O cgroup holds to 8 MB/s, formatted in turn as
//     ext4 (the kernel's driver) and exFAT (exfat-fuse). A download from nginx on 127.0.0.1 (20 MiB
//     parts, 5 transfers; 4 MiB parts) is paused (the model's Stop, as the page asks it) 3 and 40 s
//     after its transfers began, paused 20 s in, resumed in the same process and paused 20 s after
//     that, or the program exits 3 s in (StopAllAndWait(5 s), as the exit does); where a file's room
//     is written (exFAT), also paused 3 s after the download began, while its room is reserved (and
//     the download is at most 384 MiB there). Measured: the request until the download thread has
//     ended (its last line posted, the file closed), how long StopAllAndWait took and whether every
//     thread had ended, the process's end as the parent sees it, and what the file and the device had
//     not written at the stop. Then the saved part map is read back from the database and the parts it
//     names are compared with the source.
//   disk_bench fusefat <work dir> [rounds = 3] [size MiB = 200] [--big-writes] [--no-sync-probe]
//     FAT32 through fusefat (a fresh 512 MiB image for every run): the engine with 1 MiB parts
//     (16 transfers) and 20 MiB parts (5 transfers) against cp + sync into the same mount, and the
//     same downloads to the machine's own disk (the engine's fixed cost). Every image is unmounted,
//     checked with fsck.vfat -n and its file compared with the source. Then the sync probe.
//   disk_bench fusefat-big <work dir> [size MiB = 1536] [part MiB = 20] [limit s = 900] [--big-writes]
//     The same on a 4.7 GB image against dd bs=4M conv=fsync; the engine run ends at the limit.
//   disk_bench fusefat-resume <work dir> [size MiB = 1900] [at MiB = 1024] [part MiB = 1] [resumes = 3]
//     A download into a fresh 4.7 GB FAT32 image through fusefat, paused once <at> MiB of its parts are
//     written, then started again <resumes> times, each paused once 64 MiB more are written (so each
//     starts close to <at>): from the start to the first part asked for (target <= 2 s) and how much of
//     it the read of the claim's token at the file's end took, to the first part written and the first
//     map saved after it, how far fusefat walked, and the lookups on the disk meanwhile.
//   disk_bench fusefat-sync <work dir> [MiB = 50] [--big-writes]
//     What fdatasync on a file, syncfs on the mount, an fsync of the image the driver writes to (as
//     the engine finds it) and sync() cost on a fusefat mount, and whether the bytes are on the
//     image file afterwards: written into it by the driver (its sectors found in the image) and on
//     the machine's disk (none of the image's pages dirty, by cachestat).
//   disk_bench engine <url> <size> <part MiB> <out> <result> <finish|pause|exit|resume|pause-early|pausemib> <seconds>
//     One engine run in a child process (used by the above); <seconds> after the transfers began
//     for pause and exit, after the download began for pause-early, "<a>+<b>" for resume (paused a s
//     in, started again, paused b s after the second start's transfers began), the time limit for
//     finish (0: none), for pausemib the MiB of parts written before the pause.
//
// Child processes are noted in <work dir>/pids, so that the script's clean-up can end them by
// their id when this program does not get to.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "DAL/DBHelper.h"
#include "Utils/AppContext.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "app/AppStart.h"
#include "ariac/DownloadFlow.h"
#include "ariac/DownloadManager.h"
#include "peers/NginxHost.h"
#include "platform/ProgramDir.h"

namespace {

constexpr int64_t MiB = 1 << 20;
const wchar_t* const kId = L"diskbench";

// One clock for this process and its children: CLOCK_MONOTONIC, in seconds.
double Mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ToMiB(int64_t bytes) { return static_cast<double>(bytes) / MiB; }

// --- The page cache and the kernel's counters ---------------------------------------------------

// What the page cache holds of a file, and how much of it is not on the disk yet (cachestat, Linux
// 6.5). -1 where the kernel lacks the call.
struct CacheState {
  int64_t cached = -1, dirty = -1, writeback = -1;
  int64_t Unwritten() const { return dirty < 0 ? -1 : dirty + writeback; }
};

CacheState CacheOf(int fd) {
  struct {
    uint64_t off, len;
  } range{0, 0};
  struct {
    uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } st{};
  CacheState s;
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
  if (fd < 0 || syscall(SYS_cachestat, fd, &range, &st, 0) != 0) return s;
  const int64_t page = sysconf(_SC_PAGESIZE);
  s.cached = static_cast<int64_t>(st.cache) * page;
  s.dirty = static_cast<int64_t>(st.dirty) * page;
  s.writeback = static_cast<int64_t>(st.writeback) * page;
  return s;
}

CacheState CacheOfPath(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const CacheState s = CacheOf(fd);
  if (fd >= 0) close(fd);
  return s;
}

// What the slow disk's block device has not written yet (the benchmark names it in DISKBENCH_DEVICE
// and DISKBENCH_MAJMIN): bytes handed to it (counted as they enter the block-I/O cgroup's throttle)
// that it has not completed, and what its own page cache holds unwritten (where a FUSE driver
// writes to the device through it). -1 where not known.
struct DeviceState {
  int64_t entered = -1, completed = -1;  // since the device was made
  CacheState cache;
};

DeviceState DeviceNow() {
  DeviceState d;
  const char* device = std::getenv("DISKBENCH_DEVICE");
  const char* majmin = std::getenv("DISKBENCH_MAJMIN");
  if (!device || !majmin) return d;
  // Opened once, before the download: an open waits while a FUSE driver syncs the device.
  static const int fd = open(device, O_RDONLY | O_CLOEXEC);
  // "7:0 Write 123" per device and kind of request
  std::ifstream in("/sys/fs/cgroup/blkio/blkio.throttle.io_service_bytes");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string dev, kind;
    int64_t bytes = 0;
    if (fields >> dev >> kind >> bytes && dev == majmin && kind == "Write") d.entered = bytes;
  }
  std::ifstream stat("/sys/block/" + std::filesystem::path(device).filename().string() + "/stat");
  int64_t field = 0;
  for (int i = 1; i <= 7 && stat >> field; ++i)
    if (i == 7) d.completed = field * 512;  // sectors written
  d.cache = CacheOf(fd);
  return d;
}

// The device's backlog at `now` against `since` (taken while it was idle): what was handed to it and
// is not written yet.
double QueuedMiB(const DeviceState& since, const DeviceState& now) {
  if (since.entered < 0 || now.entered < 0 || since.completed < 0 || now.completed < 0) return -1;
  return ToMiB((now.entered - since.entered) - (now.completed - since.completed));
}

double MemInfoMiB(const std::string& field) {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  int64_t kib = 0;
  while (in >> name >> kib >> unit)
    if (name == field + ":") return static_cast<double>(kib) / 1024;
  return -1;
}

// --- Child processes ------------------------------------------------------------------------------

std::string g_pids;  // <work dir>/pids

void NotePid(pid_t pid, const std::string& program) {
  if (g_pids.empty() || pid <= 0) return;
  // As /proc/<pid>/comm shows it.
  std::ofstream(g_pids, std::ios::app) << pid << ' ' << std::filesystem::path(program).filename().string().substr(0, 15)
                                       << '\n';
}

// Starts `argv` with its output (both streams) going to `out`.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  NotePid(pid, argv[0]);
  return pid;
}

struct Ended {
  bool ended = false;
  int status = 0;
  double at = 0;  // Mono() when it was seen to end
  rusage usage{};
  bool Ok() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string How() const {
    if (!ended) return "still running";
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
  }
};

// Waits for `pid` to end, at most `timeout` seconds (0: no bound). The end is seen through a
// pidfd, so its moment is exact.
Ended WaitFor(pid_t pid, double timeout) {
  Ended e;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const double deadline = Mono() + timeout;
  for (;;) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      e = {true, status, Mono(), usage};
      break;
    }
    const double left = deadline - Mono();
    if (timeout > 0 && left <= 0) break;
    const int ms = timeout > 0 ? static_cast<int>(std::min(left * 1000 + 1, 1000.0)) : 1000;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, ms);
    } else {
      usleep(2000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return e;
}

Ended KillAndWait(pid_t pid) {
  kill(pid, SIGKILL);
  return WaitFor(pid, 600);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string g_work;  // the work dir

// Runs a tool to its end (at most `timeout` s); its exit code, -1 when it did not end. Its output
// goes to `output` when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr, double timeout = 900) {
  const std::string out = g_work + "/tool.out";
  const pid_t pid = Spawn(argv, out);
  Ended e = WaitFor(pid, timeout);
  if (!e.ended) e = KillAndWait(pid);
  if (output) *output = ReadText(out);
  std::filesystem::remove(out);
  if (!e.ended || !WIFEXITED(e.status)) return -1;
  return WEXITSTATUS(e.status);
}

// The lines of `text` without empty ones, joined by " | ", at most `max` characters.
std::string OneLine(const std::string& text, size_t max = 160) {
  std::istringstream in(text);
  std::string line, all;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    all += (all.empty() ? "" : " | ") + line;
  }
  return all.size() > max ? all.substr(0, max) + "..." : all;
}

std::map<std::string, std::string> ReadFields(const std::string& path) {
  std::map<std::string, std::string> f;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

double Num(const std::map<std::string, std::string>& f, const std::string& key, double otherwise = 0) {
  const auto it = f.find(key);
  return it == f.end() || it->second.empty() ? otherwise : std::atof(it->second.c_str());
}

std::string Text(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

// --- The engine child -----------------------------------------------------------------------------

// The real file layer with a record of when the download wrote, synced and waited for the disk, so
// that a stop's time can be told apart.
class TraceIo : public FileIo {
 public:
  std::atomic<bool> transferring{false};  // from now on writes carry part bytes
  std::atomic<double> stopAt{0};
  std::atomic<int64_t> dataBytes{0};  // the download's: the claim's trailer follows them

  ssize_t Pread(int fd, void* bytes, size_t count, int64_t offset) override {
    const double begun = Mono();
    const ssize_t n = FileIo::Pread(fd, bytes, count, offset);
    const double end = Mono();
    std::lock_guard hold(lock_);
    // The claim's token, read where a resume opens its file: fusefat walks the file to its end.
    if (dataBytes > 0 && offset >= dataBytes) claimRead_ += end - begun;
    return n;
  }

  ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset) override {
    const double begun = Mono();
    const ssize_t n = FileIo::Pwrite(fd, bytes, count, offset);
    const double end = Mono();
    std::lock_guard hold(lock_);
    if (n > 0 && transferring) {
      if (firstWrite_ == 0) firstWrite_ = end;
      // As fusefat walks: forward from where the descriptor last wrote, else from the file's start.
      auto at = places_.try_emplace(fd, 0).first;
      walked_ += offset >= at->second ? offset - at->second : offset;
      at->second = offset + n;
      data_ += n;
      writing_ += end - begun;
      if (Stopped(end)) {
        dataAfterStop_ += n;
        lastWriteEnd_ = end;
      }
    } else if (n > 0) {
      reserved_ = std::max<int64_t>(reserved_, offset + n);
    }
    return n;
  }
  bool Datasync(int fd) override {
    size_t index = 0;
    {
      std::lock_guard hold(lock_);
      index = syncs_.size();
      syncs_.emplace_back(Mono(), 0);  // 0: still running
    }
    const bool ok = FileIo::Datasync(fd);
    const double end = Mono();
    std::lock_guard hold(lock_);
    syncs_[index].second = end;
    return ok;
  }
  bool WaitWrittenBack(int fd, int64_t offset, int64_t length) override {
    const double begun = Mono();
    const bool ok = FileIo::WaitWrittenBack(fd, offset, length);
    const double end = Mono();
    std::lock_guard hold(lock_);
    if (transferring) waited_ += end - begun;
    if (Stopped(end)) {
      waitedAfterStop_ += end - std::max(begun, stopAt.load());
      lastWaitEnd_ = std::max(lastWaitEnd_, end);
    }
    return ok;
  }
  bool Allocate(int fd, int64_t offset, int64_t length) override {
    const bool ok = FileIo::Allocate(fd, offset, length);
    std::lock_guard hold(lock_);
    if (ok && !transferring) reserved_ = std::max(reserved_, offset + length);
    return ok;
  }
  bool Truncate(int fd, int64_t length) override {
    const bool ok = FileIo::Truncate(fd, length);
    std::lock_guard hold(lock_);
    if (ok && !transferring) reserved_ = std::max(reserved_, length);
    return ok;
  }
  bool SaveMap(const std::string& key, const std::wstring& text) override {
    const bool ok = FileIo::SaveMap(key, text);
    const double end = Mono();
    std::lock_guard hold(lock_);
    ++saves_;
    if (transferring && firstSave_ == 0) firstSave_ = end;
    if (Stopped(end)) ++savesAfterStop_;
    lastSave_ = end;
    return ok;
  }

  // The download was resumed: what comes after the next stop is counted anew.
  void Resumed() {
    std::lock_guard hold(lock_);
    stopAt = 0;
    dataAfterStop_ = 0;
    lastWriteEnd_ = waitedAfterStop_ = lastWaitEnd_ = 0;
    savesAfterStop_ = 0;
  }
  int64_t Data() {
    std::lock_guard hold(lock_);
    return data_;
  }
  int64_t Reserved() {
    std::lock_guard hold(lock_);
    return reserved_;
  }
  void Report(std::ostream& out) {
    std::lock_guard hold(lock_);
    out << "data_mib=" << ToMiB(data_) << "\nreserved_mib=" << ToMiB(reserved_)
        << "\ndata_after_stop_mib=" << ToMiB(dataAfterStop_) << "\nlast_write_end=" << lastWriteEnd_
        << "\nwriting_s=" << writing_ << "\nwaited_s=" << waited_ << "\nwaited_after_stop_s=" << waitedAfterStop_
        << "\nlast_wait_end=" << lastWaitEnd_ << "\nsaves=" << saves_ << "\nsaves_after_stop=" << savesAfterStop_
        << "\nlast_save=" << lastSave_ << "\nfirst_write=" << firstWrite_ << "\nfirst_save=" << firstSave_
        << "\nwalked_mib=" << ToMiB(walked_) << "\nclaim_read_s=" << claimRead_ << "\ndescriptors=" << places_.size()
        << "\nsyncs=" << syncs_.size() << "\nsync_s=";
    double total = 0;
    for (auto& [a, b] : syncs_) total += (b > 0 ? b : Mono()) - a;
    out << total << "\nsyncs_late=";
    // The syncs still running at the stop or begun after it, as "begin:end" pairs (end 0: running).
    const double stop = stopAt.load();
    bool first = true;
    for (auto& [a, b] : syncs_) {
      if (stop <= 0 || (b > 0 && b < stop)) continue;
      out << (first ? "" : ",") << a << ':' << b;
      first = false;
    }
    out << "\n";
  }

 private:
  bool Stopped(double t) const {
    const double s = stopAt.load();
    return s > 0 && t >= s;
  }
  std::mutex lock_;
  int64_t data_ = 0, dataAfterStop_ = 0, reserved_ = 0;
  double lastWriteEnd_ = 0, writing_ = 0, waited_ = 0, waitedAfterStop_ = 0, lastWaitEnd_ = 0, lastSave_ = 0;
  double firstWrite_ = 0, firstSave_ = 0;  // of part bytes, and of a map naming parts
  double claimRead_ = 0;                   // reads of the claim's trailer
  std::map<int, int64_t> places_;          // descriptor -> where its last write of part bytes ended
  int64_t walked_ = 0;
  int saves_ = 0, savesAfterStop_ = 0;
  std::vector<std::pair<double, double>> syncs_;
};

// What the download thread tells the child's main thread.
struct Flow {
  std::string url;
  int64_t size = 0;
  int partMib = 0;
  TraceIo* io = nullptr;
  std::atomic<double> began{0}, opened{0}, partsEnded{0}, ended{0};
  std::atomic<int> finished{-1};  // 1: the file has its final name
  std::mutex lock;
  std::wstring temp, final;
};
Flow g_flow;

// The download thread's body: the flow as DownloadFlow::Run goes, with the layout and the link set
// here instead of coming from the link server's download list.
void BenchFlow(DownloadModelPtr model) {
  g_flow.began = Mono();
  struct End {
    ~End() {
      if (g_flow.finished < 0) g_flow.finished = 0;
      g_flow.ended = Mono();
    }
  } end;
  if (!DownloadFlow::r1_CreatDownDir(model)) return;
  if (model->SetLayout(g_flow.size, 0, g_flow.partMib) != L"success") {
    model->prog.ReportError(kBadDownListText);
    return;
  }
  model->parts->links.push_back(std::make_unique<MirrorLink>(Utf8ToWide(g_flow.url)));
  if (!DownloadFlow::r3_3_1_TryOpenTDFile(model)) return;
  {
    std::lock_guard hold(g_flow.lock);
    g_flow.temp = model->file->temp_path;
  }
  g_flow.io->transferring = true;
  g_flow.opened = Mono();
  model->prog.SetStatus(L"离线中");
  const bool parts = DownloadFlow::DownloadParts(model);
  g_flow.partsEnded = Mono();
  if (!parts || !DownloadFlow::r4_SaveToFinalFile(model)) return;
  {
    std::lock_guard hold(g_flow.lock);
    g_flow.final = model->file->final_path;
  }
  g_flow.finished = 1;
}

std::atomic<bool> g_deliveryDue{false};

int RunEngine(char** a) {
  g_flow.url = a[0];
  g_flow.size = std::strtoll(a[1], nullptr, 10);
  g_flow.partMib = std::atoi(a[2]);
  const std::filesystem::path out = std::filesystem::absolute(a[3]);
  const std::string result = std::filesystem::absolute(a[4]).string();
  const std::string action = a[5];
  // resume: "<first>+<second>", the pause before the resume and the one after it.
  const double seconds = std::atof(a[6]);
  const char* plus = std::strchr(a[6], '+');
  const double secondsAfterResume = plus ? std::atof(plus + 1) : 0;
  if (action != "finish" && action != "pause" && action != "exit" && action != "resume" && action != "pause-early" &&
      action != "pausemib")
    return 2;
  if (action == "resume" && !plus) return 2;

  // The program's folder (database, log) on the machine's own disk, beside the result.
  const std::string home = result + ".home/";
  std::filesystem::create_directories(home + "data");
  platform::SetProgramDirForTesting(home);
  LogInit(home + "data/");
  // Never freed: a download thread left running at the exit still uses it.
  TraceIo& io = *new TraceIo;
  io.dataBytes = g_flow.size;
  g_flow.io = &io;
  SetDefaultFileIo(&io);
  // This thread is the UI thread: it delivers the posted lines as soon as the center asks.
  if (!AppStart::AppStartInit([](int) { g_deliveryDue = true; })) return 3;
  std::vector<std::pair<double, std::wstring>> lines;
  SubscribeEventUI([&lines](const EventUI& e) {
    if (e.type == static_cast<int32_t>(EventUIType::DownloadProgress)) lines.emplace_back(Mono(), e.text1);
  });
  AppContext::Instance().verify_tovi_hash = false;

  DowningItem row;
  row.share_fsid = kId;
  row.size = g_flow.size;
  row.down_dir = Utf8ToWide(out.parent_path().string());
  row.path = Utf8ToWide(out.filename().string());
  row.server_filename = row.path;
  row.down_state = L"waiting";
  DownloadManager& manager = DownloadManager::Instance();
  // The device is idle now: its backlog is counted from here.
  const DeviceState idle = DeviceNow();
  // Through FUSE the file's own page cache holds nothing unwritten, and a look at the file waits
  // for the driver (seconds while it syncs): that would hold the stop back.
  struct statfs folder {};
  const bool throughFuse =
      statfs(out.parent_path().c_str(), &folder) == 0 && static_cast<unsigned long>(folder.f_type) == FUSE_SUPER_MAGIC;
  const double started = Mono();
  if (!manager.Start(row, &BenchFlow)) return 4;

  double stopAt = 0, stopReturned = 0, threadEnd = 0, lastProgress = started;
  double firstStopAt = 0, firstThreadEnd = 0;
  bool inTime = true, limitReached = false, exited = false, resumed = false;
  int runningAfter = 0;
  CacheState atStop;
  DeviceState deviceAtStop;
  double memDirty = -1, memWriteback = -1;
  int64_t dataAtStop = 0;
  std::ostringstream first;  // what the first stop of a resumed run found
  const auto deliver = [] {
    if (g_deliveryDue.exchange(false)) NotifyCenterDeliver();
  };
  for (;;) {
    deliver();
    const double now = Mono();
    if (manager.RunningThreads() == 0) {
      if (action == "resume" && !resumed && stopAt > 0) {
        // The page's resume: the paused row gives its slot back and is started again.
        firstStopAt = stopAt;
        firstThreadEnd = now;
        deliver();
        manager.Remove(kId);
        g_flow.opened = 0;
        g_flow.finished = -1;
        io.Resumed();
        stopAt = 0;
        resumed = true;
        if (!manager.Start(row, &BenchFlow)) return 4;
        continue;
      }
      threadEnd = now;
      break;
    }
    const double wait = resumed ? secondsAfterResume : seconds;
    const bool due = action == "finish"        ? seconds > 0 && now >= started + seconds
                     : action == "pausemib"    ? io.Data() >= static_cast<int64_t>(seconds * MiB)
                     : action == "pause-early" ? g_flow.began > 0 && now >= g_flow.began + wait
                                               : g_flow.opened > 0 && now >= g_flow.opened + wait;
    if (stopAt == 0 && due) {
      limitReached = action == "finish";
      std::wstring temp;
      {
        std::lock_guard hold(g_flow.lock);
        temp = g_flow.temp;
      }
      // What the stop has to bring to the disk, as it begins.
      atStop = temp.empty() || throughFuse ? CacheState{} : CacheOfPath(WideToUtf8(temp));
      deviceAtStop = DeviceNow();
      memDirty = MemInfoMiB("Dirty");
      memWriteback = MemInfoMiB("Writeback");
      dataAtStop = io.Data();
      stopAt = Mono();
      io.stopAt = stopAt;
      if (action == "resume" && !resumed) {
        first << std::fixed;
        first.precision(6);
        first << "first_data_at_stop_mib=" << ToMiB(dataAtStop)
              << "\nfirst_cache_unwritten_mib=" << ToMiB(atStop.Unwritten())
              << "\nfirst_device_queued_mib=" << QueuedMiB(idle, deviceAtStop)
              << "\nfirst_device_cache_unwritten_mib=" << ToMiB(deviceAtStop.cache.Unwritten()) << "\n";
      }
      if (action != "exit" && action != "finish") {
        manager.Stop(kId);
      } else {
        // The program's exit (a finish past its limit ends as the user quitting would).
        inTime = manager.StopAllAndWait(std::chrono::seconds(5));
        stopReturned = Mono();
        runningAfter = manager.RunningThreads();
        exited = true;
        break;
      }
    }
    if (action == "finish" && now - lastProgress >= 10) {
      lastProgress = now;
      std::ofstream(result + ".progress")
          << now - started << ' ' << ToMiB(io.Reserved()) << ' ' << ToMiB(io.Data()) << '\n';
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  deliver();
  if (!exited) manager.Remove(kId);
  // The rest of the program's exit: the work and database pools, the HTTP library, the database.
  const double uninitBegun = Mono();
  AppStart::AppStartUninit(exited ? std::chrono::milliseconds(0) : std::chrono::milliseconds(5000));
  const double uninitEnd = Mono();
  UnsubscribeEventUI();

  {
    std::ofstream r(result);
    r << std::fixed;
    r.precision(6);
    r << "action=" << action << "\nstarted=" << started << "\nbegan=" << g_flow.began.load()
      << "\nopened=" << g_flow.opened.load() << "\nparts_ended=" << g_flow.partsEnded.load()
      << "\nflow_ended=" << g_flow.ended.load() << "\nfinished=" << g_flow.finished.load()
      << "\nthread_end=" << threadEnd << "\nstop_at=" << stopAt << "\nstop_returned=" << stopReturned
      << "\nfirst_stop_at=" << firstStopAt << "\nfirst_thread_end=" << firstThreadEnd << "\nin_time=" << inTime
      << "\nrunning_after=" << runningAfter << "\nlimit_reached=" << limitReached
      << "\nuninit_s=" << uninitEnd - uninitBegun << "\ncache_unwritten_mib=" << ToMiB(atStop.Unwritten())
      << "\ncache_dirty_mib=" << ToMiB(atStop.dirty) << "\nmem_dirty_mib=" << memDirty
      << "\nmem_writeback_mib=" << memWriteback << "\ndata_at_stop_mib=" << ToMiB(dataAtStop)
      << "\ndevice_queued_mib=" << QueuedMiB(idle, deviceAtStop)
      << "\ndevice_cache_unwritten_mib=" << ToMiB(deviceAtStop.cache.Unwritten()) << "\n"
      << first.str();
    io.Report(r);
    std::wstring temp, final;
    {
      std::lock_guard hold(g_flow.lock);
      temp = g_flow.temp;
      final = g_flow.final;
    }
    r << "temp=" << WideToUtf8(temp) << "\nfinal=" << WideToUtf8(final) << "\n";
    if (!lines.empty())
      r << "last_line=" << WideToUtf8(lines.back().second) << "\nlast_line_at=" << lines.back().first << "\n";
    r << "result_written=" << Mono() << "\n";
  }
  // As the program ends: a download thread stuck in the kernel must not find the exit's destructors
  // running under it.
  if (manager.RunningThreads() > 0) {
    LogFlush();
    _exit(0);
  }
  LogShutdown();
  return 0;
}

// --- The parent's side ----------------------------------------------------------------------------

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string Fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats Of(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {bench::Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}
std::string Spread(const std::vector<double>& v, int digits = 2) {
  if (v.empty()) return "-";
  const Stats s = Of(v);
  if (v.size() == 1) return Fixed(s.median, digits);
  return Fixed(s.median, digits) + " (" + Fixed(s.min, digits) + "-" + Fixed(s.max, digits) + ")";
}

// The CRC-32 and length of what `fd` reads until its end.
std::pair<int64_t, uint32_t> CrcOfStream(int fd) {
  std::vector<unsigned char> buf(4 * MiB);
  uLong crc = crc32_z(0, nullptr, 0);
  int64_t length = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    crc = crc32_z(crc, buf.data(), static_cast<size_t>(n));
    length += n;
  }
  return {length, static_cast<uint32_t>(crc)};
}

// How the file at `path` differs from `size` bytes whose CRC-32 is `crc`, "" when it does not.
std::string DiffersFromSource(const std::string& path, int64_t size, uint32_t crc) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "no file";
  const auto [length, c] = CrcOfStream(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  if (length != size) return std::to_string(length - size) + " bytes longer than the source";
  return c == crc ? "" : "other bytes";
}

// The saved part map of the engine child whose database is at `db`: the AppConfig row whose key
// starts with the download's id, read back once the child has ended.
struct ReadMap {
  bool found = false;
  std::string key;
  std::wstring bits;  // '0'/'1' per position; part i at i + 1
  int n = 0;          // the temporary name's index the key ends with
};

ReadMap ReadSavedMap(const std::string& db) {
  ReadMap m;
  DBHelper& helper = DBHelper::Instance();
  if (!helper.Open(Utf8ToWide(db))) return m;
  for (const std::string& key : helper.GetConfigKeys(WideToUtf8(kId) + "_")) {
    const std::wstring text = helper.GetConfigData(key);
    m.found = true;
    m.key = key;
    m.bits = text.substr(0, text.find(L'@'));
    m.n = std::atoi(key.c_str() + key.rfind('_') + 1);
    break;
  }
  helper.Close();
  return m;
}

struct MapCheck {
  int parts = 0;
  int named = 0;      // parts the map names
  int namedSame = 0;  // of those, with the source's bytes in the file
  int whole = 0;      // parts whose bytes are all in the file, named or not
  bool fileThere = false;
  bool True() const { return named == namedSame; }
};

// Compares every part of the temporary file with the source.
MapCheck CheckMap(const std::wstring& bits, const std::string& temp, const std::string& source, int64_t size,
                  int partMib) {
  MapCheck c;
  const int64_t partBytes = int64_t{partMib} * MiB;
  c.parts = static_cast<int>((size + partBytes - 1) / partBytes);
  const int t = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const int s = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  c.fileThere = t >= 0;
  std::vector<char> a(MiB), b(MiB);
  for (int i = 1; i <= c.parts; ++i) {
    const bool named = bits.size() > static_cast<size_t>(i + 1) && bits[static_cast<size_t>(i + 1)] == L'1';
    bool same = t >= 0 && s >= 0;
    const int64_t start = (i - 1) * partBytes, end = std::min(size, start + partBytes);
    for (int64_t at = start; same && at < end; at += MiB) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(MiB, end - at));
      same = pread(t, a.data(), n, at) == static_cast<ssize_t>(n) &&
             pread(s, b.data(), n, at) == static_cast<ssize_t>(n) && std::memcmp(a.data(), b.data(), n) == 0;
    }
    c.named += named;
    c.namedSame += named && same;
    c.whole += same;
  }
  if (t >= 0) {
    posix_fadvise(t, 0, 0, POSIX_FADV_DONTNEED);
    close(t);
  }
  if (s >= 0) close(s);
  return c;
}

// One engine child run, as the parent sees it.
struct EngineRun {
  double wall = 0;  // the child's start to its end
  double cpu = 0;
  Ended end;
  std::map<std::string, std::string> f;  // what the child reported
  double Rel(const std::string& key) const {
    const double at = Num(f, key), base = Num(f, "stop_at");
    return at > 0 && base > 0 ? at - base : -1;
  }
  bool Finished() const { return end.Ok() && Num(f, "finished") == 1; }
  // Reserving the file, the transfers, the finish (final name), as the flow timed them.
  double Reserve() const { return Num(f, "opened") > 0 ? Num(f, "opened") - Num(f, "began") : -1; }
  double Transfer() const {
    return Num(f, "parts_ended") > 0 && Num(f, "opened") > 0 ? Num(f, "parts_ended") - Num(f, "opened") : -1;
  }
  double Finish() const {
    return Num(f, "parts_ended") > 0 && Finished() ? Num(f, "flow_ended") - Num(f, "parts_ended") : -1;
  }
};

// Runs `disk_bench engine ...`; `hardLimit` s after which the child is killed. `seconds` as the
// child takes it ("20+20" for a resume). Without `freshHome` the child finds the database (its
// saved maps) of the last child with the same result.
EngineRun RunEngineChild(const std::string& url, int64_t size, int partMib, const std::string& out,
                         const std::string& result, const std::string& action, const std::string& seconds,
                         double hardLimit, bool freshHome = true) {
  std::filesystem::remove(result);
  if (freshHome) std::filesystem::remove_all(result + ".home");
  std::filesystem::remove(result + ".progress");
  EngineRun run;
  const std::vector<std::string> argv = {Self(), "engine", url,    std::to_string(size), std::to_string(partMib), out,
                                         result, action,   seconds};
  const double begun = Mono();
  const pid_t pid = Spawn(argv, result + ".out");
  // A long run says how far it is once a minute.
  for (;;) {
    const double left = begun + hardLimit - Mono();
    run.end = WaitFor(pid, std::max(0.001, std::min(60.0, left)));
    if (run.end.ended || left <= 60) break;
    std::istringstream progress(ReadText(result + ".progress"));
    double t = 0, reserved = 0, data = 0;
    if (progress >> t >> reserved >> data)
      std::printf("    ... %.0f s: %.0f MiB reserved, %.0f MiB of parts written\n", t, reserved, data);
    std::fflush(stdout);
  }
  if (!run.end.ended) {
    std::printf("  the engine child did not end within %.0f s: killed\n", hardLimit);
    run.end = KillAndWait(pid);
  }
  run.wall = run.end.at - begun;
  run.cpu = static_cast<double>(run.end.usage.ru_utime.tv_sec + run.end.usage.ru_stime.tv_sec) +
            static_cast<double>(run.end.usage.ru_utime.tv_usec + run.end.usage.ru_stime.tv_usec) / 1e6;
  run.f = ReadFields(result);
  return run;
}

EngineRun RunEngineChild(const std::string& url, int64_t size, int partMib, const std::string& out,
                         const std::string& result, const std::string& action, double seconds, double hardLimit,
                         bool freshHome = true) {
  std::ostringstream text;
  text << seconds;
  return RunEngineChild(url, size, partMib, out, result, action, text.str(), hardLimit, freshHome);
}

// The engine's log lines of a child (its program folder's data/), for a run that went wrong.
std::string EngineLog(const std::string& result) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(result + ".home/data", ec))
    if (e.path().extension() == ".log") all += ReadText(e.path().string());
  return all;
}

void PrintTail(const std::string& text, size_t lines) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  for (size_t i = v.size() > lines ? v.size() - lines : 0; i < v.size(); ++i) std::printf("    | %s\n", v[i].c_str());
}

// Deletes what a folder holds, keeping the folder (a mount point).
void EmptyFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename() != "lost+found") std::filesystem::remove_all(e.path(), ec);
}

// --- slow -----------------------------------------------------------------------------------------

// nginx serving `sizeMiB` MiB of random bytes (from `seed`) as src.bin, at `url`, from `source`;
// false (said) when it does not start. `crc`: of those bytes.
bool ServeRandomSource(peers::NginxHost& nginx, int64_t sizeMiB, uint64_t seed, std::string& source, std::string& url,
                       uint32_t* crc = nullptr) {
  std::printf("writing the %lld MiB source ...\n", static_cast<long long>(sizeMiB));
  source = nginx.AddFile("src.bin");
  const uint32_t sum = peers::WriteRandomFile(source, static_cast<uint64_t>(sizeMiB * MiB), seed);
  if (crc) *crc = sum;
  std::string error;
  if (!nginx.Start(error)) {
    std::fprintf(stderr, "nginx: %s\n", error.c_str());
    return false;
  }
  url = nginx.Url("src.bin");
  return true;
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  return "";
}

// The FAT tools the fusefat modes use; false (said) when one is missing.
bool HaveFatTools() {
  for (const char* tool : {"fusefat", "mkfs.vfat", "fsck.vfat", "mcopy", "mdir"}) {
    if (!FindProgram(tool).empty()) continue;
    std::fprintf(stderr, "needs %s (run bench/run_disk_bench.sh)\n", tool);
    return false;
  }
  return true;
}

bool IsMounted(const std::string& dir) {
  struct stat a {
  }, b{};
  return stat(dir.c_str(), &a) == 0 && stat((dir + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

const char* const kThrottle = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";
constexpr int64_t kSlowBytesPerSecond = 8 << 20;

std::string ThrottleRule(const std::string& majmin) {
  std::ifstream in(kThrottle);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(majmin + " ", 0) == 0) return line;
  return "";
}

// The root cgroup's rule holds every writer of the device, the kernel's write-back threads too
// (cgroup v1 applies a rule to its own group only: the benchmark and its children stay in the
// root). 0 lifts it.
bool SetThrottle(const std::string& majmin, int64_t bytesPerSecond) {
  std::ofstream(kThrottle) << majmin << ' ' << bytesPerSecond << '\n';
  return bytesPerSecond == 0 ? ThrottleRule(majmin).empty() : !ThrottleRule(majmin).empty();
}

// A file system on the slow device, through the kernel's driver or a FUSE driver.
struct SlowDisk {
  const char* name;
  const char* driver;
  bool writesRoom;  // a file's room is reserved by writing it: a stop may come while it is written
};
const SlowDisk kSlowDisks[] = {{"ext4", "the kernel's driver", false}, {"exFAT", "exfat-fuse", true}};

// The slow device formatted as `disk` and mounted at `mount` (the throttle lifted meanwhile, so that
// nothing of mkfs is left to the slow disk), until Unmount.
class SlowMount {
 public:
  SlowMount(const SlowDisk& disk, std::string device, std::string majmin, std::string mount)
      : disk_(disk), device_(std::move(device)), majmin_(std::move(majmin)), mount_(std::move(mount)) {}
  ~SlowMount() { Unmount(); }
  // "" once mounted and throttled.
  std::string Mount() {
    if (!SetThrottle(majmin_, 0)) return "cannot lift the throttle";
    std::string out;
    const bool ext4 = std::string(disk_.name) == "ext4";
    const std::vector<std::string> mkfs = ext4 ? std::vector<std::string>{FindProgram("mkfs.ext4"),
                                                                          "-q",
                                                                          "-F",
                                                                          "-E",
                                                                          "lazy_itable_init=0,lazy_journal_init=0",
                                                                          device_}
                                               : std::vector<std::string>{FindProgram("mkfs.exfat"), device_};
    // The device may still be held a moment after the last file system on it was unmounted.
    for (const double until = Mono() + 30; RunTool(mkfs, &out) != 0;) {
      if (out.find("busy") == std::string::npos || Mono() > until) return mkfs[0] + ": " + OneLine(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::filesystem::create_directories(mount_);
    if (ext4) {
      if (mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) != 0)
        return std::string("mount: ") + std::strerror(errno);
    } else {
      // -d (FUSE's debug output) keeps it in the foreground, as our child.
      driver_ = Spawn({FindProgram("mount.exfat-fuse"), "-d", device_, mount_});
      const double deadline = Mono() + 20;
      while (!IsMounted(mount_)) {
        if (Mono() > deadline || waitpid(driver_, nullptr, WNOHANG) == driver_) return "exfat-fuse did not mount";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    sync();
    if (!SetThrottle(majmin_, kSlowBytesPerSecond)) return "cannot set the throttle";
    return "";
  }
  void Unmount() {
    if (!IsMounted(mount_)) return;
    EmptyFolder(mount_);
    sync();
    // Busy while a child that wrote there is still being reaped.
    for (const double until = Mono() + 30; umount2(mount_.c_str(), 0) != 0 && errno == EBUSY && Mono() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (driver_ > 0 && !WaitFor(driver_, 120).ended) KillAndWait(driver_);
    driver_ = -1;
    if (IsMounted(mount_)) umount2(mount_.c_str(), MNT_DETACH);
  }

 private:
  const SlowDisk& disk_;
  std::string device_, majmin_, mount_;
  pid_t driver_ = -1;
};

// A stop of one kind at one point of a download: paused (the model's Stop) or the program's exit,
// `seconds` after the transfers began; a resume pauses, starts again and pauses `seconds` after the
// second start's transfers began; pause-early pauses `seconds` after the download began, wherever
// it is then (on a disk that writes a file's room, while it is reserved).
struct SlowCase {
  const char* action;
  const char* seconds;
};

struct SlowSample {
  double stop = -1;       // the request until the download thread ended (pause), StopAllAndWait's time (exit)
  double firstStop = -1;  // a resumed run's first pause
  double gone = -1;       // the request until the process had ended
  bool threadsEnded = false;
  int named = 0;
  bool mapTrue = false;
  bool ok = false;
};

// The rows of the table: a case's stop, or a resumed run's first pause.
std::string RowName(const SlowCase& c, bool first = false) {
  const std::string action = c.action, at = c.seconds;
  if (action == "resume") {
    const std::string before = at.substr(0, at.find('+')), after = at.substr(at.find('+') + 1);
    return first ? "pause " + before + " s" : "pause " + after + " s after a resume";
  }
  if (action == "pause-early") return "pause " + at + " s into the download";
  return action + " " + at + " s";
}

// A figure in MiB, "-" where it was not measured (the file's page cache through FUSE).
std::string MiBOf(const EngineRun& run, const std::string& key) {
  const double v = Num(run.f, key, -1);
  return v < 0 ? "-" : Fixed(v, 1);
}

void PrintSlowRun(const EngineRun& run, const SlowCase& c, const SlowSample& s) {
  const double stopAt = Num(run.f, "stop_at");
  const bool exit = std::string(c.action) == "exit";
  if (s.firstStop >= 0) std::printf(" paused in %.2f s, resumed,", s.firstStop);
  if (!exit) {
    std::printf(" paused in %.2f s", s.stop);
  } else {
    std::printf(" StopAllAndWait %.2f s (%s), rest of the exit %.2f s", s.stop,
                s.threadsEnded ? "every thread ended" : "a thread still running", Num(run.f, "uninit_s"));
  }
  std::printf(", process gone %.2f s (%s)\n", s.gone, run.end.How().c_str());
  if (s.firstStop >= 0)
    std::printf(
        "    at the first stop: %.0f MiB written, %s MiB of the file not on the disk; the device: %s MiB "
        "handed to it and not written, %s MiB unwritten in its page cache\n",
        Num(run.f, "first_data_at_stop_mib"), MiBOf(run, "first_cache_unwritten_mib").c_str(),
        MiBOf(run, "first_device_queued_mib").c_str(), MiBOf(run, "first_device_cache_unwritten_mib").c_str());
  std::printf(
      "    at the stop: %.0f MiB written, %s MiB of the file not on the disk (machine: Dirty %.0f MiB, "
      "Writeback %.0f MiB); the device: %s MiB handed to it and not written, %s MiB unwritten in its "
      "page cache; the writers spent %.2f s in pwrite and %.2f s waiting for write-back in all\n",
      Num(run.f, "data_at_stop_mib"), MiBOf(run, "cache_unwritten_mib").c_str(), Num(run.f, "mem_dirty_mib"),
      Num(run.f, "mem_writeback_mib"), MiBOf(run, "device_queued_mib").c_str(),
      MiBOf(run, "device_cache_unwritten_mib").c_str(), Num(run.f, "writing_s"), Num(run.f, "waited_s"));
  const auto at = [&](const std::string& key) {
    const double v = run.Rel(key);
    return v < 0 ? std::string("-") : Fixed(v) + " s";
  };
  std::printf(
      "    after it: %.1f MiB more written (the last write ended at %s), waits for write-back until %s "
      "(%.2f s summed over the writers)",
      Num(run.f, "data_after_stop_mib"), at("last_write_end").c_str(), at("last_wait_end").c_str(),
      Num(run.f, "waited_after_stop_s"));
  std::string syncs;
  std::istringstream pairs(Text(run.f, "syncs_late"));
  for (std::string pair; std::getline(pairs, pair, ',');) {
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) continue;
    const double a = std::atof(pair.c_str()) - stopAt, end = std::atof(pair.c_str() + colon + 1);
    syncs += (syncs.empty() ? "" : ", ") + Fixed(a) + ".." +
             (end > 0 ? Fixed(end - stopAt) + " s" : std::string("(still running when the result was written)"));
  }
  std::printf(", fdatasync: %s\n", syncs.empty() ? "none" : syncs.c_str());
  std::printf("    flow: DownloadParts returned at %s, the thread's body at %s", at("parts_ended").c_str(),
              at("flow_ended").c_str());
  if (!Text(run.f, "last_line").empty())
    std::printf(", last line \"%s\" at %s", Text(run.f, "last_line").c_str(), at("last_line_at").c_str());
  std::printf("; %d map saves in all, %d after the stop\n", static_cast<int>(Num(run.f, "saves")),
              static_cast<int>(Num(run.f, "saves_after_stop")));
}

int SlowMode(const std::string& device, const std::string& majmin, int runs, int64_t sizeMiB, const std::string& only) {
  for (const std::string program : {"mkfs.ext4", "mkfs.exfat", "mount.exfat-fuse"}) {
    if (FindProgram(program).empty()) {
      std::fprintf(stderr, "%s is missing (scripts/deps.sh)\n", program.c_str());
      return 2;
    }
  }
  const std::string mount = g_work + "/slow";
  // Where a file's room is written (exFAT), that takes as long as its bytes: a smaller download
  // still lasts past the last stop (8 MB/s for 45 s).
  const int64_t writtenRoomMiB = std::min<int64_t>(sizeMiB, 384);
  peers::NginxHost nginx;
  std::printf("writing the %lld MiB source ...\n", static_cast<long long>(sizeMiB));
  const std::string source = nginx.AddFile("src.bin");
  peers::WriteRandomFile(source, static_cast<uint64_t>(sizeMiB * MiB), 11);
  // The smaller download's file is the source's first bytes: a reply must say the file's own size.
  const std::string room = nginx.AddFile("room.bin");
  peers::WriteRandomFile(room, static_cast<uint64_t>(writtenRoomMiB * MiB), 11);
  std::string error;
  if (!nginx.Start(error)) {
    std::fprintf(stderr, "nginx: %s\n", error.c_str());
    return 2;
  }
  const std::string url = nginx.Url("src.bin"), roomUrl = nginx.Url("room.bin");
  // The child reports what the device has not written at a stop.
  setenv("DISKBENCH_DEVICE", device.c_str(), 1);
  setenv("DISKBENCH_MAJMIN", majmin.c_str(), 1);

  const std::vector<SlowCase> cases = {{"pause", "3"}, {"pause", "40"}, {"resume", "20+20"}, {"exit", "3"}};
  const SlowCase early{"pause-early", "3"};
  // disk, part size, row -> samples
  std::map<std::string, std::vector<SlowSample>> samples;
  const auto key = [](const SlowDisk& d, int partMib, const std::string& row) {
    return std::string(d.name) + "|" + std::to_string(partMib) + "|" + row;
  };
  int missed = 0;
  double worst = 0;
  for (const SlowDisk& disk : kSlowDisks) {
    if (!only.empty() && only != disk.name) continue;
    const int64_t size = (disk.writesRoom ? writtenRoomMiB : sizeMiB) * MiB;
    SlowMount slow(disk, device, majmin, mount);
    if (const std::string why = slow.Mount(); !why.empty()) {
      std::fprintf(stderr, "%s on %s: %s\n", disk.name, device.c_str(), why.c_str());
      return 2;
    }
    std::printf(
        "\nslow disk: %s through %s on %s (device %s), throttle \"%s\" (blkio.throttle.write_bps_device, "
        "root cgroup), %lld MiB\n",
        disk.name, disk.driver, device.c_str(), majmin.c_str(), ThrottleRule(majmin).c_str(),
        static_cast<long long>(size / MiB));
    std::vector<std::pair<int, SlowCase>> all;
    for (const int partMib : {20, 4}) {
      for (const SlowCase& c : cases) all.emplace_back(partMib, c);
      if (disk.writesRoom) all.emplace_back(partMib, early);
    }
    std::printf(
        "%d runs of %zu cases, round robin; stops 3 and 40 s after the transfers began, 20 s before and "
        "after a resume%s\n",
        runs, all.size(), disk.writesRoom ? ", and 3 s after the download began (reserving its room)" : "");
    for (int r = 0; r < runs; ++r) {
      for (size_t k = 0; k < all.size(); ++k) {
        const auto& [partMib, c] = all[(k + static_cast<size_t>(r)) % all.size()];
        EmptyFolder(mount);
        sync();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::string result = g_work + "/slow.result";
        const EngineRun run = RunEngineChild(disk.writesRoom ? roomUrl : url, size, partMib, mount + "/slow.bin",
                                             result, c.action, c.seconds, 600);
        // The resume's two points go as they are.
        const std::string label = std::string(c.action) + " " + c.seconds;
        SlowSample s;
        const double stopAt = Num(run.f, "stop_at");
        const bool exit = std::string(c.action) == "exit";
        s.ok = run.end.Ok() && stopAt > 0;
        s.gone = stopAt > 0 ? run.end.at - stopAt : -1;
        if (exit) {
          s.stop = run.Rel("stop_returned");
          s.threadsEnded = Num(run.f, "in_time") == 1 && Num(run.f, "running_after", 1) == 0;
        } else {
          s.stop = run.Rel("thread_end");
          s.threadsEnded = s.stop >= 0;
        }
        if (std::string(c.action) == "resume") {
          const double a = Num(run.f, "first_stop_at"), b = Num(run.f, "first_thread_end");
          s.firstStop = a > 0 && b > 0 ? b - a : -1;
          s.ok = s.ok && s.firstStop >= 0;
        }
        const ReadMap map = ReadSavedMap(result + ".home/data/datav1.db");
        const MapCheck check = CheckMap(map.bits, Text(run.f, "temp"), source, size, partMib);
        s.named = check.named;
        s.mapTrue = check.True();
        std::printf("run %d %-5s %2d MiB %-13s", r + 1, disk.name, partMib, label.c_str());
        if (!s.ok) {
          std::printf(" FAILED (%s, no stop made)\n", run.end.How().c_str());
          PrintTail(ReadText(result + ".out") + EngineLog(result), 12);
          ++missed;
        } else {
          PrintSlowRun(run, c, s);
          std::printf(
              "    saved map: %s, %d of %d parts named, %d of them with the source's bytes, %d parts whole in "
              "the file%s\n",
              map.found ? map.key.c_str() : "none", check.named, check.parts, check.namedSame, check.whole,
              check.fileThere ? "" : " (no temporary file)");
          worst = std::max({worst, s.stop, s.firstStop});
          if (!s.mapTrue) ++missed;
        }
        std::fflush(stdout);
        std::filesystem::remove_all(result + ".home");
        samples[key(disk, partMib, RowName(c))].push_back(s);
        if (s.firstStop >= 0) {
          // Only its time: the process and the map are the second pause's.
          SlowSample before = s;
          before.stop = s.firstStop;
          before.gone = -1;
          before.named = -1;
          samples[key(disk, partMib, RowName(c, true))].push_back(before);
        }
      }
    }
    slow.Unmount();
  }

  std::printf("\nslow disk (8 MB/s), %lld MiB (%lld MiB where the room is written); median (min-max) of %d runs\n",
              static_cast<long long>(sizeMiB), static_cast<long long>(writtenRoomMiB), runs);
  std::printf("%-6s %-11s %-30s %-22s %-22s %-15s %-13s %s\n", "disk", "parts size", "stop", "stop s", "process gone s",
              "threads ended", "parts in map", "map true");
  for (const SlowDisk& disk : kSlowDisks) {
    if (!only.empty() && only != disk.name) continue;
    for (const int partMib : {20, 4}) {
      std::vector<std::string> rows;
      for (const SlowCase& c : cases) {
        if (std::string(c.action) == "resume") rows.push_back(RowName(c, true));
        rows.push_back(RowName(c));
      }
      if (disk.writesRoom) rows.push_back(RowName(early));
      for (const std::string& row : rows) {
        const auto it = samples.find(key(disk, partMib, row));
        if (it == samples.end()) continue;
        std::vector<double> stop, gone, named;
        int ended = 0, mapTrue = 0;
        for (const SlowSample& s : it->second) {
          if (!s.ok) continue;
          stop.push_back(s.stop);
          if (s.gone >= 0) gone.push_back(s.gone);
          if (s.named >= 0) named.push_back(s.named);
          ended += s.threadsEnded;
          mapTrue += s.named >= 0 && s.mapTrue;
        }
        const std::string parts = std::to_string(partMib) + " MiB x5";
        const std::string maps = named.empty() ? "-" : std::to_string(mapTrue) + " of " + std::to_string(named.size());
        std::printf("%-6s %-11s %-30s %-22s %-22s %-15s %-13s %s\n", disk.name, parts.c_str(), row.c_str(),
                    Spread(stop).c_str(), Spread(gone).c_str(),
                    (std::to_string(ended) + " of " + std::to_string(stop.size())).c_str(),
                    named.empty() ? "-" : Fixed(Of(named).median, 0).c_str(), maps.c_str());
      }
    }
  }
  std::printf(
      "(times from the request: the end of the download thread for a pause, StopAllAndWait's own time for "
      "the exit;\n process gone: for a resumed run from its second pause; threads ended: the download thread "
      "had ended (pause),\n StopAllAndWait returned with every download thread ended (exit); map true: runs "
      "whose map names only parts\n the file holds)\n");
  std::printf("slowest stop %.2f s (target <= 2 s)%s\n", worst, worst <= 2 ? "" : "  MISSED");
  std::printf("%s\n", missed ? "a run FAILED or a map named a part the file does not hold" : "every map true");
  return 0;
}

// --- FAT32 through fusefat ------------------------------------------------------------------------

// A FAT32 image file and the folder fusefat mounts it at. The driver runs in the foreground as our
// child: its end after the unmount says that it has written everything to the image.
class FatImage {
 public:
  FatImage(std::string image, std::string folder) : image_(std::move(image)), folder_(std::move(folder)) {}
  ~FatImage() {
    std::string error;
    Unmount(error);
  }
  const std::string& image() const { return image_; }
  const std::string& folder() const { return folder_; }

  // A new file system on a new sparse image; "" when made.
  std::string Make(int64_t bytes) {
    std::error_code ec;
    std::filesystem::remove(image_, ec);
    { std::ofstream(image_, std::ios::binary); }
    if (truncate(image_.c_str(), bytes) != 0) return std::string("truncate: ") + std::strerror(errno);
    std::string out;
    if (RunTool({FindProgram("mkfs.vfat"), "-F", "32", image_}, &out) != 0) return "mkfs.vfat: " + OneLine(out);
    return "";
  }
  // "" once mounted.
  std::string Mount(const std::string& options) {
    std::filesystem::create_directories(folder_);
    // The driver's stderr carries a line per cluster written; a mounted driver's goes nowhere.
    driver_ = Spawn({FindProgram("fusefat"), "-f", "-o", options, image_, folder_});
    const double deadline = Mono() + 20;
    while (Mono() < deadline) {
      if (IsMounted(folder_)) return "";
      int status = 0;
      if (waitpid(driver_, &status, WNOHANG) == driver_) {
        driver_ = -1;
        return "fusefat ended without mounting";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "fusefat did not mount within 20 s";
  }
  // Unmounts and waits for the driver to end; the seconds it took, -1 when it went wrong (`error`).
  double Unmount(std::string& error) {
    if (driver_ <= 0) return 0;
    const double begun = Mono();
    int tries = 0;
    while (umount2(folder_.c_str(), 0) != 0) {
      if (errno != EBUSY || ++tries > 100) {
        error = std::string("umount: ") + std::strerror(errno);
        umount2(folder_.c_str(), MNT_DETACH);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Ended e = WaitFor(driver_, 600);
    if (!e.ended) {
      error += " fusefat did not end after the unmount: killed";
      e = KillAndWait(driver_);
    }
    driver_ = -1;
    if (IsMounted(folder_)) umount2(folder_.c_str(), MNT_DETACH);
    return error.empty() ? Mono() - begun : -1;
  }

 private:
  std::string image_, folder_;
  pid_t driver_ = -1;
};

// fsck.vfat -n: "clean" or what it found, with its count of files and clusters. The dirty bit a
// mounted FAT carries is told apart from the rest.
std::string Fsck(const std::string& image) {
  std::string out;
  const int code = RunTool({FindProgram("fsck.vfat"), "-n", image}, &out);
  std::string problems, counts;
  bool dirtyBit = false;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind("fsck.fat", 0) == 0 ||
        line.find("Leaving filesystem unchanged") != std::string::npos)
      continue;
    if (line.find("Dirty bit is set") != std::string::npos || line.find("removing dirty bit") != std::string::npos) {
      dirtyBit = true;
      continue;
    }
    if (line.rfind(image + ": ", 0) == 0) {
      counts = line.substr(image.size() + 2);
      continue;
    }
    problems += (problems.empty() ? "" : "\n") + line;
  }
  if (code == 0) return "clean (" + counts + ")";
  if (problems.empty() && dirtyBit) return "dirty bit only (" + counts + ")";
  return "exit " + std::to_string(code) + ": " + OneLine(problems, 200) + (dirtyBit ? " [dirty bit set]" : "") +
         (counts.empty() ? "" : " (" + counts + ")");
}

// A file on an unmounted image, read by mtools (not by the driver that wrote it).
std::pair<int64_t, uint32_t> ReadFromImage(const std::string& image, const std::string& name) {
  const std::string command = "mcopy -n -i '" + image + "' '::/" + name + "' - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, 0};
  const auto got = CrcOfStream(fileno(pipe));
  const int status = pclose(pipe);
  return status == 0 ? got : std::make_pair<int64_t, uint32_t>(-1, 0);
}

// The names in the image's root folder, hidden ones too.
std::string ImageNames(const std::string& image) {
  std::string out;
  RunTool({"mdir", "-a", "-b", "-i", image, "::/"}, &out);
  std::string names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("::/", 0) == 0) line = line.substr(3);
    if (!line.empty()) names += (names.empty() ? "" : ", ") + line;
  }
  return names.empty() ? "(none)" : names;
}

// What a run on an image left, once unmounted: the checker's verdict and the file against the source.
struct ImageCheck {
  std::string fsck, differs, names;
  double unmount = -1;
  bool Ok() const { return fsck.rfind("clean", 0) == 0 && differs.empty(); }
};

ImageCheck UnmountAndCheck(FatImage& disk, const std::string& name, int64_t size, uint32_t crc) {
  ImageCheck c;
  std::string error;
  c.unmount = disk.Unmount(error);
  if (!error.empty()) c.fsck = "unmount: " + error + "; ";
  c.fsck += Fsck(disk.image());
  const auto [length, got] = ReadFromImage(disk.image(), name);
  c.differs = length < 0       ? "no file " + name
              : length != size ? std::to_string(length - size) + " bytes longer than the source"
              : got != crc     ? "other bytes"
                               : "";
  c.names = ImageNames(disk.image());
  return c;
}

struct FatSample {
  double wall = 0;  // what the ratio takes
  double reserve = -1, transfer = -1, finish = -1;
  double part1 = -1, part2 = -1;  // cp and sync, or the engine and a sync after it
  double unmount = -1;
  bool ok = false;
  std::string note;
  // Lookups of a missing name on the disk while the engine reserved, and while it transferred
  // (seconds each): what a file dialog on that disk makes, several per key typed.
  std::vector<double> lookupsReserving, lookupsTransferring;
};

// Looks up a missing name in `dir` every 20 ms until stopped, as a file dialog's completion does
// for each key typed: when each lookup began and how long it took.
class LookupProbe {
 public:
  explicit LookupProbe(const std::string& dir) : name_(dir + "/.no-such-name") {
    thread_ = std::thread([this] {
      while (!stop_) {
        const double began = Mono();
        access(name_.c_str(), F_OK);
        const double took = Mono() - began;
        {
          std::lock_guard<std::mutex> hold(lock_);
          samples_.push_back({began, took});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~LookupProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The lookups that began in [from, to).
  std::vector<double> Between(double from, double to) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<double> v;
    for (const auto& [began, took] : samples_)
      if (began >= from && began < to) v.push_back(took);
    return v;
  }

 private:
  const std::string name_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::pair<double, double>> samples_;
  std::thread thread_;
};

// The median and the worst of `v` in milliseconds, with their count.
std::string Lookups(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const Stats s = Of(v);
  return Fixed(s.median * 1000, 0) + " / " + Fixed(s.max * 1000, 0) + " ms (" + std::to_string(v.size()) + ")";
}

// An engine download of `size` bytes into `dir` (the mount or a local folder); the child's wall
// time, its phases, and a sync() after it (untimed in `wall`).
FatSample EngineInto(const std::string& url, int64_t size, int partMib, const std::string& dir, const std::string& tag,
                     double limit) {
  const std::string result = g_work + "/" + tag + ".result";
  std::optional<LookupProbe> lookups;
  if (tag != "local") lookups.emplace(dir);
  const EngineRun run =
      RunEngineChild(url, size, partMib, dir + "/e.bin", result, "finish", Fixed(limit, 3), limit + 300);
  FatSample s;
  if (lookups) {
    lookups->Stop();
    const double began = Num(run.f, "began"), opened = Num(run.f, "opened"), ended = Num(run.f, "parts_ended");
    if (began > 0 && opened > 0) s.lookupsReserving = lookups->Between(began, opened);
    if (opened > 0 && ended > 0) s.lookupsTransferring = lookups->Between(opened, ended);
  }
  s.wall = run.wall;
  s.part1 = run.wall;
  s.reserve = run.Reserve();
  s.transfer = run.Transfer();
  s.finish = run.Finish();
  const double t = Mono();
  sync();
  s.part2 = Mono() - t;
  s.ok = run.Finished();
  if (!s.ok) {
    if (Num(run.f, "limit_reached") == 1) {
      std::ostringstream note;
      note.setf(std::ios::fixed);
      note.precision(0);
      note << "time limit " << limit << " s reached "
           << (Num(run.f, "opened") > 0 ? "in the transfers" : "while reserving the file") << ": "
           << Num(run.f, "reserved_mib") << " MiB reserved, " << Num(run.f, "data_mib") << " MiB of parts written";
      note.precision(2);
      note << "; StopAllAndWait " << run.Rel("stop_returned") << " s, process gone "
           << run.end.at - Num(run.f, "stop_at") << " s after it";
      s.note = note.str();
    } else {
      s.note = "the engine did not finish (" + run.end.How() + ")";
      PrintTail(ReadText(result + ".out") + EngineLog(result), 12);
    }
  }
  std::filesystem::remove_all(result + ".home");
  return s;
}

// A contender: what it writes, where (local disk or a fresh image with the driver's options).
struct FatContender {
  std::string name;
  enum Kind { kEngine, kCopy, kDd } kind;
  int partMib = 0;
  bool local = false;
  std::string options;  // fusefat's
};

constexpr int64_t kSmallImage = 512 * MiB;
// 4.7 GB, the size of a DVD and of many small sticks.
constexpr int64_t kBigImage = 4482 * MiB;

FatSample RunContender(const FatContender& c, const std::string& url, const std::string& source, int64_t size,
                       uint32_t crc, int64_t imageBytes, double limit) {
  FatSample s;
  if (c.local) {
    const std::string dir = g_work + "/local";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sync();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s = EngineInto(url, size, c.partMib, dir, "local", limit);
    const std::string differs = DiffersFromSource(dir + "/e.bin", size, crc);
    if (!differs.empty()) {
      s.ok = false;
      s.note += (s.note.empty() ? "" : "; ") + std::string("output: ") + differs;
    }
    std::filesystem::remove_all(dir);
    return s;
  }
  FatImage disk(g_work + "/fat.img", g_work + "/fat");
  std::string error = disk.Make(imageBytes);
  if (error.empty()) {
    // The new image's own bytes go to the disk before the clock runs.
    sync();
    error = disk.Mount(c.options);
  }
  if (!error.empty()) {
    s.note = error;
    return s;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string name = "e.bin";
  if (c.kind == FatContender::kEngine) {
    s = EngineInto(url, size, c.partMib, disk.folder(), "fat", limit);
  } else {
    name = "x.bin";
    const std::string target = disk.folder() + "/" + name;
    const std::vector<std::string> argv =
        c.kind == FatContender::kCopy
            ? std::vector<std::string>{"cp", source, target}
            : std::vector<std::string>{"dd", "if=" + source, "of=" + target, "bs=4M", "conv=fsync", "status=none"};
    const double t0 = Mono();
    const int code = RunTool(argv, nullptr, limit + 300);
    const double t1 = Mono();
    // cp's sync is part of its time; dd's is not (what its fsync left for the machine's disk).
    sync();
    const double t2 = Mono();
    s.part1 = t1 - t0;
    s.part2 = t2 - t1;
    s.wall = c.kind == FatContender::kCopy ? t2 - t0 : t1 - t0;
    s.ok = code == 0;
    if (code != 0) s.note = argv[0] + " failed (" + std::to_string(code) + ")";
  }
  const ImageCheck check = UnmountAndCheck(disk, name, size, crc);
  s.unmount = check.unmount;
  if (!check.Ok() && s.note.find("time limit") == std::string::npos) s.ok = false;
  const std::string what = "fsck: " + check.fsck + "; " + name + ": " +
                           (check.differs.empty() ? "= source" : check.differs) +
                           "; names on the image: " + check.names;
  s.note += (s.note.empty() ? "" : "; ") + what;
  return s;
}

int g_nameWidth = 30;  // the longest contender name

void PrintSample(int round, const FatContender& c, const FatSample& s) {
  std::printf("round %d %-*s %8.2f s", round, g_nameWidth, c.name.c_str(), s.wall);
  if (c.kind == FatContender::kEngine) {
    const auto t = [](double v) { return v < 0 ? std::string("-") : Fixed(v); };
    std::printf("  (reserve %s, transfers %s, finish %s; sync after %.2f", t(s.reserve).c_str(), t(s.transfer).c_str(),
                t(s.finish).c_str(), s.part2);
  } else if (c.kind == FatContender::kCopy) {
    std::printf("  (cp %.2f, sync %.2f", s.part1, s.part2);
  } else {
    std::printf("  (sync after %.2f", s.part2);
  }
  if (!c.local) std::printf("; unmount %.2f", s.unmount);
  std::printf(")%s\n", s.ok ? "" : "  FAILED");
  if (c.kind == FatContender::kEngine && !c.local)
    std::printf("    lookups of a missing name on the disk meanwhile (median / worst): reserving %s, transferring %s\n",
                Lookups(s.lookupsReserving).c_str(), Lookups(s.lookupsTransferring).c_str());
  if (!s.note.empty()) std::printf("    %s\n", s.note.c_str());
  std::fflush(stdout);
}

// Sector `index` of the probe file: it says which it is, then bytes that follow from that.
void ProbeSector(int64_t index, unsigned char* sector) {
  std::memcpy(sector, "VNLPROBE", 8);
  std::memcpy(sector + 8, &index, 8);
  uint64_t x = static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 16; i < 512; i += 8) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    std::memcpy(sector + i, &x, 8);
  }
}

// How many of the probe's sectors the image file holds (read through the page cache, which is
// what the driver has written into it).
int64_t ProbeSectorsIn(int imageFd, int64_t sectors) {
  std::vector<unsigned char> buf(8 * MiB), want(512);
  std::vector<bool> seen(static_cast<size_t>(sectors));
  int64_t found = 0;
  for (int64_t at = 0;; at += static_cast<int64_t>(buf.size())) {
    const ssize_t n = pread(imageFd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    for (ssize_t i = 0; i + 512 <= n; i += 512) {
      const unsigned char* s = buf.data() + i;
      if (std::memcmp(s, "VNLPROBE", 8) != 0) continue;
      int64_t index = 0;
      std::memcpy(&index, s + 8, 8);
      if (index < 0 || index >= sectors || seen[static_cast<size_t>(index)]) continue;
      ProbeSector(index, want.data());
      if (std::memcmp(s, want.data(), 512) != 0) continue;
      seen[static_cast<size_t>(index)] = true;
      ++found;
    }
  }
  return found;
}

int SyncProbe(int64_t mib, const std::string& options) {
  std::printf(
      "\nsync probe: %lld MiB written through fusefat (-o %s) into a fresh 512 MiB image, then each call in turn\n",
      static_cast<long long>(mib), options.c_str());
  FatImage disk(g_work + "/probe.img", g_work + "/probe");
  std::string error = disk.Make(kSmallImage);
  sync();
  if (error.empty()) error = disk.Mount(options);
  if (!error.empty()) {
    std::printf("  %s\n", error.c_str());
    return 1;
  }
  const int64_t sectors = mib * MiB / 512;
  const int image = open(disk.image().c_str(), O_RDONLY | O_CLOEXEC);
  std::printf("  %-26s %9s %22s %14s %14s  %s\n", "step", "cost s", "image not on disk MiB", "Dirty MiB",
              "sectors found", "fsck.vfat -n of the image as it stands");
  const auto row = [&](const char* step, double seconds) {
    const CacheState c = CacheOf(image);
    const double dirty = MemInfoMiB("Dirty");
    const int64_t found = ProbeSectorsIn(image, sectors);
    const std::string fsck = Fsck(disk.image());
    std::printf("  %-26s %9s %22.1f %14.1f %7lld/%lld  %s\n", step, seconds < 0 ? "-" : Fixed(seconds, 4).c_str(),
                ToMiB(c.Unwritten()), dirty, static_cast<long long>(found), static_cast<long long>(sectors),
                fsck.c_str());
    std::fflush(stdout);
  };
  row("before writing", -1);
  const std::string file = disk.folder() + "/probe.bin";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::printf("  open %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<unsigned char> buf(MiB);
  uLong crc = crc32_z(0, nullptr, 0);
  double t = Mono();
  for (int64_t s = 0; s < sectors; s += MiB / 512) {
    for (int64_t k = 0; k < MiB / 512; ++k) ProbeSector(s + k, buf.data() + k * 512);
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      std::printf("  write: %s\n", std::strerror(errno));
      break;
    }
    crc = crc32_z(crc, buf.data(), buf.size());
  }
  row(("write " + std::to_string(mib) + " MiB").c_str(), Mono() - t);
  t = Mono();
  const int rc1 = fdatasync(fd);
  row(rc1 == 0 ? "fdatasync(file)" : "fdatasync(file) FAILED", Mono() - t);
  const int dir = open(disk.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  t = Mono();
  const int rc2 = syncfs(dir);
  row(rc2 == 0 ? "syncfs(mount)" : "syncfs(mount) FAILED", Mono() - t);
  close(dir);
  // What the engine syncs there before each map save: the file or device the driver writes to.
  t = Mono();
  const int under = DefaultFileIo().OpenDiskUnder(fd);
  if (under < 0) {
    row("disk under driver: untold", -1);
  } else {
    const bool synced = DefaultFileIo().SyncDisk(under);
    row(synced ? "fsync(disk under driver)" : "fsync(disk under) FAILED", Mono() - t);
    close(under);
  }
  t = Mono();
  sync();
  row("sync()", Mono() - t);
  t = Mono();
  close(fd);
  const double closing = Mono() - t;
  row("close(file)", closing);
  t = Mono();
  sync();
  row("sync() after the close", Mono() - t);
  const ImageCheck check = UnmountAndCheck(disk, "probe.bin", mib * MiB, static_cast<uint32_t>(crc));
  row("unmounted", check.unmount);
  close(image);
  std::printf("  after the unmount: fsck %s; probe.bin %s\n", check.fsck.c_str(),
              check.differs.empty() ? "= what was written" : check.differs.c_str());
  std::printf(
      "  (image not on disk: the image file's pages dirty or under write-back, by cachestat; sectors found: the\n"
      "   probe's sectors in the image file as the page cache holds it, i.e. written by the driver)\n");
  return 0;
}

void PrintFatTable(const std::vector<FatContender>& contenders, std::map<std::string, std::vector<FatSample>>& samples,
                   int64_t size) {
  std::printf("\n%-*s %22s %7s %10s %10s %8s %10s %9s  %s\n", g_nameWidth, "median (min-max)", "wall s", "MB/s",
              "reserve s", "transfer s", "finish s", "sync aft s", "unmount s", "ok");
  for (const auto& c : contenders) {
    const auto& v = samples[c.name];
    std::vector<double> wall, reserve, transfer, finish, after, unmount;
    int ok = 0;
    for (const auto& s : v) {
      wall.push_back(s.wall);
      if (s.reserve >= 0) reserve.push_back(s.reserve);
      if (s.transfer >= 0) transfer.push_back(s.transfer);
      if (s.finish >= 0) finish.push_back(s.finish);
      after.push_back(s.part2);
      if (s.unmount >= 0) unmount.push_back(s.unmount);
      ok += s.ok;
    }
    const double median = Of(wall).median;
    std::printf("%-*s %22s %7s %10s %10s %8s %10s %9s  %d of %zu\n", g_nameWidth, c.name.c_str(), Spread(wall).c_str(),
                ok > 0 && median > 0 ? Fixed(static_cast<double>(size) / 1e6 / median, 1).c_str() : "-",
                reserve.empty() ? "-" : Fixed(Of(reserve).median).c_str(),
                transfer.empty() ? "-" : Fixed(Of(transfer).median).c_str(),
                finish.empty() ? "-" : Fixed(Of(finish).median).c_str(), Fixed(Of(after).median).c_str(),
                unmount.empty() ? "-" : Fixed(Of(unmount).median).c_str(), ok, v.size());
  }
  std::printf(
      "(engine: the child's wall time, from its start to the final name; its reserve, transfer and finish as the\n"
      " flow timed them; \"sync aft\": a sync() after it, not in the wall time. cp + sync: both in the wall time;\n"
      " dd: dd alone, a sync() after it not counted. ok: finished, fsck clean and the file = the source)\n");
}

int FatMode(const std::string& mode, const std::vector<std::string>& args) {
  int rounds = 3, partMib = 20;
  int64_t sizeMiB = mode == "fusefat" ? 200 : 1536;
  double limit = mode == "fusefat" ? 600 : 900;
  bool bigWrites = false, probe = true;
  std::vector<std::string> positional;
  for (const auto& a : args) {
    if (a == "--big-writes")
      bigWrites = true;
    else if (a == "--no-sync-probe")
      probe = false;
    else
      positional.push_back(a);
  }
  if (mode == "fusefat-sync")
    return SyncProbe(positional.empty() ? 50 : std::atoll(positional[0].c_str()), bigWrites ? "rw+,big_writes" : "rw+");
  if (mode == "fusefat") {
    if (positional.size() > 0) rounds = std::max(1, std::atoi(positional[0].c_str()));
    if (positional.size() > 1) sizeMiB = std::atoll(positional[1].c_str());
  } else {
    if (positional.size() > 0) sizeMiB = std::atoll(positional[0].c_str());
    if (positional.size() > 1) partMib = std::atoi(positional[1].c_str());
    if (positional.size() > 2) limit = std::atof(positional[2].c_str());
  }
  if (!HaveFatTools()) return 2;
  const int64_t size = sizeMiB * MiB;
  peers::NginxHost nginx;
  std::string source, url;
  uint32_t crc = 0;
  if (!ServeRandomSource(nginx, sizeMiB, 13, source, url, &crc)) return 2;
  const auto engine = [](int mib) { return std::to_string(mib) + (mib == 1 ? "M x16" : "M x5"); };

  std::vector<FatContender> contenders;
  std::vector<std::string> options = {"rw+"};
  if (bigWrites) options.push_back("rw+,big_writes");
  const auto suffix = [](const std::string& o) { return o == "rw+" ? std::string() : " (big_writes)"; };
  int64_t imageBytes = kSmallImage;
  if (mode == "fusefat") {
    for (int mib : {1, 20})
      contenders.push_back({"engine " + engine(mib) + " local", FatContender::kEngine, mib, true, ""});
    for (const auto& o : options) {
      for (int mib : {1, 20})
        contenders.push_back({"engine " + engine(mib) + " fusefat" + suffix(o), FatContender::kEngine, mib, false, o});
      contenders.push_back({"cp + sync fusefat" + suffix(o), FatContender::kCopy, 0, false, o});
    }
  } else {
    imageBytes = kBigImage;
    for (const auto& o : options)
      contenders.push_back({"dd bs=4M fsync fusefat" + suffix(o), FatContender::kDd, 0, false, o});
    contenders.push_back({"engine " + engine(partMib) + " local", FatContender::kEngine, partMib, true, ""});
    for (const auto& o : options)
      contenders.push_back(
          {"engine " + engine(partMib) + " fusefat" + suffix(o), FatContender::kEngine, partMib, false, o});
    rounds = 1;
  }
  std::printf(
      "%lld MiB into a fresh %lld MiB FAT32 image (mkfs.vfat -F 32) mounted by fusefat for every run; %d round(s)"
      " over %zu contenders, round robin; engine time limit %.0f s\n",
      static_cast<long long>(sizeMiB), static_cast<long long>(imageBytes / MiB), rounds, contenders.size(), limit);
  for (const auto& c : contenders) g_nameWidth = std::max(g_nameWidth, static_cast<int>(c.name.size()));
  std::map<std::string, std::vector<FatSample>> samples;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      // The big mode keeps its order: the short dd first, the long engine run last.
      const FatContender& c = contenders[mode == "fusefat" ? (k + static_cast<size_t>(r)) % contenders.size() : k];
      const FatSample s = RunContender(c, url, source, size, crc, imageBytes, limit);
      samples[c.name].push_back(s);
      PrintSample(r + 1, c, s);
    }
  }
  PrintFatTable(contenders, samples, size);

  int missed = 0;
  const auto med = [&](const std::string& n) {
    std::vector<double> v;
    for (const auto& s : samples[n]) v.push_back(s.wall);
    return Of(v).median;
  };
  const auto allOk = [&](const std::string& n) {
    const auto& v = samples[n];
    return std::all_of(v.begin(), v.end(), [](const FatSample& s) { return s.ok; });
  };
  struct Ratio {
    std::string what;
    double value;
    bool finished;  // false: the engine ended at its limit, the ratio is a lower bound
  };
  std::vector<Ratio> ratios;
  for (const auto& o : options) {
    const std::string copy = (mode == "fusefat" ? "cp + sync fusefat" : "dd bs=4M fsync fusefat") + suffix(o);
    const double reference = med(copy);
    const std::vector<int> sizes = mode == "fusefat" ? std::vector<int>{1, 20} : std::vector<int>{partMib};
    for (int mib : sizes) {
      const std::string e = "engine " + engine(mib) + " fusefat" + suffix(o);
      const std::string local = "engine " + engine(mib) + " local";
      const bool finished = allOk(e);
      ratios.push_back({"(" + e + " - " + local + ") / " + copy, (med(e) - med(local)) / reference, finished});
      if (mode != "fusefat") ratios.push_back({e + " / " + copy, med(e) / reference, finished});
    }
  }
  size_t width = 0;
  for (const auto& r : ratios) width = std::max(width, r.what.size());
  std::printf("\nratios (target):\n");
  for (const auto& r : ratios) {
    const bool ok = r.finished && r.value <= 2.0;
    missed += ok ? 0 : 1;
    std::printf("  %-*s %s%6.2f (<= 2.00)%s\n", static_cast<int>(width), r.what.c_str(), r.finished ? " " : ">",
                r.value, ok ? "" : "  MISSED");
  }
  for (const auto& c : contenders)
    if (!allOk(c.name)) {
      std::printf("%s FAILED in a run (see its lines)\n", c.name.c_str());
      ++missed;
    }
  // A key typed into a file dialog on the disk makes about three lookups there: the worst one
  // while the engine reserves or writes stays under 150 ms for the key to show within half a second.
  for (const auto& c : contenders) {
    if (c.kind != FatContender::kEngine || c.local) continue;
    std::vector<double> all;
    for (const auto& s : samples[c.name]) {
      all.insert(all.end(), s.lookupsReserving.begin(), s.lookupsReserving.end());
      all.insert(all.end(), s.lookupsTransferring.begin(), s.lookupsTransferring.end());
    }
    const double worst = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    const bool ok = !all.empty() && worst <= 0.15;
    missed += ok ? 0 : 1;
    std::printf("  worst lookup on the disk during %s: %.3f s (<= 0.150)%s\n", c.name.c_str(), worst,
                ok ? "" : "  MISSED");
  }
  std::printf("%s\n", missed ? "some targets MISSED" : "every target met");
  if (mode == "fusefat" && probe) {
    for (const auto& o : options) SyncProbe(50, o);
  }
  return 0;
}

// --- A resume on fusefat --------------------------------------------------------------------------

// A download paused far into its file, started again: how soon it asks for its first part (the
// claim's trailer is read at the file's end), and how soon its parts reach the disk (every
// descriptor of its own walks the file's chain from the start to its first write).
int ResumeMode(const std::vector<std::string>& args) {
  const int64_t sizeMiB = args.size() > 0 ? std::atoll(args[0].c_str()) : 1900;
  const int64_t atMiB = args.size() > 1 ? std::atoll(args[1].c_str()) : 1024;
  const int partMib = args.size() > 2 ? std::atoi(args[2].c_str()) : 1;
  const int resumes = args.size() > 3 ? std::max(1, std::atoi(args[3].c_str())) : 3;
  // Each resume pauses after this much, so that every one starts close to `atMiB`.
  constexpr double kResumeMiB = 64;
  if (!HaveFatTools()) return 2;
  const int64_t size = sizeMiB * MiB;
  peers::NginxHost nginx;
  std::string source, url;
  if (!ServeRandomSource(nginx, sizeMiB, 17, source, url)) return 2;
  FatImage disk(g_work + "/resume.img", g_work + "/resume");
  std::string error = disk.Make(kBigImage);
  sync();
  if (error.empty()) error = disk.Mount("rw+");
  if (!error.empty()) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  const std::string result = g_work + "/resume.result";
  const std::string out = disk.folder() + "/e.bin";
  std::printf(
      "%lld MiB in %d MiB parts into a fresh %lld MiB FAT32 image through fusefat (-o rw+), paused at %lld MiB"
      " written, then %d resumes of %.0f MiB each\n",
      static_cast<long long>(sizeMiB), partMib, static_cast<long long>(kBigImage / MiB), static_cast<long long>(atMiB),
      resumes, kResumeMiB);
  EngineRun first = RunEngineChild(url, size, partMib, out, result, "pausemib", static_cast<double>(atMiB), 1800);
  if (!first.end.Ok() || Num(first.f, "stop_at") <= 0) {
    std::printf("the first run did not pause (%s)\n", first.end.How().c_str());
    PrintTail(ReadText(result + ".out") + EngineLog(result), 12);
    return 1;
  }
  std::printf("first run: reserved in %.1f s, paused with %.0f MiB written, in %.2f s\n", first.Reserve(),
              Num(first.f, "data_at_stop_mib"), first.Rel("thread_end"));
  std::vector<double> asked, claimRead, written, saved, lookups;
  int missed = 0;
  for (int r = 1; r <= resumes; ++r) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    LookupProbe probe(disk.folder());
    const EngineRun run = RunEngineChild(url, size, partMib, out, result, "pausemib", kResumeMiB, 600, false);
    probe.Stop();
    const double began = Num(run.f, "began"), opened = Num(run.f, "opened");
    if (!run.end.Ok() || opened <= 0) {
      std::printf("resume %d FAILED (%s)\n", r, run.end.How().c_str());
      PrintTail(ReadText(result + ".out") + EngineLog(result), 12);
      ++missed;
      continue;
    }
    const auto after = [&](const std::string& key) {
      const double at = Num(run.f, key);
      return at > 0 ? at - began : -1;
    };
    const std::vector<double> during = probe.Between(began, Num(run.f, "stop_at"));
    const double worst = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    asked.push_back(opened - began);
    claimRead.push_back(Num(run.f, "claim_read_s"));
    written.push_back(after("first_write"));
    saved.push_back(after("first_save"));
    lookups.push_back(worst);
    const bool ok = opened - began <= 2.0;
    missed += ok ? 0 : 1;
    std::printf(
        "resume %d: first part asked %.2f s after the start%s (the token read %.2f s), first part bytes written %.2f "
        "s, first map saved %.2f s; %.0f MiB written through %d descriptors (walked %.0f MiB as fusefat walks); "
        "lookups %s; paused in %.2f s\n",
        r, opened - began, ok ? "" : " (MISSED: <= 2 s)", claimRead.back(), after("first_write"), after("first_save"),
        Num(run.f, "data_mib"), static_cast<int>(Num(run.f, "descriptors")), Num(run.f, "walked_mib"),
        Lookups(during).c_str(), run.Rel("thread_end"));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(result + ".home");
  std::string unmounted;
  disk.Unmount(unmounted);
  const std::string fsck = (unmounted.empty() ? "" : unmounted + "; ") + Fsck(disk.image());
  std::printf(
      "\nresume at %lld MiB of %lld MiB, %d MiB parts; median (min-max) of %d resumes, seconds from the start\n",
      static_cast<long long>(atMiB), static_cast<long long>(sizeMiB), partMib, resumes);
  std::printf(
      "  first part asked   %s (target <= 2)\n  of it, the token  %s\n  first part written %s\n"
      "  first map saved    %s\n  worst lookup       %s\n",
      Spread(asked).c_str(), Spread(claimRead).c_str(), Spread(written).c_str(), Spread(saved).c_str(),
      Spread(lookups, 3).c_str());
  std::printf("  fsck after the unmount: %s\n", fsck.c_str());
  if (fsck.rfind("clean", 0) != 0) ++missed;
  std::printf("%s\n", missed ? "some targets MISSED" : "every target met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::string(argv[1]) == "engine") return RunEngine(argv + 2);
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode != "slow" && mode != "fusefat" && mode != "fusefat-big" && mode != "fusefat-sync" &&
      mode != "fusefat-resume") {
    std::fprintf(stderr,
                 "usage: disk_bench slow <work dir> <device> <maj:min> [runs] [MiB]\n"
                 "       disk_bench fusefat <work dir> [rounds] [MiB] [--big-writes] [--no-sync-probe]\n"
                 "       disk_bench fusefat-big <work dir> [MiB] [part MiB] [limit s] [--big-writes]\n"
                 "       disk_bench fusefat-resume <work dir> [MiB] [at MiB] [part MiB] [resumes]\n"
                 "       disk_bench fusefat-sync <work dir> [MiB] [--big-writes]\n"
                 "(run by bench/run_disk_bench.sh, as root)\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "disk_bench mounts and throttles disks: run it as root\n");
    return 2;
  }
  if (peers::NginxHost::Binary().empty()) {
    std::fprintf(stderr, "needs nginx\n");
    return 2;
  }
  g_work = std::filesystem::absolute(argv[2]).string();
  g_pids = g_work + "/pids";
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  // A reader of mcopy's pipe may stop early.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (mode == "slow") {
    if (rest.size() < 2) return 2;
    const int runs = rest.size() > 2 ? std::max(1, std::atoi(rest[2].c_str())) : 3;
    const int64_t sizeMiB = rest.size() > 3 ? std::atoll(rest[3].c_str()) : 768;
    // One file system only: "ext4" or "exFAT".
    const std::string only = rest.size() > 4 ? rest[4] : "";
    return SlowMode(rest[0], rest[1], runs, sizeMiB, only);
  }
  if (mode == "fusefat-resume") return ResumeMode(rest);
  return FatMode(mode, rest);
}
