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

// The shut-down, on the UI thread after its loop has ended: no new jobs, pending captchas
// answered "closed", the download stopped (up to `downloadWait`), running jobs given up to
// `jobWait` from the start, then every request of every thread aborted, the work, database and
// spare pools stopped, the HTTP library cleaned up once no request is under way and no download
// thread is left running, the notify center and the database. Every write of a finished job is
// stored. With the defaults it returns within about 9 s whatever the peers do.
void AppStartUninit(std::chrono::milliseconds downloadWait = std::chrono::seconds(5),
                    std::chrono::milliseconds jobWait = std::chrono::seconds(5));

// Frees the shared DNS cache, then the HTTP library's global state.
void CleanupCurl();

}  // namespace AppStart
