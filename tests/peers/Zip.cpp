/*
 * Builds a zip archive in memory as one string. Each entry's local header, name and bytes go
 * straight to the output, while its central directory record gathers in a second string that is
 * appended after the last entry and closed by the end record. Offsets are the output's length at
 * that moment, so nothing may be written in front of the archive. The envelope is such an archive
 * with its first bytes XOR-ed.
 */
#include "peers/Zip.h"

#include <stdexcept>

#include <zlib.h>

namespace peers {
namespace {

// Low byte first, as zip stores its numbers: Put32 of 0x04034b50 gives the bytes 50 4B 03 04.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream; zip's method 8 has no zlib header or checksum
  // around it.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives room for the worst case, so the one Z_FINISH call below can reach the end
  // of the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string packed = e.deflate ? RawDeflate(e.data) : e.data;
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const uint32_t size = e.claimedSize.value_or(static_cast<uint32_t>(e.data.size()));
    // Taken before the local header is written, because the central record must point at that
    // header.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      Put16(s, 20);                 // version needed
      Put16(s, 0);                  // flags
      Put16(s, e.deflate ? 8 : 0);  // method
      Put16(s, 0);                  // time
      Put16(s, 0x21);               // date (1980-01-01)
      Put32(s, crc);
      Put32(s, static_cast<uint32_t>(packed.size()));
      Put32(s, size);
      Put16(s, static_cast<uint32_t>(e.name.size()));
      Put16(s, 0);  // extra length
    };
    Put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += packed;

    Put32(central, 0x02014b50);
    Put16(central, 20);  // version made by
    common(central);
    Put16(central, 0);  // comment length
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    central += e.name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

// XOR undoes itself, so a second call with the same key restores the archive.
std::string Scramble(std::string zip, uint8_t key) {
  for (size_t i = 0; i < zip.size() && i < 9; ++i) zip[i] = static_cast<char>(zip[i] ^ key);
  return zip;
}

std::string Envelope(const std::string& json, uint8_t key) { return Scramble(BuildZip({{"json", json}}), key); }

}  // namespace peers
