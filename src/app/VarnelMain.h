// The program's entry: start-up, the event loop, shut-down. Returns the process exit code: 1
// after a normal exit, 0 when another instance runs or the start-up failed.
#pragma once

int VarnelMain(int argc, char** argv);
