/*
 * Runs an installed Apache on a configuration written for the occasion. The constructor makes the
 * temporary folder and its www/ folder, so files can be placed before the server runs. Start picks
 * the port, writes httpd.conf and launches the process; Url gives a usable address only after
 * that. Stop ends the process, and the destructor calls it before it removes the folder.
 */
#include "peers/ApacheHost.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "peers/ServerProcess.h"

namespace peers {

// The first path that is executable wins; an empty result makes Unavailable report a missing
// installation.
std::string ApacheHost::Binary() {
  for (const char* p : {"/usr/sbin/apache2", "/usr/sbin/httpd"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

ApacheHost::ApacheHost() {
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-apache-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Started by root, Apache serves as its own user, which must reach the files.
  chmod(tmpl.c_str(), 0755);
  dir_ = tmpl + "/";
  root_ = dir_ + "www/";
  std::filesystem::create_directories(root_);
}

ApacheHost::~ApacheHost() {
  // The process goes first, so that it no longer uses the folder being removed. The error_code
  // overload below keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ApacheHost::Unavailable() const {
  if (Binary().empty()) return "apache2 is not installed";
  // Null when not root or when the account does not exist. Start writes its User line on the same
  // condition, so the probe below tests the account that will serve.
  const passwd* user = geteuid() == 0 ? getpwnam("www-data") : nullptr;
  if (!user) return "";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  // Giving up root cannot be undone, so a child does it and reports through its exit status; the
  // test process keeps its identity.
  const pid_t child = fork();
  if (child == 0) {
    // The group must change first: once the user id is dropped, setgid is no longer permitted.
    // access checks the real user id, which setuid changes as well when called by root.
    const bool reaches = setgid(gid) == 0 && setuid(uid) == 0 && access(root_.c_str(), R_OK | X_OK) == 0;
    // _exit skips the exit handlers and stream buffers the child inherited from the test process.
    _exit(reaches ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "cannot tell whether www-data reaches " + root_;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0
             ? ""
             : "www-data, which Apache serves as, cannot reach " + root_ + " (a folder on the way is closed to it)";
}

bool ApacheHost::Start(std::string& error) {
  port_ = FreeLocalPort();
  const std::string modules = "/usr/lib/apache2/modules/";
  const std::string conf = dir_ + "httpd.conf";
  std::ofstream out(conf);
  // The pid file, mutex and logs all go into the temporary folder, so they vanish with it.
  out << "ServerRoot " << dir_ << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << port_ << "\n"
      << "PidFile " << dir_ << "httpd.pid\nDefaultRuntimeDir " << dir_ << "\nMutex file:" << dir_ << " default\n"
      << "ErrorLog " << dir_ << "error.log\nLogLevel warn\n";
  for (const char* m : {"mpm_event", "authz_core", "mime", "negotiation"})
    out << "LoadModule " << m << "_module " << modules << "mod_" << m << ".so\n";
  if (geteuid() == 0 && getpwnam("www-data")) out << "User www-data\nGroup www-data\n";
  out << "StartServers 1\nServerLimit 1\nThreadsPerChild 32\nMaxRequestWorkers 32\n"
      << "TypesConfig /dev/null\nAddType application/octet-stream .bin\nAddEncoding gzip .gz\n"
      << "DocumentRoot " << root_ << "\n<Directory " << root_ << ">\n  Options MultiViews\n  Require all granted\n"
      << "</Directory>\n";
  // Closing flushes the text, so Apache finds the whole configuration when it starts.
  out.close();
  // With -DFOREGROUND httpd does not detach, so pid_ stays the process that Stop has to end.
  pid_ = StartServerProcess({Binary(), "-f", conf, "-DFOREGROUND"}, port_, dir_ + "error.log", error);
  return pid_ > 0;
}

// Also runs from the destructor, with pid_ still -1 if Start was never called.
void ApacheHost::Stop() { StopServerProcess(pid_); }

std::string ApacheHost::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace peers
