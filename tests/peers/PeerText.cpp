/*
 * Converts strings between the forms that go over the wire: base64url with '*' padding, other
 * character sets, percent escapes and JSON literals. The functions keep no state between calls.
 * Bad input raises no error: base64 decoding stops at it, percent decoding copies it as it is, and
 * a failed character set conversion gives an empty string.
 */
#include "peers/PeerText.h"

#include <iconv.h>

#include <cstring>
#include <memory>

namespace peers {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c) {
  // strchr also finds the terminating NUL, which would pass for index 64.
  const char* p = c ? strchr(kAlphabet, c) : nullptr;
  return p ? static_cast<int>(p - kAlphabet) : -1;
}
}  // namespace

std::string B64UrlEncode(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    size_t left = bytes.size() - i;
    if (left > 1) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<uint8_t>(bytes[i + 2]);
    // left + 1 letters carry data and the rest is padding: "A" (0x41) gives "QQ**".
    for (size_t k = 0; k < 4; ++k) out += k <= left ? kAlphabet[(n >> (18 - 6 * k)) & 63] : '*';
  }
  return out;
}

std::string B64UrlDecode(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Bits left over at the end are dropped: "QQ" holds 12 bits, the byte 0x41 and 4 bits of fill.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string ConvertText(const std::string& text, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  // Room for four output bytes per input byte, with 16 spare, since iconv fails when the buffer
  // runs short.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) return "";
  out.resize(out.size() - outLeft);
  return out;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string JsonQuote(const std::string& utf8) {
  std::string out = "\"";
  // unsigned char keeps UTF-8 bytes from 0x80 up out of the < 0x20 branch.
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace peers
