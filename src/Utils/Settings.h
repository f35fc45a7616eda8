// The values the design leaves open, read from data/settings.ini beside the program.
// Every key has a built-in default; a missing file means all defaults.
#pragma once
#include <cstdint>
#include <string>

struct Settings {
  // Link server configuration documents (HTTPS).
  std::string ConfigUrl1 = "https://conf1.varnel.invalid/config";
  std::string ConfigUrl2 = "https://conf2.varnel.invalid/tovi/config";
  // The one-byte constant that scrambles the first nine bytes of the link server's reply envelope.
  uint8_t EnvelopeKey = 0x5A;
  // Database page key; files are readable only with the key that wrote them.
  std::string DbKey = "QorbelTandivKresum";
  // How long a database operation waits for a busy lock before it fails.
  int DbBusyTimeoutMs = 30000;
  // Netdisk hosts ("host" or "host:port").
  std::string ShareHost = "pan.baidu.com";
  std::string ShareHost2 = "yun.baidu.com";
  std::string NetdiskDomain = "baidu.com";
  // Tovi service.
  std::string ToviApiHost = "api.tovi.invalid";
  std::string ToviAccountHost = "account.tovi.invalid";
  std::string ToviAppId = "VarnelDesk01";
  // iconv name of the code page that peers expect for URLs, headers and form texts.
  std::string PeerCodePage = "GBK";
  // Extra CA file trusted besides the system store (empty: none).
  std::string CaBundle;
  // Bounds on what a peer can make us hold in memory.
  int64_t MaxReplyBytes = 64ll << 20;
  int64_t MaxImageBytes = 4ll << 20;
  int64_t MaxZipEntryBytes = 16ll << 20;

  // Parses "key=value" lines; '#' or ';' start a comment line; unknown keys and bad values are
  // ignored (the default stays). Never fails.
  static Settings Parse(const std::string& text);
};

// The settings in force. Loaded from <data folder>/settings.ini at first use.
const Settings& GetSettings();

// Re-reads the file (tests write their own settings.ini, then call this before starting work).
void ReloadSettings();
