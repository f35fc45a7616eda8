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

// The shut-down, on the UI thread after its loop has ended: no new jobs, pending captchas
// answered "closed", the download stopped (up to `downloadWait`), running jobs given up to
// `jobWait` before their transfers are aborted, then the work, database and spare pools, the
// HTTP library, the notify center and the database. Every write of a finished job is stored.
// With the defaults it returns within about 12 s.
void AppStartUninit(std::chrono::milliseconds downloadWait = std::chrono::seconds(5),
                    std::chrono::milliseconds jobWait = std::chrono::seconds(5));

// Frees the shared DNS cache, then the HTTP library's global state.
void CleanupCurl();

}  // namespace AppStart
