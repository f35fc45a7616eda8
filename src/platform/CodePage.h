// Conversions between UTF-8 and a named legacy encoding (the peers' code page) through iconv.
#pragma once
#include <string>

namespace platform {

// Converts UTF-32 text to `charset` (an iconv name such as "GBK"). Characters the charset
// cannot hold become '?', as the Windows conversion does. Returns "" when the charset is unknown.
std::string WideToCharset(const std::wstring& text, const std::string& charset);

// Converts `charset` bytes to UTF-32; undecodable bytes become U+FFFD. "" on an unknown charset.
std::wstring CharsetToWide(const std::string& bytes, const std::string& charset);

}  // namespace platform
