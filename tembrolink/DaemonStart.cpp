/*
 * Turns an up-time reading into a window of possible starts.
 */
#include "tembrolink/DaemonStart.h"

DaemonStart DaemonStart::fromReading(int64_t askedAt_ms, int64_t answeredAt_ms, int64_t up_ms) {
    if (up_ms < 0 || answeredAt_ms < askedAt_ms || answeredAt_ms < up_ms) {
        return DaemonStart();
    }
    // Asked at 1000, answered at 1010, up 400: 599 to 610. The extra 1 covers the cut-off
    // fraction.
    return DaemonStart(askedAt_ms - up_ms - 1, answeredAt_ms - up_ms);
}

bool DaemonStart::differsFrom(const DaemonStart& other) const {
    return known() && other.known() && (latest < other.earliest || other.latest < earliest);
}
