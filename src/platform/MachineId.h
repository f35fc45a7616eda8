// Stable hardware identifiers of this machine, read from sysfs and CPUID.
//
// `root` prefixes every path ("" for the real machine) so tests can lay out a fake /sys and
// /dev/disk/by-id of their own. Each returns "error" when its value cannot be read.
#pragma once
#include <string>

namespace platform {

// Model and serial of the first non-removable disk in /sys/block (name order), joined by '_'.
// A virtio_blk disk (no model) reads as "VirtIO". Without a serial in sysfs the disk's
// /dev/disk/by-id name is used instead.
std::string GetDiskId(const std::string& root = "");

// Manufacturer letters and product code (e.g. "DEL4065") from the EDID of the first connected
// monitor in /sys/class/drm.
std::string GetMonitorId(const std::string& root = "");

// CPUID leaf 1 as "%08X%08X" of EDX then EAX.
std::string GetCpuIdText();

}  // namespace platform
