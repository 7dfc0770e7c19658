#pragma once

#include "counts/LinkCounter.h"

// What the monitor's capture lost since the daemon started, written by the
// monitor's thread.
struct CaptureCounters {
    // Records the shared buffer had no room for when the link recorded them
    // (counted once, whoever subscribed).
    LinkCounter lostBufferFull;
    // Records a subscriber's queue had no room for (counted for each
    // subscriber that lost them).
    LinkCounter lostQueueFull;
};
