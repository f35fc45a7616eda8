// Text codecs the stand-in peers speak, written independently of the program's own helpers so
// that a fault in those cannot cancel itself out in a test.
#pragma once
#include <string>

namespace peers {

// Base64url with '*' padding, as the link server exchanges values.
std::string B64UrlEncode(const std::string& bytes);
// Stops at the first '*' or foreign character.
std::string B64UrlDecode(const std::string& text);
// iconv between two encodings ("GBK", "UTF-8"); "" when the text does not convert.
std::string ConvertText(const std::string& text, const char* from, const char* to);
// "%XX" and '+' decoded.
std::string PercentDecode(const std::string& text);
// A JSON string literal, quotes included.
std::string JsonQuote(const std::string& utf8);

}  // namespace peers
