/*
 * Builds short identifying texts for the disk, the monitor and the processor. The disk and monitor
 * functions walk sysfs directories below root in sorted order and return the first entry that
 * yields enough data, skipping unsuitable ones; the processor text comes straight from the CPUID
 * instruction. Each returns the word "error" when nothing usable is found, so callers must compare
 * against that text rather than test for empty.
 */
#include "platform/MachineId.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

bool ReadSmallFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reads to the end of the stream, as the size sysfs reports need not match the content. An empty
  // file still counts as success.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// sysfs texts end with a line feed and are often padded with blanks.
std::string ReadTrimmed(const fs::path& path) {
  std::string s;
  if (!ReadSmallFile(path, s)) return {};
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && isSpace(s[lead])) ++lead;
  return s.substr(lead);
}

std::vector<fs::path> SortedEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // Directory order is unspecified; sorting makes the same device win on every run. A missing
  // directory gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// The /dev/disk/by-id name of `disk` ("ata-Model_Serial", "nvme-...", ...), preferring
// names that carry a serial over wwn-/eui- numbers.
std::string ByIdName(const std::string& root, const std::string& disk) {
  std::string fallback;
  for (const fs::path& link : SortedEntries(root + "/dev/disk/by-id")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    // Partition links drop out here: one ending in "-part1" points to sda1, which differs from
    // sda.
    if (ec || target.filename() != disk) continue;
    std::string name = link.filename().string();
    if (name.rfind("wwn-", 0) == 0 || name.rfind("eui.", 0) == 0 || name.rfind("nvme-eui", 0) == 0) {
      if (fallback.empty()) fallback = name;
      continue;
    }
    return name;
  }
  return fallback;
}

}  // namespace

std::string GetDiskId(const std::string& root) {
  for (const fs::path& block : SortedEntries(root + "/sys/block")) {
    std::error_code ec;
    // Loop, RAM and mapper devices have no hardware behind them.
    if (!fs::exists(block / "device", ec)) continue;
    // A missing or unreadable file reads as empty and so also rules the disk out.
    if (ReadTrimmed(block / "removable") != "0") continue;
    std::string disk = block.filename().string();
    std::string model = ReadTrimmed(block / "device" / "model");
    // virtio disks may have no model file, so the driver link supplies a fixed name.
    if (model.empty() && fs::read_symlink(block / "device" / "driver", ec).filename() == "virtio_blk") model = "VirtIO";
    std::string serial = ReadTrimmed(block / "device" / "serial");
    if (serial.empty()) serial = ReadTrimmed(block / "serial");
    // From best to weakest: model with serial, then the by-id name (after the model if known),
    // then the model alone. A disk with none of these passes the turn to the next.
    if (!model.empty() && !serial.empty()) return model + "_" + serial;
    std::string byId = ByIdName(root, disk);
    if (!byId.empty()) return model.empty() ? byId : model + "_" + byId;
    if (!model.empty()) return model;
  }
  return "error";
}

std::string GetMonitorId(const std::string& root) {
  for (const fs::path& connector : SortedEntries(root + "/sys/class/drm")) {
    if (ReadTrimmed(connector / "status") != "connected") continue;
    std::string edid;
    // The base EDID block is 128 bytes; this check also makes the fixed offsets below valid.
    if (!ReadSmallFile(connector / "edid", edid) || edid.size() < 128) continue;
    static const unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!std::equal(kHeader, kHeader + 8, reinterpret_cast<const unsigned char*>(edid.data()))) continue;
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(edid[i])); };
    // Three 5-bit letters, big-endian; then the product code, little-endian.
    unsigned maker = (byte(8) << 8) | byte(9);
    char text[16];
    char letters[3];
    for (int i = 0; i < 3; ++i) {
      // Bytes 0x04 0x43 make 0x0443; shifts of 10, 5 and 0 give 1, 2 and 3, hence "ABC".
      unsigned v = (maker >> (10 - 5 * i)) & 0x1F;
      letters[i] = (v >= 1 && v <= 26) ? static_cast<char>('A' + v - 1) : '?';
    }
    // Product bytes 0x34 0x12 then complete it as "ABC1234". No serial number goes in, so two
    // units of one model give the same text.
    snprintf(text, sizeof text, "%c%c%c%04X", letters[0], letters[1], letters[2], byte(10) | (byte(11) << 8));
    return text;
  }
  return "error";
}

std::string GetCpuIdText() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    char text[20];
    // EDX comes first: 0x1A with EAX 0x2B gives "0000001A0000002B". EBX stays out of the text; it
    // holds the APIC id of the executing core and could differ between calls.
    snprintf(text, sizeof text, "%08X%08X", edx, eax);
    return text;
  }
#endif
  return "error";
}

}  // namespace platform
