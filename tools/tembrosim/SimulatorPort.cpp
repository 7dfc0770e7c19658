/*
 * Reads the simulator's descriptor for the receiver: waitForInput sleeps in poll with the caller's
 * read lock let go and then takes it back, and readAvailable reads under that lock. The two flags
 * they share tell a hang-up from a quiet line.
 */
#include "tools/tembrosim/SimulatorPort.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

LinkPort::Micros SimulatorPort::now() {
    return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

LinkPort::Wake SimulatorPort::waitForInput(Micros deadline, size_t) {
    int timeoutMs = kIdleLook_ms;
    if (deadline != 0) {
        const Micros at = now();
        // Rounded up to whole milliseconds: 1 µs to go gives (1 + 999) / 1000 = 1, where rounding
        // down would give 0 and spin.
        timeoutMs = deadline <= at ? 0 : static_cast<int>((deadline - at + 999) / 1000);
    }
    readLock.unlock();
    if (readyWithoutBytes) {
        usleep(1000);
        readyWithoutBytes = false;
    }
    pollfd pfd{line, POLLIN, 0};
    waitSaidReady = poll(&pfd, 1, timeoutMs) > 0;
    readLock.lock();
    return Wake::Ready;
}

LinkPort::Read SimulatorPort::readAvailable(unsigned char* buffer, size_t size) {
    const bool afterReady = waitSaidReady;
    waitSaidReady = false;
    if (deaf) {
        return Read{0, now(), 0};
    }
    const ssize_t n = read(line, buffer, size);
    const bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
    const Read result{n > 0 ? static_cast<int32_t>(n) : 0, now(), 0};
    if (afterReady && n <= 0) {
        readyWithoutBytes = true;
        // Set afresh by each such read.
        lineEnded = existingLine && (n == 0 || failed);
    }
    return result;
}
