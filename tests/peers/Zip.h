// Zip archives and the link server's reply envelope, built byte by byte so tests can also make
// the broken ones (lying sizes, bad CRCs, entries in folders).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peers {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;                  // else stored
  std::optional<uint32_t> claimedSize;  // uncompressed size written instead of the real one
  std::optional<uint32_t> crc;          // CRC-32 written instead of the real one
};

std::string BuildZip(const std::vector<ZipEntry>& entries);
// The first nine bytes XOR-ed with `key` (the EnvelopeKey setting).
std::string Scramble(std::string zip, uint8_t key);
// The envelope of one "json" entry holding `json`.
std::string Envelope(const std::string& json, uint8_t key);

}  // namespace peers
