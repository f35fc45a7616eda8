#include <gtest/gtest.h>

#include <chrono>

#include "platform/KeepAwake.h"

// Without the desktop's services (CI, containers) the request is silently nothing and never
// holds the download up; with them it is held and given back.
TEST(KeepAwake, NeverHoldsTheCallerUp) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    platform::KeepAwake awake;
    (void)awake.Held();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
