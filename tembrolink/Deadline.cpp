/*
 * Holds a timeout as a fixed end point, so wait can poll repeatedly without stretching it.
 */
#include "tembrolink/Deadline.h"

#include <cerrno>
#include <climits>

Deadline Deadline::after(int timeoutMs) {
    if (timeoutMs < 0) {
        return Deadline(true, Clock::time_point::max());
    }
    return Deadline(false, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

Deadline Deadline::earlier(Clock::time_point other) const {
    // An endless deadline loses to any time point.
    if (endless || other < end) {
        return Deadline(false, other);
    }
    return *this;
}

int Deadline::millisecondsLeft() const {
    if (endless) {
        return -1;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) {
        return 0;
    }
    // 0.4 ms left gives 1; cut down to 0, it would make wait give up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

int Deadline::wait(pollfd* fds, size_t count) const {
    for (;;) {
        // Worked out anew each round; -1 lets poll wait without limit, 0 makes it look once.
        const int timeout = millisecondsLeft();
        const int ready = poll(fds, count, timeout);
        if (ready > 0) {
            return 0;
        }
        if (ready < 0) {
            return -errno;
        }
        // poll may come back a little before the clock says the time is up.
        if (timeout == 0 || passed()) {
            return -ETIMEDOUT;
        }
    }
}
