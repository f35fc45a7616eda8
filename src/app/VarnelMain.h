// The program's entry: start-up, the event loop, shut-down. Returns the process exit code: 1
// after a normal exit, 0 when another instance runs or the start-up failed, 2 when another
// instance was still ending after the whole wait.
#pragma once
#include <chrono>
#include <functional>

#include "app/SingleInstance.h"

class CMainDlg;

// `onShown` runs once the main window is shown, before the event loop (the start-up benchmark
// measures the idle loop through it). `exitWait`: how long a start waits for an instance that
// is ending.
int VarnelMain(int argc, char** argv, const std::function<void(CMainDlg&)>& onShown = {},
               std::chrono::milliseconds exitWait = SingleInstance::kExitWait);
