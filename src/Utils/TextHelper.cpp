#include "Utils/TextHelper.h"

#include "Utils/Settings.h"
#include "platform/CodePage.h"

namespace {

bool IsValidCodePoint(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, uint32_t c) {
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
    int len = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    uint32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    int got = 1;
    for (; len && got < len && i + got < n && (s[i + got] & 0xC0) == 0x80; ++got) c = (c << 6) | (s[i + got] & 0x3F);
    bool ok = len && got == len;
    // Reject overlong forms and surrogates.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    out.push_back(ok ? static_cast<wchar_t>(c) : L'\xFFFD');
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
