// How much of a file the page cache holds, read with mincore over a mapping (which faults
// nothing in). Shared by the engine's tests and the download benchmark.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Bytes of `path` in the page cache; -1 when it cannot be told (missing or empty file).
inline int64_t PageCacheBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t size = lseek(fd, 0, SEEK_END);
  void* map = size > 0 ? mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((static_cast<size_t>(size) + static_cast<size_t>(page) - 1) / static_cast<size_t>(page));
  int64_t bytes = -1;
  if (mincore(map, static_cast<size_t>(size), in.data()) == 0) {
    bytes = 0;
    for (unsigned char c : in) bytes += (c & 1) ? page : 0;
  }
  munmap(map, static_cast<size_t>(size));
  return bytes;
}

}  // namespace testsupport
