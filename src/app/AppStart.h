// The start-up and shut-down of the program's core, around the user interface's life.
#pragma once
#include <chrono>

#include "Utils/EventUI.h"

namespace AppStart {

// Application context, database, HTTP library and notify center, in that order; the UI thread
// calls it once before the main window exists. `scheduler` is how the notify center asks the
// UI thread for a delivery pass. False when the database cannot be opened or can only be read
// (the caller shows the start-up error).
bool AppStartInit(DeliveryScheduler scheduler);

// How long the exit waits, after aborting every request, for the last of them to end.
inline constexpr std::chrono::milliseconds kTransferWait{3000};
// How long the exit waits, once every request is aborted, for the jobs still running to end.
inline constexpr std::chrono::milliseconds kJobStopWait{1000};

// The shut-down, on the UI thread after its loop has ended: no new jobs, pending captchas
// answered "closed", the download stopped (up to `downloadWait`), running jobs given up to
// `jobWait` from the start, then every request of every thread aborted, the work pool stopped,
// the disk lane (row deletions, which wait for nothing of their own: a record completes them at
// the next start) and the database pool, the HTTP library cleaned up once no request is under way
// and no download thread is left running, the notify center and the database. Every write of a
// finished job is stored. With the defaults it returns within about 10 s whatever the peers do,
// and a disk that hangs under a deletion adds nothing. False when a download thread or a job was
// left behind, still running: the process must then end without its exit-time destructors
// (_exit), which would run under them.
bool AppStartUninit(std::chrono::milliseconds downloadWait = std::chrono::seconds(5),
                    std::chrono::milliseconds jobWait = std::chrono::seconds(5));

// Frees the shared DNS cache, then the HTTP library's global state.
void CleanupCurl();

}  // namespace AppStart
