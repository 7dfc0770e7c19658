/*
 * Plays the far end of a serial line through the master of a pseudo-terminal. The constructor
 * opens the master without blocking and keeps the slave open too. Reads and writes therefore wait
 * in poll and then move as many bytes as the line gives or takes, and readFrame builds on
 * readBytes to follow a header to its payload.
 */
#include "tests/communicator/support/CoprocessorPty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

CoprocessorPty::CoprocessorPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        if (master >= 0) {
            close(master);
        }
        // A constructor that throws gets no destructor call, so the master is closed by hand
        // first.
        throw std::runtime_error("no pseudo-terminal");
    }
    slavePath = name;
    holder = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (holder < 0) {
        close(master);
        throw std::runtime_error("cannot open " + slavePath);
    }
}

CoprocessorPty::~CoprocessorPty() {
    close(holder);
    close(master);
}

termios CoprocessorPty::lineSettings() const {
    termios tty{};
    tcgetattr(holder, &tty);
    return tty;
}

std::vector<uint8_t> CoprocessorPty::readBytes(size_t count, int timeoutMs) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[2048];
    while (bytes.size() < count) {
        pollfd readable{master, POLLIN, 0};
        // The timeout starts afresh for each chunk, so it bounds the silence between bytes and not
        // the whole read.
        if (poll(&readable, 1, timeoutMs) <= 0) {
            break;
        }
        // Never asks for more than is still missing, so that bytes after count stay in the line
        // for the next read.
        const size_t want = std::min(sizeof chunk, count - bytes.size());
        const ssize_t n = read(master, chunk, want);
        if (n > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return bytes;
}

std::vector<uint8_t> CoprocessorPty::readFrame(int timeoutMs) {
    std::vector<uint8_t> bytes = readBytes(tembro::frame::kHeaderLength, timeoutMs);
    if (bytes.size() < tembro::frame::kHeaderLength) {
        return bytes;
    }
    // A header that announces 0 bytes makes this return at once, without waiting for the timeout.
    const std::vector<uint8_t> payload =
        readBytes(tembro::frame::readPayloadLength(bytes.data()), timeoutMs);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

void CoprocessorPty::write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd writable{master, POLLOUT, 0};
            poll(&writable, 1, 100);
        }
    }
}
