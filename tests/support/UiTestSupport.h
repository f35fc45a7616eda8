// Fixtures for tests of the user interface: a real QApplication and event loop.
#pragma once
#include <chrono>
#include <functional>

namespace testsupport {

// Runs the Qt event loop until `done` returns true or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the Qt event loop for `duration`.
void SpinFor(std::chrono::milliseconds duration);

}  // namespace testsupport
