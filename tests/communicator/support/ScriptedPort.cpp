/*
 * Plays a table of arrivals against a simulated clock. waitForInput picks the time at which a wait
 * ends and advanceTo moves the clock there, applying each arrival passed on the way to the line's
 * state and the pending bytes. readAvailable then hands those bytes out, while reopen and close
 * change whether the port is open. The table is walked once, in order, so its times must not
 * decrease.
 */
#include "tests/communicator/support/ScriptedPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tembro::test {

void ScriptedPort::advanceTo(Micros t) {
    // The clock never goes back: an arrival at 100 met when the clock is at 250 is taken in at
    // 250.
    clock = std::max(clock, t);
    for (; next < arrivals.size() && arrivals[next].at <= clock; ++next) {
        const Arrival& arrival = arrivals[next];
        switch (arrival.what) {
            case What::Bytes:
                // Bytes sent to a line that is not there are lost.
                if (open && !hungUp && !failing) {
                    pending.insert(pending.end(), arrival.bytes.begin(), arrival.bytes.end());
                }
                break;
            case What::Interrupt:
                break;
            case What::HangUp:
                hungUp = true;
                opens = false;
                break;
            case What::Fail:
                failing = true;
                opens = false;
                break;
            case What::OpensFailing:
                opens = true;
                opensFailing = true;
                break;
            // Only allows an open to succeed. A hang-up or failure already in force lasts until
            // reopen clears it.
            case What::Back:
                opens = true;
                opensFailing = false;
                break;
        }
    }
}

LinkPort::Wake ScriptedPort::waitForInput(Micros deadline, size_t bytesDue) {
    deadlines.push_back(deadline);
    due.push_back(bytesDue);
    if (waitHook) {
        waitHook();
    }
    if (open && hungUp) {
        return Wake::HungUp;
    }
    if (open && failing) {
        // Without poll: looked at on a timer, "ready" every time.
        advanceTo(deadline != 0 ? std::min(deadline, clock + kFailingLook) : clock + kFailingLook);
        return Wake::Ready;
    }
    // Changes of the line do not wake a closed port; they are taken in as the clock passes them,
    // and the next reopen finds them.
    if (!open) {
        // A closed port waits for its deadline or a stop alone.
        for (size_t i = next; i < arrivals.size() && arrivals[i].at <= deadline; ++i) {
            if (arrivals[i].what == What::Interrupt) {
                advanceTo(arrivals[i].at);
                return Wake::Stopped;
            }
        }
        if (deadline == 0) {
            over = true;
            return Wake::Stopped;
        }
        advanceTo(deadline);
        return Wake::Ready;
    }
    if (next == arrivals.size()) {
        if (deadline == 0) {
            over = true;
            return Wake::Stopped;
        }
        advanceTo(deadline);
        return Wake::Ready;
    }
    const Arrival& arrival = arrivals[next];
    // Too late for this wait, so the arrival stays in the table for a later one.
    if (deadline != 0 && arrival.at > deadline) {
        advanceTo(deadline);
        return Wake::Ready;
    }
    const bool interrupts = arrival.what == What::Interrupt;
    // With at 100 and readAt 250 the clock goes to 250, and whatever else arrived by then is taken
    // in too.
    advanceTo(std::max(arrival.at, arrival.readAt));
    if (interrupts) {
        return Wake::Stopped;
    }
    return open && hungUp ? Wake::HungUp : Wake::Ready;
}

LinkPort::Read ScriptedPort::readAvailable(unsigned char* buffer, size_t size) {
    if (!open) {
        return Read{-1, clock, EBADF};
    }
    if (failing) {
        return Read{-1, clock, EIO};
    }
    const size_t n = std::min(size, pending.size());
    if (n > 0) {
        memcpy(buffer, pending.data(), n);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return Read{static_cast<int32_t>(n), clock, 0};
}

bool ScriptedPort::reopen() {
    tries.push_back(clock);
    if (!opens) {
        return false;
    }
    open = true;
    hungUp = false;
    // After OpensFailing the open succeeds, yet the reads that follow still give EIO.
    failing = opensFailing;
    pending.clear();
    return true;
}

void ScriptedPort::close() {
    open = false;
    pending.clear();
}

}  // namespace tembro::test
