#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "link/LinkPort.h"

namespace tembro::test {

// A line played from a table: what arrives at given times (bytes, or a change
// of the line), on a clock of the port's own that moves only when the
// receiver waits. A wait returns at the next arrival, or at its deadline if
// that comes first; an arrival that interrupts ends the wait as a stop does,
// and so does a wait without a deadline once the table is played out.
// Nothing sleeps.
class ScriptedPort : public LinkPort {
  public:
    static constexpr Micros kFailingLook = 20000;

    enum class What {
        Bytes,
        // The wait in progress is interrupted (a stop).
        Interrupt,
        // The line hangs up: waits report it, and it cannot be opened.
        HangUp,
        // Reads fail with EIO, and waits report nothing (a driver without
        // poll that has gone, looked at every kFailingLook); it cannot be
        // opened.
        Fail,
        // It can be opened again, but its reads still fail (a driver in
        // reset).
        OpensFailing,
        // It can be opened again, and works.
        Back,
    };
    struct Arrival {
        Micros at;
        std::vector<uint8_t> bytes;
        // When the reading thread gets to run after this arrival (0: at once);
        // a late reader finds the bytes later than they came.
        Micros readAt = 0;
        What what = What::Bytes;
    };

    explicit ScriptedPort(std::vector<Arrival> arrivals) : arrivals(std::move(arrivals)) {}

    Wake waitForInput(Micros deadline, size_t bytesDue) override;
    Read readAvailable(unsigned char* buffer, size_t size) override;
    bool reopen() override;
    void close() override;

    Micros now() const { return clock; }
    // The deadline of every wait so far, in order (0: none), and the bytes
    // the receiver said were due then.
    const std::vector<Micros>& waits() const { return deadlines; }
    const std::vector<size_t>& bytesDue() const { return due; }
    // When each open was tried.
    const std::vector<Micros>& opensTried() const { return tries; }
    // A wait found the table played out.
    bool playedOut() const { return over; }
    // Called at every wait, before it returns.
    void onWait(std::function<void()> hook) { waitHook = std::move(hook); }

  private:
    // Takes in what has arrived up to `t`.
    void advanceTo(Micros t);

    std::vector<Arrival> arrivals;
    size_t next = 0;
    // Of the bytes that came while the line was open, those not yet read.
    std::vector<uint8_t> pending;
    Micros clock = 0;
    bool open = true;
    bool hungUp = false;
    bool failing = false;
    bool opens = true;
    bool opensFailing = false;
    std::vector<Micros> deadlines;
    std::vector<size_t> due;
    std::vector<Micros> tries;
    bool over = false;
    std::function<void()> waitHook;
};

}  // namespace tembro::test
