// Every stand-in peer on 127.0.0.1 with a small demo world: a link server with a search and two
// shares (one open, one with an extraction code and a captcha), the netdisk pages, a file host
// (its largest file throttled so a download can be stopped or cut off halfway), and a Tovi
// service with one account. SettingsIni() points a program folder at all of it.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers/LinkServerStandIn.h"
#include "peers/NetdiskStandIn.h"
#include "peers/PeerServer.h"
#include "peers/ToviPeer.h"

namespace peers {

struct WorldFile {
  std::string id;    // share_fsid
  std::string path;  // inside the share, "/" first
  std::shared_ptr<const std::string> bytes;
  bool pick = true;  // the demo checks it for download
};

struct ToviLogin {
  int32_t identity = 0;
  std::string account, password, token;
};

class StandInWorld {
 public:
  // `workDir`: a folder the world may write to (help pages, nothing else yet).
  // `appVersion`: what the version check answers, so no update page opens.
  StandInWorld(std::string workDir, std::string appVersion);
  ~StandInWorld();

  std::string SettingsIni() const;

  // The coded share: its address, extraction code and captcha answer.
  std::string ShareLink() const;
  std::string ShareCode() const { return "v8k2"; }
  std::string CaptchaAnswer() const { return "m3p9"; }
  // A keyword whose one result is the open share.
  std::string SearchKeyword() const { return "纪录片"; }
  std::string OpenShareLink() const;
  // The coded share's files (folders follow from the paths), the big one first.
  const std::vector<WorldFile>& Files() const { return files_; }
  const WorldFile& BigFile() const { return files_.front(); }
  const ToviLogin& Tovi() const { return login_; }

  // Bytes per second the big file goes out at, all connections together (0: unthrottled).
  void SetThrottle(int64_t bytesPerSecond) { throttle_ = bytesPerSecond; }
  // Body bytes the file host has sent of the big file so far.
  int64_t BigFileBytesSent() const { return bigBytes_; }

  LinkServerStandIn& link() { return link_; }
  NetdiskStandIn& netdisk() { return netdisk_; }
  ToviPeer& tovi() { return tovi_; }
  PeerServer& fileServer() { return fileServer_; }

  // Every secret the program is handed (tokens, passwords, cookies): none may reach a log.
  std::vector<std::string> Secrets() const;

 private:
  Response DownList(const Request& req) const;
  Response ServeFile(const WorldFile& file, const Request& req);

  std::string workDir_;
  LinkServerStandIn link_;
  NetdiskStandIn netdisk_;
  PeerServer fileServer_;
  PeerServer toviServer_;
  ToviPeer tovi_{toviServer_};
  std::vector<WorldFile> files_;
  WorldFile introFile_;
  ToviLogin login_;
  std::atomic<int64_t> throttle_{8 << 20};
  std::mutex paceLock_;
  std::chrono::steady_clock::time_point paceNext_;
  std::atomic<int64_t> bigBytes_{0};
};

}  // namespace peers
