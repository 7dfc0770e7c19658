#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/ThreadProgress.h"

// Decides when the daemon pets the service manager's watchdog: every half of
// the interval the manager asks for, and only while every watched thread
// shows that it is not stuck, i.e. it has turned since the last pet or is
// idle now (see ThreadProgress). A stuck thread stops the pets, and the
// manager restarts the daemon once the interval has passed without one.
// Takes the time as an argument and does no I/O: the main loop sends what
// it decides.
class ServiceWatchdog {
  public:
    // From the values of WATCHDOG_USEC and WATCHDOG_PID as the service
    // manager sets them (nullptr when unset) and the daemon's own process id.
    // Off unless the interval is a whole number of microseconds above 0 and
    // below the manager's "infinity", and, when a process is named, it is
    // this one.
    ServiceWatchdog(const char* intervalUsec, const char* pidText, pid_t self);

    bool enabled() const { return interval_us != 0; }
    // How often a pet is due, in µs; 0 when off.
    uint64_t petPeriod_us() const { return interval_us / 2; }

    // Not owned; it must outlive the watchdog. Before the first petDue.
    void watch(const ThreadProgress& thread);

    // True when a pet is to be sent now (then it counts as sent): half the
    // interval has passed since the last one, or none has been sent yet,
    // and every watched thread has turned since the last pet or is idle.
    bool petDue(uint64_t now_us);

  private:
    struct Watched {
        const ThreadProgress* thread;
        uint32_t markAtLastPet;
    };

    uint64_t interval_us = 0;
    std::vector<Watched> watched;
    bool petted = false;
    uint64_t lastPet_us = 0;
};
