// The process-wide facts several subsystems share: data folder, link server address, client
// identity, screen size and three flags.
//
// Lives in the core library (not with the entry function) so that the clients and the download
// engine can reach it without linking the user interface.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// What the machine hash is computed from. "error" stands for an input that cannot be read.
struct MachineIdInputs {
  std::wstring disk;     // model and serial of the first fixed disk
  std::wstring monitor;  // EDID manufacturer and product code of the first connected monitor
  std::wstring cpu;      // CPUID leaf 1 as "%08X%08X" of EDX, EAX
};

// Reads the three inputs from this machine (/sys, CPUID).
MachineIdInputs ReadMachineIdInputs();

// The text that is hashed: disk "+" monitor "+" the processor digits from index 4, after the
// virtual-machine substitutions ("VMware", "VirtIO", then "VBOX" in the disk text make the disk
// "Desk" and the monitor "Monitor").
std::wstring MachineHashInput(const MachineIdInputs& in);
// MD5 of the UTF-8 hash input as 32 lower-case hex digits.
std::wstring MachineHash(const MachineIdInputs& in);
// "tick|machineHash|<kAppVersion>|Varnel".
std::wstring BuildClientId(uint32_t tick, const std::wstring& machineHash);

class AppContext {
 public:
  // The one context, built (and initialised from this machine) on first use. Thread-safe.
  static AppContext& Instance();

  // Fields start empty/zero/false. Tests may build their own and call Init with fixed inputs.
  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Fills data_dir (AppDataDir, created when missing; "" when it cannot be) and client_id.
  void Init();
  void Init(const MachineIdInputs& inputs);

  // Written during construction only, read-only afterwards.
  std::wstring data_dir;   // with trailing '/', or ""
  std::wstring client_id;  // sent base64url-encoded in "X-Requested-UA"

  // The link server's base address ("" until the connect job has read it); any thread.
  std::wstring GetApiBase() const;
  void SetApiBase(const std::wstring& base);

  // UI thread only.
  int32_t screen_width = 0;
  int32_t screen_height = 0;

  std::atomic<bool> connected{false};          // set once by the connect job, never cleared
  std::atomic<bool> first_done_logged{false};  // the first finished download of this run was logged
  std::atomic<bool> verify_tovi_hash{false};   // the FileHash setting: verify finished downloads

 private:
  mutable std::mutex apiBaseLock_;
  std::wstring api_base_;
};
