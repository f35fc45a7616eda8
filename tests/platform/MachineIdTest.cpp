/*
 * Checks the disk, monitor and CPU identifiers. The disk and monitor functions take a root folder,
 * so each of their tests lays out a small imitation of /sys and /dev in a temporary folder and
 * compares the exact text that comes back. The CPU function reads the real machine, so just the
 * form of its answer is checked.
 */
#include "platform/MachineId.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// A fake root with /sys/block, /sys/class/drm and /dev/disk/by-id of the test's own.
struct FakeRoot {
  testsupport::TempProgramDir tmp;
  // Declared after tmp because its initial value is made from tmp's folder.
  std::string root = tmp.dir() + "root";

  void Disk(const std::string& name, const std::string& removable, const std::string& model = "",
            const std::string& serial = "", bool hasDevice = true) {
    std::string dir = root + "/sys/block/" + name;
    fs::create_directories(dir);
    WriteFile(dir + "/removable", removable + "\n");
    // Stops before the device folder is made, which is how the loop disk in the first test differs
    // from a real one.
    if (!hasDevice) return;
    fs::create_directories(dir + "/device");
    if (!model.empty()) WriteFile(dir + "/device/model", model);
    if (!serial.empty()) WriteFile(dir + "/device/serial", serial);
  }
  void Connector(const std::string& name, const std::string& status, const std::string& edid) {
    std::string dir = root + "/sys/class/drm/" + name;
    fs::create_directories(dir);
    WriteFile(dir + "/status", status + "\n");
    WriteFile(dir + "/edid", edid);
  }
};

// A 128-byte EDID block with the fixed header, the maker's code in bytes 8 and 9 and the product
// number in bytes 10 and 11. The rest, the checksum included, stays zero.
std::string Edid(unsigned char m0, unsigned char m1, unsigned char p0, unsigned char p1) {
  std::string e(128, '\0');
  const unsigned char header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  for (int i = 0; i < 8; ++i) e[i] = static_cast<char>(header[i]);
  e[8] = static_cast<char>(m0);
  e[9] = static_cast<char>(m1);
  e[10] = static_cast<char>(p0);
  e[11] = static_cast<char>(p1);
  return e;
}

// The loop device has no device folder and sda is removable, so sdb is the first that counts. The
// blanks and line ends around its model and serial must be trimmed before the two are joined with
// '_'.
TEST(MachineId, FirstFixedDiskWithModelAndSerial) {
  FakeRoot f;
  f.Disk("loop0", "0", "", "", false);
  f.Disk("sda", "1", "USB Stick", "U1");
  f.Disk("sdb", "0", "Samsung SSD 860 \n", "  S3Z123\n");
  f.Disk("sdc", "0", "Other", "O1");
  EXPECT_EQ(platform::GetDiskId(f.root), "Samsung SSD 860_S3Z123");
}

TEST(MachineId, VirtioDiskReadsAsVirtIO) {
  FakeRoot f;
  f.Disk("vda", "0");
  fs::create_directories(f.root + "/sys/bus/virtio/drivers/virtio_blk");
  fs::create_symlink(f.root + "/sys/bus/virtio/drivers/virtio_blk", f.root + "/sys/block/vda/device/driver");
  // This serial lies beside the device folder, not in it as the ones Disk() writes.
  WriteFile(f.root + "/sys/block/vda/serial", "overlayblk0\n");
  EXPECT_EQ(platform::GetDiskId(f.root), "VirtIO_overlayblk0");
}

TEST(MachineId, SerialFromDiskById) {
  FakeRoot f;
  f.Disk("sda", "0", "WDC WD10", "");
  fs::create_directories(f.root + "/dev/disk/by-id");
  // The links point at /dev/sda and /dev/sda1 under the fake root, which do not exist, so the
  // answer has to come from the links themselves.
  fs::create_symlink("../../sda", f.root + "/dev/disk/by-id/wwn-0x5000");
  // Belongs to a partition; the expected name is that of the whole disk, and of the ata link
  // rather than the wwn one.
  fs::create_symlink("../../sda1", f.root + "/dev/disk/by-id/ata-WDC_WD10_X9-part1");
  fs::create_symlink("../../sda", f.root + "/dev/disk/by-id/ata-WDC_WD10_X9");
  EXPECT_EQ(platform::GetDiskId(f.root), "WDC WD10_ata-WDC_WD10_X9");
}

TEST(MachineId, NothingReadableIsError) {
  FakeRoot f;
  EXPECT_EQ(platform::GetDiskId(f.root), "error");
  EXPECT_EQ(platform::GetMonitorId(f.root), "error");
  f.Disk("sda", "0");  // a device without model, serial or by-id name
  EXPECT_EQ(platform::GetDiskId(f.root), "error");
}

// The connectors before the HDMI one each fail in one way: not connected, empty EDID, wrong
// header. Bytes 65 40 read as 0x4065, printed after the maker's letters.
TEST(MachineId, MonitorFromTheFirstConnectedEdid) {
  FakeRoot f;
  // "DEL" = 00100 00101 01100 -> 0x10AC; product 0x4065 little-endian.
  f.Connector("card0-DP-1", "disconnected", Edid(0x4C, 0x2D, 0x01, 0x02));
  f.Connector("card0-DP-2", "connected", "");                     // no EDID read
  f.Connector("card0-DP-3", "connected", std::string(128, 'x'));  // not an EDID
  f.Connector("card0-HDMI-A-1", "connected", Edid(0x10, 0xAC, 0x65, 0x40));
  EXPECT_EQ(platform::GetMonitorId(f.root), "DEL4065");
}

TEST(MachineId, CpuIdIsSixteenHexDigits) {
  EXPECT_TRUE(std::regex_match(platform::GetCpuIdText(), std::regex("[0-9A-F]{16}"))) << platform::GetCpuIdText();
}

}  // namespace
