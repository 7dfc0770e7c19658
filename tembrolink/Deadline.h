#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

// When a call of the library must be done by: a caller's timeout in
// milliseconds (-1: never) turned into a point on the monotonic clock, and
// the one place that waits for descriptors until it.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // `timeoutMs` from now; -1 for none. Other negative values are the
    // caller's to refuse (isValidTimeout).
    static Deadline after(int timeoutMs);
    static bool isValidTimeout(int timeoutMs) { return timeoutMs >= -1; }

    bool passed() const { return !endless && Clock::now() >= end; }
    // The sooner of this and `other`.
    Deadline earlier(Clock::time_point other) const;

    // Whole milliseconds left, rounded up so that a wait for them never
    // ends early; -1 for none.
    int millisecondsLeft() const;

    // Waits until one of `fds` is ready: 0, -ETIMEDOUT once the deadline
    // has passed (a deadline already passed still looks once), -EINTR on a
    // signal, or the negative errno of poll.
    int wait(pollfd* fds, size_t count) const;

  private:
    Deadline(bool endless, Clock::time_point end) : endless(endless), end(end) {}

    bool endless;
    Clock::time_point end;
};
