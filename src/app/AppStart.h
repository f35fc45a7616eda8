// The start-up and shut-down of the program's core, around the user interface's life.
#pragma once
#include <chrono>

#include "Utils/EventUI.h"

namespace AppStart {

// Application context, database, HTTP library and notify center, in that order; the UI thread
// calls it once before the main window exists. `scheduler` is how the notify center asks the
// UI thread for a delivery pass. False when the database cannot be opened (the caller shows the
// start-up error).
bool AppStartInit(DeliveryScheduler scheduler);

// Stops a running download (bounded by `downloadWait`), then the database, work and spare
// pools (each runs its queue first), the HTTP library, the notify center and the database.
void AppStartUninit(std::chrono::milliseconds downloadWait = std::chrono::seconds(10));

// Frees the shared DNS cache, then the HTTP library's global state.
void CleanupCurl();

}  // namespace AppStart
