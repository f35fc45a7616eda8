/*
 * Reads the boot clock, which also runs during suspend; the result wraps after about 49.7 days.
 */
#include "platform/Clock.h"

#include <ctime>

namespace platform {

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace platform
