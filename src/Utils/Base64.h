// Base64 with the URL- and filename-safe alphabet and '*' as padding: the encoding of values
// sent to the link server and of the Tovi content hash.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr std::string_view kBase64StdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 4 * ceil(n / 3) characters; "a" -> "YQ**".
std::string Base64UrlEncode(const void* data, size_t size);
inline std::string Base64UrlEncode(std::string_view bytes) { return Base64UrlEncode(bytes.data(), bytes.size()); }

// Stops at the first '*' or any character outside the alphabet; a lone last character gives
// nothing. Never fails: "YWJjYQ==" -> "abca".
std::string Base64UrlDecode(std::string_view text);

// The same encoder over any 64-character alphabet and padding character (the netdisk's logid
// uses kBase64StdAlphabet with '=').
std::string Base64Encode(const void* data, size_t size, std::string_view alphabet, char pad);
