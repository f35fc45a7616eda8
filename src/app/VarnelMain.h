// The program's entry: start-up, the event loop, shut-down. Returns the process exit code: 1
// after a normal exit, 0 when another instance runs or the start-up failed.
#pragma once
#include <functional>

class CMainDlg;

// `onShown` runs once the main window is shown, before the event loop (the start-up benchmark
// measures the idle loop through it).
int VarnelMain(int argc, char** argv, const std::function<void(CMainDlg&)>& onShown = {});
