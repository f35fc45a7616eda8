// A real Apache httpd as a file host: started on an ephemeral 127.0.0.1 port with its own config
// and folders in a temporary directory, stopped (and its folder removed) with the object. Its
// folder has MultiViews on and "AddEncoding gzip .gz", the usual set-up for precompressed files:
// a name that only NAME.gz stands for is answered with that file, in gzip. Names ending ".bin"
// are application/octet-stream, the only type it knows.
#pragma once
#include <sys/types.h>

#include <string>

namespace peers {

class ApacheHost {
 public:
  // Empty when Debian's apache2 is not installed (tests skip then).
  static std::string Binary();

  ApacheHost();
  ~ApacheHost();
  ApacheHost(const ApacheHost&) = delete;
  ApacheHost& operator=(const ApacheHost&) = delete;

  // Why Apache cannot serve here, "" when it can: started by root it serves as www-data, which
  // must reach its files and libraries (a root folder closed to others, as in some chroots, keeps
  // it from both).
  std::string Unavailable() const;
  // Where a file served as /`name` is placed.
  std::string PathOf(const std::string& name) const { return root_ + name; }
  // Starts Apache and waits until it accepts; false (with the error log in `error`) otherwise.
  bool Start(std::string& error);
  void Stop();

  std::string Url(const std::string& name) const;

 private:
  std::string dir_, root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace peers
