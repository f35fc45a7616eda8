// The notify center's delivery on the Qt event loop.
#pragma once
#include "Utils/EventUI.h"

// A scheduler for CreateNotifyCenter: from any thread (under the center's lock) it only posts a
// queued call to the application object, which starts a single-shot timer that runs one delivery
// pass after the delay.
DeliveryScheduler QtDeliveryScheduler();
