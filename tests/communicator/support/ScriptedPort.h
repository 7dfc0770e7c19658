#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "link/LinkPort.h"

namespace tembro::test {

// A line played from a table: bytes that arrive at given times, on a clock of
// the port's own that moves only when the receiver waits. A wait returns at
// the next arrival, or at its deadline if that comes first; an arrival that
// interrupts ends the wait as a stop does, and so does a wait without a
// deadline once the table is played out. Nothing sleeps.
class ScriptedPort : public LinkPort {
  public:
    struct Arrival {
        Micros at;
        std::vector<uint8_t> bytes;
        // When the reading thread gets to run after this arrival (0: at once);
        // a late reader finds the bytes later than they came.
        Micros readAt = 0;
        // Not bytes: the wait in progress at `at` is interrupted.
        bool interrupts = false;
    };

    explicit ScriptedPort(std::vector<Arrival> arrivals) : arrivals(std::move(arrivals)) {}

    bool waitForInput(Micros deadline) override;
    Read readAvailable(unsigned char* buffer, size_t size) override;

    Micros now() const { return clock; }
    // A wait found the table played out.
    bool playedOut() const { return over; }
    // Called at every wait, before it returns.
    void onWait(std::function<void()> hook) { waitHook = std::move(hook); }
    // The deadline of every wait so far, in order (0: none).
    const std::vector<Micros>& waits() const { return deadlines; }

  private:
    std::vector<Arrival> arrivals;
    size_t next = 0;
    // Of the arrivals already in, the bytes not yet read.
    std::vector<uint8_t> pending;
    Micros clock = 0;
    std::vector<Micros> deadlines;
    bool over = false;
    std::function<void()> waitHook;
};

}  // namespace tembro::test
