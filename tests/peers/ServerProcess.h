// A real web server run by a test: a free port of 127.0.0.1 for it, its start (waiting until it
// accepts) and its stop.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace peers {

// A port of 127.0.0.1 that nothing was bound to a moment ago.
int FreeLocalPort();
// Runs `argv` (argv[0] the program's path) and waits up to 10 s until a connection to `port`
// is accepted. The process id, or -1 when the program ended first or never accepted; `error`
// then holds the text of `errorLog`.
pid_t StartServerProcess(const std::vector<std::string>& argv, int port, const std::string& errorLog,
                         std::string& error);
// Ends a process StartServerProcess started and waits for it; `pid` becomes -1.
void StopServerProcess(pid_t& pid);

}  // namespace peers
