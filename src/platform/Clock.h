#pragma once
#include <cstdint>

namespace platform {

// Milliseconds since boot, cut to 32 bits (the Windows tick count). Only for the places that
// store or send a tick value; intervals use std::chrono::steady_clock.
uint32_t TickCount();

}  // namespace platform
