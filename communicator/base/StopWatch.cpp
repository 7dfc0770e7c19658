/*
 * Adds up time over several start and stop stretches: stop folds the current stretch into
 * elapsedUs, and the getters include a running one without ending it.
 */
#include "base/StopWatch.h"

namespace {

timespec now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

}  // namespace

void StopWatch::start() {
    startTime = now();
    running = true;
}

void StopWatch::stop() {
    // Must come while running is still true; otherwise the getter would return the old total and
    // this stretch would be lost.
    elapsedUs = getElapsedMicroseconds();
    running = false;
}

void StopWatch::reset() {
    // Leaves the watch stopped, so counting resumes only after start.
    stop();
    elapsedUs = 0;
}

uint64_t StopWatch::getElapsedMicroseconds() const {
    if (!running) {
        return elapsedUs;
    }
    const timespec later = now();
    return elapsedUs + static_cast<uint64_t>(getTimeDifference_us(startTime, later));
}

uint64_t StopWatch::getElapsedMilliseconds() const {
    return getElapsedMicroseconds() / 1000;
}

uint64_t StopWatch::getElapsedSeconds() const {
    return getElapsedMilliseconds() / 1000;
}

int64_t StopWatch::getTimeDifference_us(const timespec& earlier, const timespec& later) {
    // The nanosecond part is divided on its own (truncating toward zero)
    // before it is added to the whole seconds.
    const int64_t seconds =
        static_cast<int64_t>(later.tv_sec) - static_cast<int64_t>(earlier.tv_sec);
    const int64_t nanos =
        static_cast<int64_t>(later.tv_nsec) - static_cast<int64_t>(earlier.tv_nsec);
    // From 1.9 s to 2.1 s this is 1000000 - 800000 = 200000 us: a negative nanosecond part borrows
    // from the seconds.
    return seconds * 1000000 + nanos / 1000;
}

uint64_t StopWatch::getMonotonicTime_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}
