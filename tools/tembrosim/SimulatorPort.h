#pragma once

#include <atomic>
#include <mutex>

#include "link/LinkPort.h"

// The simulator's end of the line as the link receiver's port. Reads take
// nothing while the co-processor is deaf, and are made with the reader's lock
// held, which a wait lets go of while it sleeps, so that whoever takes that
// lock knows no read is in progress. A wait without a deadline wakes every
// kIdleLook so the simulator sees a request to close.
class SimulatorPort : public LinkPort {
  public:
    // `line`: the descriptor the simulator reads the daemon's bytes from;
    // `existingLine`: a line the simulator did not make, whose far end can go
    // away; `readLock`: the reader's lock, held by the caller.
    SimulatorPort(int line, bool existingLine, const std::atomic<bool>& deaf,
                  std::unique_lock<std::mutex>& readLock)
        : line(line), existingLine(existingLine), deaf(deaf), readLock(readLock) {}

    Wake waitForInput(Micros deadline, size_t bytesDue) override;
    Read readAvailable(unsigned char* buffer, size_t size) override;
    // The simulator's line does not go away under it: it takes it away
    // itself.
    bool reopen() override { return false; }
    void close() override {}

    // The far end of an existing line went away (the emulator ended, the
    // port hung up).
    bool ended() const { return lineEnded; }

    static Micros now();

  private:
    static constexpr int kIdleLook_ms = 50;

    int line;
    bool existingLine;
    const std::atomic<bool>& deaf;
    std::unique_lock<std::mutex>& readLock;
    // The last wait said readable; a read after it that finds nothing means
    // the line reports readiness it does not have (a hang-up), and the next
    // wait pauses first so as not to spin.
    bool waitSaidReady = false;
    bool readyWithoutBytes = false;
    bool lineEnded = false;
};
