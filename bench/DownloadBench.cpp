// Download benchmark: a 1 GiB file from nginx on 127.0.0.1, fetched by this engine with 1 MiB
// parts (16 transfers) and 20 MiB parts (5 transfers), by aria2c at the same parallelism, and by
// curl in one stream to a file and to /dev/null. Runs A B A B ..., each contender in a child
// process; prints the medians of wall time, CPU seconds and peak RSS, and the ratios. The
// engine's time includes its last part-map save, which syncs the file's data.
//
//   download_bench [size MiB = 1024] [runs = 7]
//   download_bench engine <url> <size> <part MiB> <out file>   (one engine download; used by the above)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadFlow.h"
#include "peers/NginxHost.h"
#include "platform/ProgramDir.h"

namespace {

int RunEngine(const std::string& url, int64_t size, int partMib, const std::string& out) {
  const std::string home = out + ".home/";
  std::filesystem::create_directories(home + "data");
  platform::SetProgramDirForTesting(home);
  if (!CurlGlobalInit() || !DBHelper::Instance().Open(Utf8ToWide(home + "data/datav1.db"))) return 3;
  DowningItem row;
  row.share_fsid = L"bench";
  row.size = size;
  auto model = std::make_shared<DownloadOneModel>(row);
  if (model->SetLayout(size, 0, partMib) != L"success") return 4;
  model->parts->links.push_back(std::make_unique<MirrorLink>(Utf8ToWide(url)));
  model->file->SetTargetPath(Utf8ToWide(out));
  model->file->BuildTempName(0);
  if (model->file->TryOpen() != 1) return 5;
  const bool ok = DownloadFlow::DownloadParts(model);
  model->file->Close();
  g_dbPool.Stop();
  DBHelper::Instance().Close();
  std::error_code ec;
  std::filesystem::rename(WideToUtf8(model->file->temp_path), out, ec);
  std::filesystem::remove_all(home);
  return ok ? 0 : 1;
}

struct Sample {
  double wall = 0, cpu = 0, rssMiB = 0;
  bool ok = false;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "engine")
    return RunEngine(argv[2], std::strtoll(argv[3], nullptr, 10), std::atoi(argv[4]), argv[5]);

  const int64_t sizeMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const int64_t size = sizeMiB << 20;
  if (peers::NginxHost::Binary().empty() || !Have("aria2c") || !Have("curl")) {
    std::fprintf(stderr, "needs nginx, aria2c and curl (run bench/run_download_bench.sh)\n");
    return 2;
  }
  peers::NginxHost nginx;
  std::printf("writing %lld MiB ...\n", static_cast<long long>(sizeMiB));
  peers::WriteRandomFile(nginx.AddFile("big.bin"), static_cast<uint64_t>(size), 7);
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

  struct Contender {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Contender> contenders = {
      {"engine 1M x16", {self, "engine", url, sizeText, "1", outDir + "e1.bin"}},
      {"aria2c -x16 -k1M",
       {"aria2c", "-q", "-x16", "-s16", "-k1M", "--file-allocation=falloc", "--allow-overwrite=true",
        "--auto-file-renaming=false", "-d", outDir, "-o", "a16.bin", url}},
      {"engine 20M x5", {self, "engine", url, sizeText, "20", outDir + "e20.bin"}},
      {"aria2c -x5 -k20M",
       {"aria2c", "-q", "-x5", "-s5", "-k20M", "--file-allocation=falloc", "--allow-overwrite=true",
        "--auto-file-renaming=false", "-d", outDir, "-o", "a5.bin", url}},
      {"curl -o", {"curl", "-s", "-o", outDir + "c.bin", url}},
      {"curl -o /dev/null", {"curl", "-s", "-o", "/dev/null", url}},
  };
  std::map<std::string, std::vector<Sample>> samples;
  for (int r = 0; r < runs; ++r) {
    for (const auto& c : contenders) {
      Sample s = Measure(c.argv);
      samples[c.name].push_back(s);
      std::printf("run %d %-18s %6.2f s wall %6.2f s cpu %7.1f MiB rss%s\n", r + 1, c.name.c_str(), s.wall, s.cpu,
                  s.rssMiB, s.ok ? "" : "  FAILED");
      std::filesystem::remove_all(outDir);
      std::filesystem::create_directories(outDir);
    }
  }
  auto med = [&](const std::string& n, double Sample::*f) {
    std::vector<double> v;
    for (auto& s : samples[n]) v.push_back(s.*f);
    return bench::Median(v);
  };
  std::printf("\n%-18s %10s %10s %10s %12s\n", "median of runs", "wall s", "MB/s", "cpu s", "peak RSS MiB");
  for (const auto& c : contenders)
    std::printf("%-18s %10.2f %10.0f %10.2f %12.1f\n", c.name.c_str(), med(c.name, &Sample::wall),
                static_cast<double>(size) / 1e6 / med(c.name, &Sample::wall), med(c.name, &Sample::cpu),
                med(c.name, &Sample::rssMiB));
  auto ratio = [&](const char* a, const char* b, double Sample::*f) { return med(a, f) / med(b, f); };
  std::printf("\nratios (target):\n");
  std::printf("  wall engine 1M / aria2c x16   %.2f (<= 0.45)\n", ratio("engine 1M x16", "aria2c -x16 -k1M", &Sample::wall));
  std::printf("  wall engine 20M / aria2c x5   %.2f (<= 0.45)\n", ratio("engine 20M x5", "aria2c -x5 -k20M", &Sample::wall));
  std::printf("  wall engine 1M / curl -o      %.2f (<= 0.85)\n", ratio("engine 1M x16", "curl -o", &Sample::wall));
  std::printf("  wall engine 20M / curl -o     %.2f (<= 0.85)\n", ratio("engine 20M x5", "curl -o", &Sample::wall));
  std::printf("  wall engine 1M / curl null    %.2f\n", ratio("engine 1M x16", "curl -o /dev/null", &Sample::wall));
  std::printf("  cpu  engine 1M / aria2c x16   %.2f (< 1)\n", ratio("engine 1M x16", "aria2c -x16 -k1M", &Sample::cpu));
  std::printf("  cpu  engine 20M / aria2c x5   %.2f (< 1)\n", ratio("engine 20M x5", "aria2c -x5 -k20M", &Sample::cpu));
  std::printf("  rss  engine 1M  %.1f MiB (<= 64)\n", med("engine 1M x16", &Sample::rssMiB));
  std::printf("  rss  engine 20M %.1f MiB (<= 64)\n", med("engine 20M x5", &Sample::rssMiB));
  std::filesystem::remove_all(outDir);
  return 0;
}
