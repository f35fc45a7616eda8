// CRC-32 and the Tovi content hash of a large file from the page cache, each against its
// reference in the same run: zlib's crc32 over the same reads, and `openssl dgst -sha1`.
//
//   hash_bench [file] [runs]   (default: a 1 GiB file made in $TMPDIR or /tmp, 5 runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "BenchUtil.h"
#include "Utils/Hash.h"
#include "Utils/TextHelper.h"

// Times four readers of one file in turn, round after round, so that a slow spell of the machine
// falls on the rates being compared alike. An untimed read comes first, which keeps the first zlib
// run from paying for the disk. The two CRC values must agree before a second loop times both CRC
// routines on a memory buffer, and the table is printed only after that. Rates come from the
// medians of the runs.
extern char** environ;

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;

bool MakeFile(const std::string& path, int64_t size) {
  struct stat st {};
  // A file left by an earlier run is kept if its size matches; one cut short by a failed write has
  // another size and is made again.
  if (stat(path.c_str(), &st) == 0 && st.st_size == size) return true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(1 << 20);
  uint64_t x = 88172645463325252ull;
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(buf.size())) {
    for (auto& b : buf) {
      // The xorshift state starts nonzero and so never reaches zero; the fixed seed gives the same
      // bytes each time the file is made.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return close(fd), false;
  }
  return close(fd) == 0;
}

// Reads the whole file in 1 MiB pieces, handing each to `eat`.
template <typename Eat>
void ReadAll(const std::string& path, Eat eat) {
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> buf(1 << 20);
  // The last piece may be shorter than the buffer, so the count read is passed on; end of file (0)
  // and a read error (-1) both end the loop.
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) eat(buf.data(), static_cast<size_t>(n));
  close(fd);
}

// Returns wall seconds including process start and exit, or -1 when openssl can't be started or
// exits with an error.
double RunOpenssl(const std::string& path) {
  const char* argv[] = {"openssl", "dgst", "-sha1", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t kSize = 1ll << 30;
  const char* tmp = getenv("TMPDIR");
  std::string path = argc > 1 ? argv[1] : std::string(tmp ? tmp : "/tmp") + "/varnel-hash-bench.bin";
  // At least one run, even for text that atoi reads as 0, so the medians have a value to work on.
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  if (argc <= 1 && !MakeFile(path, kSize)) {
    fprintf(stderr, "cannot make %s\n", path.c_str());
    return 1;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 1;
  double mb = static_cast<double>(st.st_size) / 1e6;
  ReadAll(path, [](const unsigned char*, size_t) {});  // into the page cache

  std::vector<double> zlibT, crcT, sslT, toviT;
  uint32_t zlibCrc = 0, ourCrc = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    uLong z = 0;
    // Each piece continues from the CRC of the pieces before it, so z ends as the CRC of the whole
    // file.
    ReadAll(path, [&](const unsigned char* p, size_t n) { z = crc32_z(z, p, n); });
    zlibT.push_back(Seconds(t));
    zlibCrc = static_cast<uint32_t>(z);

    t = Clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    Crc32 crc;
    ourCrc = crc.CalcFile(fd);
    close(fd);
    crcT.push_back(Seconds(t));

    sslT.push_back(RunOpenssl(path));
    t = Clock::now();
    ToviFileHash(Utf8ToWide(path));
    toviT.push_back(Seconds(t));
  }
  // Compares the last round's values; on a mismatch no speeds are printed.
  if (zlibCrc != ourCrc) {
    fprintf(stderr, "CRC mismatch: zlib %08x, ours %08x\n", zlibCrc, ourCrc);
    return 1;
  }

  // The algorithm alone, without the reads: 256 MiB in memory.
  std::vector<unsigned char> mem(256u << 20);
  // The product is shifted before the cast keeps its low byte: i = 1 gives 2654435761 >> 13 =
  // 324027, stored as 187.
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  std::vector<double> zmem, omem;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    // Volatile makes the compiler store the result, so the timed call can't be dropped as unused.
    volatile uLong z = crc32_z(0, mem.data(), mem.size());
    zmem.push_back(Seconds(t));
    t = Clock::now();
    volatile uint32_t o = Crc32Of(mem.data(), mem.size());
    omem.push_back(Seconds(t));
    (void)z, (void)o;
  }
  double memMb = static_cast<double>(mem.size()) / 1e6;

  printf("file %s, %.0f MB, median of %d runs\n", path.c_str(), mb, runs);
  printf("%-34s %10s %10s %8s\n", "", "ours MB/s", "ref MB/s", "ratio");
  // Both arguments are rates, so a ratio above 1 means ours is faster.
  auto row = [](const char* what, double ours, double ref) {
    printf("%-34s %10.0f %10.0f %8.2f\n", what, ours, ref, ours / ref);
  };
  row("CRC-32 file (ref zlib crc32)", mb / Median(crcT), mb / Median(zlibT));
  row("CRC-32 in memory (ref zlib crc32)", memMb / Median(omem), memMb / Median(zmem));
  double ssl = Median(sslT);
  // Failed openssl runs count as -1; if all fail, the median is -1 and there is no reference to
  // divide by.
  if (ssl > 0)
    row("content hash (ref openssl sha1)", mb / Median(toviT), mb / ssl);
  else
    printf("openssl dgst failed; content hash %.0f MB/s\n", mb / Median(toviT));
  return 0;
}
