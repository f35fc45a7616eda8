/*
 * Writes an nginx configuration into a temporary folder, runs nginx on it and reads the access log
 * back as Hit records. AddFile gathers location blocks that Start puts into the configuration, so
 * it has to come before Start. The log format written by Start and the parser in Hits must be
 * changed together.
 */
#include "peers/NginxHost.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "peers/ServerProcess.h"

namespace peers {

std::string NginxHost::Binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

NginxHost::NginxHost() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-nginx-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl itself, so dir_ can be set only afterwards. The
  // trailing slashes let later code append file names directly.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl + "/";
  root_ = dir_ + "www/";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_ + "tmp");
}

NginxHost::~NginxHost() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NginxHost::AddFile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& headers) {
  locations_ += "    location = /" + name + " {\n";
  // Names and values go into the configuration as given, so a value with blanks or a semicolon
  // needs its own nginx quotes.
  for (auto& [k, v] : headers) locations_ += "      add_header " + k + " " + v + ";\n";
  locations_ += "    }\n";
  return root_ + name;
}

bool NginxHost::Start(std::string& error) {
  port_ = FreeLocalPort();
  const std::string conf = dir_ + "nginx.conf";
  // With the daemon and master modes off, the started process is the one that serves, so pid_ is
  // the process to stop. The stream is a temporary: it is flushed and closed at the end of this
  // statement, before nginx reads the file.
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                      << "error_log " << dir_ << "error.log;\npid " << dir_ << "nginx.pid;\n"
                      << "events { worker_connections 512; }\n"
                      << "http {\n  log_format ranges '$uri \"$http_range\" $status';\n"
                      << "  access_log " << dir_ << "access.log ranges;\n"
                      << "  client_body_temp_path " << dir_ << "tmp/body;\n  proxy_temp_path " << dir_
                      << "tmp/proxy;\n  fastcgi_temp_path " << dir_ << "tmp/fcgi;\n  uwsgi_temp_path " << dir_
                      << "tmp/uwsgi;\n  scgi_temp_path " << dir_ << "tmp/scgi;\n"
                      << "  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
                      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root_ << ";\n"
                      << locations_ << "  }\n}\n";
  pid_ = StartServerProcess({Binary(), "-p", dir_, "-c", conf}, port_, dir_ + "error.log", error);
  return pid_ > 0;
}

void NginxHost::Stop() { StopServerProcess(pid_); }

std::string NginxHost::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::vector<NginxHost::Hit> NginxHost::Hits() const {
  std::vector<Hit> hits;
  std::ifstream log(dir_ + "access.log");
  std::string line;
  while (std::getline(log, line)) {
    Hit hit;
    const size_t q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 == q1) continue;
    hit.uri = line.substr(0, q1 - 1);
    const std::string range = line.substr(q1 + 1, q2 - q1 - 1);
    long long a = -1, b = -1;
    // For the line /a.bin "bytes=0-99" 206 the result is uri /a.bin, first 0, last 99 and status
    // 206. Both numbers are needed: "bytes=100-" or no range leaves first and last at -1.
    if (sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) == 2) {
      hit.first = a;
      hit.last = b;
    }
    hit.status = std::atoi(line.c_str() + q2 + 1);
    hits.push_back(hit);
  }
  return hits;
}

uint32_t WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uLong crc = crc32_z(0, nullptr, 0);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : block) v = gen();
    // The last block is cut: a size of 1500000 is written as 1048576 and then 451424 bytes, and
    // the CRC covers just those.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), n);
    done += n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace peers
