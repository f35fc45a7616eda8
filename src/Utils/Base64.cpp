/*
 * Turns bytes into base64 text and back. Encoding takes any alphabet and padding character and
 * works in groups of three bytes, with the one or two bytes left over handled at the end. Decoding
 * knows the URL alphabet only, through a lookup table built at compile time, and keeps whatever it
 * decoded before the first foreign character.
 */
#include "Utils/Base64.h"

#include <array>
#include <cstdint>

namespace {

// 6-bit value of each base64url character, -1 for every other byte.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so unused entries need -1 to be told apart from it.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase64UrlAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase64UrlAlphabet[i])] = int8_t(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(const void* data, size_t size, std::string_view alphabet, char pad) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left gives two characters and two pads: 'a' (97) splits into 24 and 16, which is "YQ"
  // in both alphabets.
  if (size - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.append(2, pad);
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(pad);
  }
  return out;
}

std::string Base64UrlEncode(const void* data, size_t size) { return Base64Encode(data, size, kBase64UrlAlphabet, '*'); }

std::string Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) break;  // '*', '=', a blank or a line break ends the input
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
      have = 0;
    }
  }
  // Two characters carry 12 bits, of which the low 4 are filler: "YQ" gives 24 * 64 + 16 = 1552,
  // and 1552 >> 4 = 97, 'a'. Three carry 18 bits with 2 of filler.
  if (have == 2) {
    out.push_back(char(acc >> 4));
  } else if (have == 3) {
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  }
  return out;
}
