#pragma once

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <mutex>

// A condition variable whose timed waits run on the monotonic clock.
//
// std::condition_variable waits for a deadline on the wall clock wherever
// the C library lacks pthread_cond_clockwait (musl, the device's C library):
// a wall clock set back while a thread waits, as a time sync at boot does,
// stretches the wait by the step. This one fixes the clock of its timed waits
// when it is made, so a wait lasts as long as it was meant to on every C
// library.
class MonotonicCondition {
  public:
    MonotonicCondition();
    ~MonotonicCondition();

    MonotonicCondition(const MonotonicCondition&) = delete;
    MonotonicCondition& operator=(const MonotonicCondition&) = delete;

    void notifyAll();

    // Waits until `ready()` holds or `timeout` has passed, with `lock` held
    // around every call of `ready`; returns `ready()` at the end.
    template <class Predicate>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                 Predicate ready) {
        const timespec deadline = deadlineAfter(timeout);
        while (!ready()) {
            if (!waitUntil(lock, deadline)) {
                return ready();
            }
        }
        return true;
    }

  private:
    static timespec deadlineAfter(std::chrono::nanoseconds timeout);
    // False once `deadline` (monotonic) has passed; true on a wake-up.
    bool waitUntil(std::unique_lock<std::mutex>& lock, const timespec& deadline);

    pthread_cond_t cond;
};
