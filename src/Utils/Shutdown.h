// Program exit as the core's jobs see it: once begun, jobs stop waiting for people (captchas,
// result pauses) and the work pool takes no new job.
#pragma once
#include <atomic>
#include <chrono>

// Any thread; wakes every ShutdownPause at once. Never undone (except by tests).
void BeginShutdown();
bool ShutdownBegun();
// The same as a flag that stops what watches one (a row's deletion stops before its next file).
const std::atomic<bool>& ShutdownFlag();
// Sleeps `pause`, cut short when shut-down begins (or has begun). True when it ran in full.
bool ShutdownPause(std::chrono::milliseconds pause);
void ResetShutdownForTesting();
