// Keeps the machine from sleeping and the screen from blanking while a download runs, through
// the desktop's inhibit services on D-Bus (logind's "sleep:idle" lock on the system bus, the
// screen saver's inhibit on the session bus). Where a bus or a service is missing this silently
// does nothing. Create and destroy on one thread; every request is released with the object.
#pragma once
#include <cstdint>

namespace platform {

class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Whether any service took the request (tests, logs).
  bool Held() const { return sleepLock_ >= 0 || screenCookie_ != 0; }

 private:
  int sleepLock_ = -1;       // logind's inhibitor descriptor; closing it releases the lock
  void* sessionBus_ = nullptr;
  uint32_t screenCookie_ = 0;
};

}  // namespace platform
