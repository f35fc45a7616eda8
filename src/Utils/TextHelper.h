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

// The text after the first `begin` (an empty marker matches at 0) up to the first `end` after it
// (the whole rest when `end` is empty or missing). "" when the text is empty or `begin` is missing.
std::string TextBetween(const std::string& text, const std::string& begin, const std::string& end);

// Segments between delimiters: "a,,b" -> a,"",b; "a,b," -> a,b; "," -> one ""; "" -> none.
std::vector<std::wstring> SplitText(const std::wstring& text, wchar_t delimiter);

// Display texts: FormatSize(1536) = "1.50KB" (threshold 1000, divisor 1024, five characters
// kept, up to TB; <= 0 gives "0B"); FormatSpeed(1536) = "1.50kb/s" (negative gives "0B/s").
std::wstring FormatSize(int64_t bytes);
std::wstring FormatSpeed(int64_t bytesPerSecond);
// Local time as "%Y-%m-%d %H:%M", or only "%Y-%m-%d" with dateOnly.
std::string FormatTime(uint32_t secondsSince1970, bool dateOnly);
// "hh:mm:ss"; negative gives "00:00:00", 360000 s and more "99:99:99".
std::wstring FormatLeftTime(int64_t seconds);

// time(NULL) * 1000 + tick % 1000 and time(NULL) * 1000000 + tick % 1000000 (tick = milliseconds
// since boot): rough stamps, ordered only to the second.
uint64_t TimeStampMs();
uint64_t TimeStampUs();

// Longest suffix a saved file name receives ("_c14" + ".aext" + ".tovi"); file names are cut so
// that even then they fit in 255 bytes.
inline constexpr size_t kSavedNameSuffixBytes = 14;
// Longest name the download engine makes beside a file whatever the file's name: the hidden
// scratch name a new temporary file is made at ("." + a 33-letter token + ".tovi").
inline constexpr size_t kScratchNameBytes = 39;

// The save path of a peer-named file below the user's download folder, or "" when none is usable.
//
// `downDir` is the chosen folder: absolute, kept as it is (doubled '/' and "." folded, a ".."
// component makes it unusable), always ends the result's folder part with '/'. `relPath` comes
// from a peer: '/' and '\' both separate; ':' '*' '?' '"' '<' '>' '|' and control characters are
// removed; empty, "." and ".." components are dropped; folder names lose trailing dots; every
// component is cut to its last bytes (UTF-8, on a character boundary) so that it fits in 255
// bytes, the file name with kSavedNameSuffixBytes to spare; deepest folders are dropped while the
// whole path with that suffix, or the folder with a name of kScratchNameBytes, would reach 4096
// bytes. The result always starts with the folder;
// a `relPath` that cleans to nothing gives the folder itself.
std::wstring SanitizeSavePath(const std::wstring& downDir, const std::wstring& relPath);

// Splits at the last '/': folder keeps the '/', name is the rest (may be empty). A path without
// '/' gives false and leaves both outputs unchanged.
bool SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name);

// Percent-encodes every byte outside the unreserved set (letters, digits, "-._~") as %XX.
std::string PercentEncode(const std::string& bytes);
