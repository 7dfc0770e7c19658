/*
 * Turns a relative timeout into one absolute deadline, so waitFor can loop through spurious
 * wake-ups without lengthening its wait. The condition variable and deadlineAfter must stay on the
 * same clock, or the deadline would mean nothing.
 */
#include "base/MonotonicCondition.h"

MonotonicCondition::MonotonicCondition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

MonotonicCondition::~MonotonicCondition() {
    pthread_cond_destroy(&cond);
}

void MonotonicCondition::notifyAll() {
    pthread_cond_broadcast(&cond);
}

timespec MonotonicCondition::deadlineAfter(std::chrono::nanoseconds timeout) {
    constexpr long kNanosecondsPerSecond = 1000000000L;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // May exceed one second, which the division carries over: 900000000 ns now plus 300 ms gives
    // one more second and 200000000 ns, keeping tv_nsec in its valid range.
    const long long total = static_cast<long long>(now.tv_nsec) + timeout.count();
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(total / kNanosecondsPerSecond);
    deadline.tv_nsec = static_cast<long>(total % kNanosecondsPerSecond);
    return deadline;
}

bool MonotonicCondition::waitUntil(std::unique_lock<std::mutex>& lock, const timespec& deadline) {
    // Anything but a wake-up (the deadline passed, or a deadline refused)
    // ends the wait rather than spinning on it.
    return pthread_cond_timedwait(&cond, lock.mutex()->native_handle(), &deadline) == 0;
}
