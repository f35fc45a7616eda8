/*
 * Loads the program's settings from key=value text and hands out shared references to the copy in
 * force. Parse starts from the built-in defaults and overwrites what the text supplies.
 * GetSettings loads on first use and ReloadSettings swaps in a fresh copy, both under one mutex,
 * while older copies stay allocated so that earlier references remain readable.
 */
#include "Utils/Settings.h"

#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Utils/FileUtil.h"
#include "Utils/TextHelper.h"

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

template <typename T>
void ParseNumber(const std::string& v, T& out) {
  int base = 10;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    b += 2;
  }
  T value{};
  auto [p, ec] = std::from_chars(b, e, value, base);
  // The whole text must be consumed and in range, or the old value stays: 0x10 gives 16, while 30s
  // changes nothing.
  if (ec == std::errc() && p == e) out = value;
}

Settings LoadFromDataDir() {
  std::ifstream in(WideToUtf8(AppDataDir()) + "settings.ini", std::ios::binary);
  if (!in) return Settings{};
  std::stringstream ss;
  ss << in.rdbuf();
  return Settings::Parse(ss.str());
}

std::mutex g_mutex;
const Settings* g_settings = nullptr;
// Every loaded copy is kept: a reference handed out earlier may still be read.
std::vector<std::unique_ptr<Settings>> g_loaded;

}  // namespace

Settings Settings::Parse(const std::string& text) {
  Settings s;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first equals sign splits, so a value may hold more of them: a=b=c gives key a and
    // value b=c.
    std::string key = Trim(line.substr(0, eq));
    std::string v = Trim(line.substr(eq + 1));
    if (key == "ConfigUrl1") s.ConfigUrl1 = v;
    else if (key == "ConfigUrl2") s.ConfigUrl2 = v;
    else if (key == "EnvelopeKey") {
      // 256 marks a failed parse. The wider type lets the range test reject 300, which a cast to
      // one byte would turn into 44.
      unsigned k = 256;
      ParseNumber(v, k);
      if (k < 256) s.EnvelopeKey = static_cast<uint8_t>(k);
    }
    else if (key == "DbKey") s.DbKey = v;
    else if (key == "DbBusyTimeoutMs") ParseNumber(v, s.DbBusyTimeoutMs);
    else if (key == "ShareHost") s.ShareHost = v;
    else if (key == "ShareHost2") s.ShareHost2 = v;
    else if (key == "NetdiskDomain") s.NetdiskDomain = v;
    else if (key == "ToviApiHost") s.ToviApiHost = v;
    else if (key == "ToviAccountHost") s.ToviAccountHost = v;
    else if (key == "ToviAppId") s.ToviAppId = v;
    else if (key == "PeerCodePage") s.PeerCodePage = v;
    else if (key == "CaBundle") s.CaBundle = v;
    else if (key == "MaxReplyBytes") ParseNumber(v, s.MaxReplyBytes);
    else if (key == "MaxImageBytes") ParseNumber(v, s.MaxImageBytes);
    else if (key == "MaxZipEntryBytes") ParseNumber(v, s.MaxZipEntryBytes);
  }
  return s;
}

const Settings& GetSettings() {
  std::lock_guard lock(g_mutex);
  // The vector owns the copies through pointers, so its growth moves the pointers and not the
  // objects callers refer to.
  if (!g_settings) g_settings = g_loaded.emplace_back(std::make_unique<Settings>(LoadFromDataDir())).get();
  return *g_settings;
}

void ReloadSettings() {
  std::lock_guard lock(g_mutex);
  // References obtained before this keep showing the old values; call GetSettings again to see the
  // new ones.
  g_settings = g_loaded.emplace_back(std::make_unique<Settings>(LoadFromDataDir())).get();
}
