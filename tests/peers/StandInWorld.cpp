#include "peers/StandInWorld.h"

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "peers/FileHost.h"
#include "peers/PeerText.h"
#include "peers/TestCerts.h"
#include "peers/Zip.h"

namespace peers {
namespace {

// Goes to link_, to DownList's replies and into SettingsIni, so that all three agree.
constexpr uint8_t kEnvelopeKey = 0x4B;
constexpr int64_t MiB = 1 << 20;

void PutBe32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts data alone, while the checksum covers type and data: IEND has length 0 and a
// CRC over its 4 type letters.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutBe32(out, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A 96x32 grey captcha picture with dark stripes: enough for the dialog to show an image.
std::string CaptchaPng() {
  const int w = 96, h = 32;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // PNG puts a filter type before each row; 0 means unfiltered. The raw data is thus 32 * 97 =
    // 3104 bytes.
    raw.push_back(0);
    // The stripes are diagonal: x + y from 0 to 5 is dark, 6 to 17 light, and 18 dark again.
    for (int x = 0; x < w; ++x) raw.push_back(static_cast<char>(((x + y) / 6) % 3 == 0 ? 60 : 220));
  }
  // size is the buffer's capacity going in and the packed length coming out, hence the resize.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string ihdr;
  PutBe32(ihdr, w);
  PutBe32(ihdr, h);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
  std::string png = "\x89PNG\r\n\x1a\n";
  PngChunk(png, "IHDR", ihdr);
  PngChunk(png, "IDAT", packed);
  PngChunk(png, "IEND", "");
  return png;
}

std::shared_ptr<const std::string> Text(const std::string& s) { return std::make_shared<const std::string>(s); }

std::string TreeJson(const std::vector<WorldFile>& files) {
  // Folders nest by path; the demo has one level of folders below the root.
  std::map<std::string, std::vector<const WorldFile*>> byFolder;
  // The key is the path up to its last slash: "/a/b.txt" goes under "/a", and "/b.txt" under "",
  // the root.
  for (const WorldFile& f : files) byFolder[f.path.substr(0, f.path.rfind('/'))].push_back(&f);
  auto fileJson = [](const WorldFile& f) {
    return "{\"share_fsid\":" + JsonQuote(f.id) + ",\"isdir\":false,\"local_mtime\":1594700000,\"path\":" +
           JsonQuote(f.path) + ",\"server_filename\":" + JsonQuote(f.path.substr(f.path.rfind('/') + 1)) +
           ",\"size\":" + std::to_string(f.bytes->size()) + "}";
  };
  std::string out = "[";
  int folderId = 900;
  for (const auto& [folder, list] : byFolder) {
    if (folder.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "{\"share_fsid\":\"" + std::to_string(++folderId) + "\",\"isdir\":true,\"local_mtime\":1594700000,\"path\":" +
           JsonQuote(folder) + ",\"server_filename\":" + JsonQuote(folder.substr(1)) + ",\"size\":0,\"zilist\":[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + fileJson(*list[i]);
    out += "]}";
  }
  if (auto root = byFolder.find(""); root != byFolder.end())
    for (const WorldFile* f : root->second) out += (out.size() > 1 ? "," : "") + fileJson(*f);
  return out + "]";
}

}  // namespace

StandInWorld::StandInWorld(std::string workDir, std::string appVersion)
    : workDir_(std::move(workDir)), link_(kEnvelopeKey) {
  // ServeFile knows the throttled file by its being first here, and the routes below keep
  // references to these elements.
  files_ = {
      {"2001", "/纪录片/海洋（上）.mp4", MakeBlob(56 * MiB, 11)},
      {"2002", "/纪录片/字幕.srt", Text("1\n00:00:01,000 --> 00:00:04,000\n蓝色的海洋覆盖了地球七成的表面。\n")},
      {"2003", "/纪录片/海洋（下）.mp4", MakeBlob(3 * MiB, 12), false},
      {"2004", "/说明.txt", Text("这是一个演示分享。\n文件仅用于测试下载。\n")},
  };
  introFile_ = {"1001", "/预告片.mp4", MakeBlob(MiB / 4, 13)};

  StandInUpdate update;
  update.newver = appVersion;
  link_.SetUpdate(update);
  link_.SetSearch(SearchKeyword(), "[{\"Link\":" + JsonQuote(OpenShareLink()) +
                                       ",\"UserName\":\"海洋频道\",\"UserID\":\"31\",\"FileName\":\"纪录片 预告片.mp4\","
                                       "\"FileSize\":" + std::to_string(introFile_.bytes->size()) + "}]");

  // Registers a share with both servers under one key. surl is the key without its first character
  // ("1ocean" gives "ocean"). Secrets repeats the "ls-" value made here, so a changed key has to
  // be changed there too.
  auto addShare = [this](const std::string& key, const std::string& linkText, const std::string& code,
                         const std::vector<WorldFile>& files, StandInNetdiskShare onNetdisk) {
    netdisk_.AddShare(key, onNetdisk);
    StandInShare s;
    s.bdlink = netdisk_.ShareLink(key);
    s.surl = key.substr(1);
    s.pwd = code;
    s.bdclnd = "ls-" + key;
    s.link = "海洋频道 分享于 2020-07-14";
    s.filelistJson = TreeJson(files);
    link_.AddShare(linkText, s);
  };
  addShare("1intro", OpenShareLink(), "", {introFile_}, {});
  addShare("1ocean", ShareLink() + " 提取码: " + ShareCode(), ShareCode(), files_,
           {.code = ShareCode(), .surl = "ocean", .captcha = true, .captchaCode = CaptchaAnswer()});

  const std::string png = CaptchaPng();
  netdisk_.server().Route("GET", "/genimage", [png](const Request&) { return Response::Text(200, png, "image/png"); });
  link_.server().Route("GET", "/api/getdownfilelist", [this](const Request& req) { return DownList(req); });
  link_.server().RoutePrefix("GET", "/help", [](const Request&) {
    return Response::Text(200,
                          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>帮助</title></head><body>"
                          "<h2>帮助教程</h2><p>在搜索页输入关键字，找到分享后点击下载。</p></body></html>",
                          "text/html; charset=utf-8");
  });
  // f refers to the element of files_ and not to a loop copy, so it outlives the loop; ServeFile
  // also compares its address.
  for (const WorldFile& f : files_)
    fileServer_.Route("GET", "/f/" + f.id, [this, &f](const Request& req) { return ServeFile(f, req); });
  fileServer_.Route("GET", "/f/" + introFile_.id, [this](const Request& req) { return ServeFile(introFile_, req); });

  login_ = {7301, "xiaolin", "tovi-pw-2718", "tok-xiaolin-5f3a9c"};
  tovi_.AddAccount(login_.identity, login_.account, login_.token, 52428800, 1, "138****0000");
  tovi_.SetPassword(login_.identity, login_.password);
  tovi_.AddFolder(login_.identity, "/文档");
  tovi_.AddFolder(login_.identity, "/照片");
  tovi_.AddFile(login_.identity, "/文档/旅行计划.txt", "第一天：到海边。\n第二天：看日出。\n");
  tovi_.AddFile(login_.identity, "/旧笔记.txt", "可以放进回收站的文件。\n");
  tovi_.AddTask(login_.identity, {.identity = "task-1", .hash = "a1b2c3", .name = "海洋纪录片合集",
                                  .textLink = "magnet:?xt=urn:btih:a1b2c3", .size = 734003200, .progress = 100,
                                  .status = 2, .createTime = 1594700000000});
}

// Stop() waits for the connection threads, so no handler still runs when the members it uses are
// destroyed.
StandInWorld::~StandInWorld() {
  // Connections still sending the throttled file end first.
  fileServer_.Stop();
  toviServer_.Stop();
  netdisk_.server().Stop();
  link_.server().Stop();
}

std::string StandInWorld::SettingsIni() const {
  const std::string host = const_cast<NetdiskStandIn&>(netdisk_).server().HostPort();
  return CaBundleSetting() + link_.SettingsLines() + netdisk_.SettingsLines() + "ShareHost2=" + host +
         "\nNetdiskDomain=" + host.substr(host.find('.') + 1) + "\nEnvelopeKey=" + std::to_string(kEnvelopeKey) +
         "\nToviApiHost=" + toviServer_.HostPort() + "\nToviAccountHost=" + toviServer_.HostPort() + "\n";
}

std::string StandInWorld::ShareLink() const { return netdisk_.ShareLink("1ocean"); }
std::string StandInWorld::OpenShareLink() const { return netdisk_.ShareLink("1intro"); }

// LastRandsk is read at the time of the call, so a list taken earlier can lack a later value.
std::vector<std::string> StandInWorld::Secrets() const {
  return {login_.password, login_.token, ShareCode(), CaptchaAnswer(), netdisk_.LastRandsk(), "ls-1ocean",
          "tovi_session="};
}

Response StandInWorld::DownList(const Request& req) const {
  const std::string id = DecodedQueryValue(req, "share_fsid");
  const WorldFile* found = id == introFile_.id ? &introFile_ : nullptr;
  for (const WorldFile& f : files_)
    if (f.id == id) found = &f;
  // An unknown id still gets state "success", with data null.
  std::string data = "null";
  if (found) {
    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(found->bytes->data()), found->bytes->size());
    data = "{\"filesize\":" + std::to_string(found->bytes->size()) + ",\"filecrc32\":" + std::to_string(crc) +
           ",\"partmax\":1,\"header\":\"\",\"locatelink\":[{\"url\":" + JsonQuote(fileServer_.Url("/f/" + id)) + "}]}";
  }
  return Response::Text(200, Envelope(R"({"state":"success","message":"","data":)" + data + "}", kEnvelopeKey),
                        "application/octet-stream");
}

Response StandInWorld::ServeFile(const WorldFile& file, const Request& req) {
  const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(file.bytes->data()), file.bytes->size());
  Response r = peers::ServeBytes(req, file.bytes, {{"x-bs-file-size", std::to_string(file.bytes->size())},
                                                   {"x-bs-meta-crc32", std::to_string(crc)}});
  // Compares addresses, so file must be the element itself and not a copy. A reply without a
  // source has nothing to pace here.
  if (&file == &files_.front() && r.source) {
    r.pieceBytes = 32 * 1024;
    // inner takes the old source before r.source is overwritten; the wrapper calls it and then
    // delays the piece.
    r.source = [this, inner = std::move(r.source)](uint64_t offset, char* buf, size_t max) -> size_t {
      const size_t n = inner(offset, buf, max);
      bigBytes_ += static_cast<int64_t>(n);
      // throttle_ is read once for each piece, so a new rate holds from the next piece on; 0 or
      // less means no delay.
      if (const int64_t rate = throttle_; rate > 0) {
        // One budget for all connections together, however many parts the client opens.
        std::chrono::steady_clock::time_point due;
        {
          std::lock_guard<std::mutex> hold(paceLock_);
          const auto now = std::chrono::steady_clock::now();
          // Idle time earns no credit: without this a pause would be followed by a burst.
          if (paceNext_ < now) paceNext_ = now;
          // At 1048576 bytes a second, a piece of 32768 bytes moves the time on by 31250
          // microseconds.
          paceNext_ += std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / rate);
          due = paceNext_;
        }
        // Sleeps outside the lock, so that other connections can book their own slots meanwhile.
        std::this_thread::sleep_until(due);
      }
      return n;
    };
  }
  return r;
}

}  // namespace peers
