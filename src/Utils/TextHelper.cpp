/*
 * Text moves between wide strings and UTF-8 or a peer's charset, numbers and times become display
 * text, and a path named by a peer is turned into one below the download folder. UTF-8 is encoded
 * and decoded here; other code pages go to the platform layer under a charset name built from the
 * code page number. The size, speed and left-time formatters build narrow text and widen it with
 * the same decoder. The path code measures in UTF-8 bytes, so its length count has to agree with
 * the encoder, including the replacement of invalid characters.
 */
#include "Utils/TextHelper.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "Utils/Settings.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"

namespace {

bool IsValidCodePoint(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, uint32_t c) {
  // Utf8Length counts three bytes for such a value, the size of U+FFFD; changing the replacement
  // here means changing it there.
  if (!IsValidCodePoint(c)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Expects any code page but CP_UTF8, which both callers handle first. 1251, for example, becomes
// "CP1251".
std::string PeerCharset(uint32_t codePage) {
  if (codePage == CP_ACP) return GetSettings().PeerCodePage;
  if (codePage == 936) return "GBK";
  if (codePage == 54936) return "GB18030";
  return "CP" + std::to_string(codePage);
}

}  // namespace

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Each wchar_t is taken as a whole code point. Surrogate halves are not joined: a pair comes out
  // as two U+FFFD.
  for (wchar_t wc : text) AppendUtf8(out, static_cast<uint32_t>(wc));
  return out;
}

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The sequence length follows from the lead byte. C0 and C1 could only begin overlong forms,
    // F5 and above would pass 0x10FFFF, and 80 to BF are continuation bytes; all of these give 0.
    int len = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    uint32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    int got = 1;
    // Stops at the first byte that is no continuation, so that byte is read afresh. E4 BD 41 gives
    // got = 2, one U+FFFD, and then "A".
    for (; len && got < len && i + got < n && (s[i + got] & 0xC0) == 0x80; ++got) c = (c << 6) | (s[i + got] & 0x3F);
    bool ok = len && got == len;
    // Reject overlong forms and surrogates.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    out.push_back(ok ? static_cast<wchar_t>(c) : L'\xFFFD');
    // got is at least 1, so the loop moves on even after a bad lead byte. A complete but rejected
    // sequence such as E0 80 80 is skipped whole and leaves one U+FFFD.
    i += ok ? len : got;
  }
  return out;
}

std::string WideToMultiByte(const std::wstring& text, uint32_t codePage) {
  if (text.empty()) return {};
  if (codePage == CP_UTF8) return WideToUtf8(text);
  return platform::WideToCharset(text, PeerCharset(codePage));
}

std::wstring MultiByteToWide(const std::string& text, uint32_t codePage) {
  if (text.empty()) return {};
  if (codePage == CP_UTF8) return Utf8ToWide(text);
  return platform::CharsetToWide(text, PeerCharset(codePage));
}

std::string TextBetween(const std::string& text, const std::string& begin, const std::string& end) {
  if (text.empty()) return {};
  size_t at = text.find(begin);
  if (at == std::string::npos) return {};
  std::string rest = text.substr(at + begin.size());
  if (end.empty()) return rest;
  // The search runs in the rest only, so an end marker standing before the begin marker, or
  // overlapping it, does not count.
  size_t stop = rest.find(end);
  return stop == std::string::npos ? rest : rest.substr(0, stop);
}

std::vector<std::wstring> SplitText(const std::wstring& text, wchar_t delimiter) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != delimiter) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

namespace {

std::wstring FormatUnits(int64_t bytes, const char* const units[5]) {
  double x = static_cast<double>(bytes);
  int i = 0;
  // Switching at 1000 instead of 1024 avoids four-digit values such as "1023B": 1000 bytes become
  // 0.9765625, shown as "0.98KB".
  while (x >= 1000 && i < 4) {
    x = x * (1.0 / 1024);
    ++i;
  }
  char buf[64];
  // to_chars writes a '.' whatever the locale, which printf would not promise.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  std::string text(buf, ec == std::errc() ? end : buf);
  // Cuts without rounding again: 123456 bytes are 120.5625 KB, written "120.56" and shown as
  // "120.5KB". The min keeps resize from padding shorter texts such as "1.50" with NULs.
  text.resize(std::min<size_t>(text.size(), 5));
  return Utf8ToWide(text + units[i]);
}

}  // namespace

std::wstring FormatSize(int64_t bytes) {
  static const char* const kUnits[5] = {"B", "KB", "MB", "GB", "TB"};
  if (bytes <= 0) return L"0B";
  return FormatUnits(bytes, kUnits);
}

std::wstring FormatSpeed(int64_t bytesPerSecond) {
  static const char* const kUnits[5] = {"B", "kb", "mb", "gb", "tb"};
  // Zero passes on to FormatUnits and shows as "0.00B/s", unlike a size of zero.
  if (bytesPerSecond < 0) return L"0B/s";
  return FormatUnits(bytesPerSecond, kUnits) + L"/s";
}

std::string FormatTime(uint32_t secondsSince1970, bool dateOnly) {
  time_t t = static_cast<time_t>(static_cast<uint64_t>(secondsSince1970));
  tm local{};
  // localtime_r fills the caller's own struct, so concurrent calls do not overwrite each other as
  // they could with localtime.
  if (!localtime_r(&t, &local)) return {};
  char buf[100];
  size_t n = strftime(buf, sizeof buf, dateOnly ? "%Y-%m-%d" : "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

std::wstring FormatLeftTime(int64_t seconds) {
  if (seconds < 0) return L"00:00:00";
  // Keeps the hours at two digits; 359999 seconds is the last value shown as a time, "99:59:59".
  if (seconds / 3600 > 99) return L"99:99:99";
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds % 3600 / 60),
           static_cast<int>(seconds % 60));
  return Utf8ToWide(buf);
}

// The tick's remainder wraps at its own moment, not when the second changes, so two calls within
// one second can yield 998 and then 3.
uint64_t TimeStampMs() { return static_cast<uint64_t>(time(nullptr)) * 1000u + platform::TickCount() % 1000u; }

uint64_t TimeStampUs() { return static_cast<uint64_t>(time(nullptr)) * 1000000u + platform::TickCount() % 1000000u; }

namespace {

constexpr size_t kMaxComponentBytes = 255;
constexpr size_t kMaxPathBytes = 4095;  // PATH_MAX less its terminator

size_t Utf8Length(wchar_t c) {
  auto u = static_cast<uint32_t>(c);
  if (!IsValidCodePoint(u)) return 3;  // written as U+FFFD
  return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

size_t Utf8Length(const std::wstring& s) {
  size_t n = 0;
  for (wchar_t c : s) n += Utf8Length(c);
  return n;
}

// Keeps the last characters of `s` that fit in `limit` UTF-8 bytes.
std::wstring KeepTail(const std::wstring& s, size_t limit) {
  size_t bytes = 0;
  // Whole characters are taken from the end, so a file extension survives the cut. With a limit of
  // 5, two three-byte characters shrink to the last one.
  size_t start = s.size();
  while (start > 0 && bytes + Utf8Length(s[start - 1]) <= limit) bytes += Utf8Length(s[--start]);
  return s.substr(start);
}

bool IsRemovedFromSavePath(wchar_t c) {
  // Separators are absent from the list because SplitComponents has already consumed them. The c
  // >= 0 test keeps negative values of a signed wchar_t from counting as control characters.
  return (c >= 0 && c < 0x20) || c == 0x7F || std::wstring_view(L":*?\"<>|").find(c) != std::wstring_view::npos;
}

std::vector<std::wstring> SplitComponents(const std::wstring& path, bool backslashToo) {
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (wchar_t c : path) {
    if (c == L'/' || (backslashToo && c == L'\\')) {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Pushed even when empty, so the last element is what follows the final separator: "a/b/" gives
  // "a", "b", "", and SanitizeSavePath then sees no file name.
  parts.push_back(std::move(cur));
  return parts;
}

}  // namespace

std::wstring SanitizeSavePath(const std::wstring& downDir, const std::wstring& relPath) {
  // The user's own folder: absolute, normalised, never climbing.
  if (downDir.empty() || downDir[0] != L'/') return {};
  std::wstring folder = L"/";
  for (std::wstring& part : SplitComponents(downDir, false)) {
    if (part.empty() || part == L".") continue;
    if (part == L"..") return {};
    folder += part + L"/";
  }

  // The peer's part: every component cleaned; the last one is the file name.
  std::vector<std::wstring> parts = SplitComponents(relPath, true);
  std::vector<std::wstring> dirs;
  std::wstring name;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::wstring part;
    for (wchar_t c : parts[i])
      if (!IsRemovedFromSavePath(c)) part.push_back(c);
    bool isName = i + 1 == parts.size();
    // Must follow the character removal: ".:." turns into ".." only once the colon is gone.
    if (part == L"." || part == L"..") part.clear();
    if (!isName)
      while (!part.empty() && part.back() == L'.') part.pop_back();
    if (part.empty()) continue;
    if (isName) {
      // 255 - 14 leaves 241 bytes for the name itself.
      size_t room = kMaxComponentBytes - kSavedNameSuffixBytes;
      name = Utf8Length(part) > room ? KeepTail(part, room) : part;
    } else {
      dirs.push_back(Utf8Length(part) > kMaxComponentBytes ? KeepTail(part, kMaxComponentBytes) : part);
    }
  }

  // Every name made beside the file must fit too, the scratch name among them.
  size_t bytes = Utf8Length(folder) + std::max(Utf8Length(name) + kSavedNameSuffixBytes, kScratchNameBytes);
  if (bytes > kMaxPathBytes) return {};
  size_t keep = 0;
  // Stops at the first folder that does not fit. Skipping it and keeping a later, shorter one
  // would hang that one under the wrong parent.
  for (; keep < dirs.size(); ++keep) {
    size_t more = Utf8Length(dirs[keep]) + 1;
    if (bytes + more > kMaxPathBytes) break;
    bytes += more;
  }
  std::wstring out = folder;
  for (size_t i = 0; i < keep; ++i) out += dirs[i] + L"/";
  out += name;
  return out.compare(0, folder.size(), folder) == 0 ? out : std::wstring();
}

bool SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name) {
  size_t slash = path.rfind(L'/');
  if (path.empty() || slash == std::wstring::npos) return false;
  // Written while path is still needed for the name, so path must not be the same string object as
  // folder.
  folder = path.substr(0, slash + 1);
  name = path.substr(slash + 1);
  return true;
}

std::string PercentEncode(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up. '/' is encoded as well,
  // so a path that must keep its slashes has to be encoded piece by piece.
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
