// A real nginx as a file host: started on an ephemeral 127.0.0.1 port with its own config and
// folders in a temporary directory, stopped (and its folder removed) with the object.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

class NginxHost {
 public:
  // Empty when Debian's nginx is not installed (tests skip then).
  static std::string Binary();

  NginxHost();
  ~NginxHost();
  NginxHost(const NginxHost&) = delete;
  NginxHost& operator=(const NginxHost&) = delete;

  // Serves `path` (a file placed with AddFile) with the extra headers; call before Start.
  // Returns the file's location on disk, for the test to fill.
  std::string AddFile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Starts nginx and waits until it accepts; false (with the error log in `error`) otherwise.
  bool Start(std::string& error);
  void Stop();

  int Port() const { return port_; }
  std::string Url(const std::string& name) const;
  const std::string& Root() const { return root_; }

  struct Hit {
    std::string uri;
    int64_t first = -1, last = -1;  // from "bytes=a-b"
    int status = 0;
  };
  // The access log so far.
  std::vector<Hit> Hits() const;

 private:
  std::string dir_, root_;
  std::string locations_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Writes `size` pseudo-random bytes (seeded) to `path` and returns their CRC-32.
uint32_t WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed);

}  // namespace peers
