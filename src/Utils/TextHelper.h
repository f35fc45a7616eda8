// Text conversions and formatting helpers. All are pure and callable from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Code pages as the design names them. 0 is the "system ANSI code page": towards peers that is
// the PeerCodePage setting (GBK by default). Local-only texts use CP_UTF8.
inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_UTF8 = 65001;

// Wide <-> narrow in the given code page. An empty input, or text that cannot be converted at
// all, gives "". Characters missing from a legacy code page become '?'; invalid UTF-8 and
// invalid code points become U+FFFD.
std::string WideToMultiByte(const std::wstring& text, uint32_t codePage);
std::wstring MultiByteToWide(const std::string& text, uint32_t codePage);

// Shorthands for CP_UTF8.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
