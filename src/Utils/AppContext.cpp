/*
 * Builds the client identity once and guards the link server address. The first Instance() call
 * runs Init(), which reads the disk, monitor and processor texts, hashes them and joins the hash
 * with the current tick count into client_id. The address arrives later through SetApiBase, so it
 * alone sits behind a lock, while data_dir and client_id are read without one.
 */
#include "Utils/AppContext.h"

#include "Utils/FileUtil.h"
#include "Utils/Hash.h"
#include "Utils/TextHelper.h"
#include "Utils/Version.h"
#include "platform/Clock.h"
#include "platform/MachineId.h"

MachineIdInputs ReadMachineIdInputs() {
  return {Utf8ToWide(platform::GetDiskId()), Utf8ToWide(platform::GetMonitorId()),
          Utf8ToWide(platform::GetCpuIdText())};
}

std::wstring MachineHashInput(const MachineIdInputs& in) {
  std::wstring disk = in.disk;
  std::wstring monitor = in.monitor;
  // On virtual machines only the processor text is stable.
  if (disk.find(L"VMware") != std::wstring::npos || disk.find(L"VirtIO") != std::wstring::npos) {
    disk = L"Desk";
    monitor = L"Monitor";
  }
  if (disk.find(L"VBOX") != std::wstring::npos) {
    disk = L"Desk";
    monitor = L"Monitor";
  }
  // Drops the first four digits: "BFEBFBFF000906EA" leaves "FBFF000906EA", and the text "error"
  // leaves "r". The length test keeps substr from throwing on a text shorter than four characters.
  std::wstring cpu = in.cpu.size() > 4 ? in.cpu.substr(4) : std::wstring();
  return disk + L"+" + monitor + L"+" + cpu;
}

std::wstring MachineHash(const MachineIdInputs& in) {
  std::string bytes = WideToMultiByte(MachineHashInput(in), CP_UTF8);
  MD5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.ToHexW();
}

std::wstring BuildClientId(uint32_t tick, const std::wstring& machineHash) {
  return std::to_wstring(tick) + L"|" + machineHash + L"|" + kAppVersion + L"|Varnel";
}

AppContext& AppContext::Instance() {
  static AppContext* const context = [] {
    // Never destroyed: threads still running at exit may read it.
    auto* c = new AppContext();
    c->Init();
    return c;
  }();
  return *context;
}

void AppContext::Init() { Init(ReadMachineIdInputs()); }

void AppContext::Init(const MachineIdInputs& inputs) {
  data_dir = AppDataDir();
  client_id = BuildClientId(platform::TickCount(), MachineHash(inputs));
}

std::wstring AppContext::GetApiBase() const {
  // The copy is made under the lock, so a reader never sees the string while SetApiBase is
  // replacing it.
  std::lock_guard guard(apiBaseLock_);
  return api_base_;
}

void AppContext::SetApiBase(const std::wstring& base) {
  std::lock_guard guard(apiBaseLock_);
  api_base_ = base;
}
