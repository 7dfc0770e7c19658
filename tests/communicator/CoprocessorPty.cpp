#include "CoprocessorPty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

CoprocessorPty::CoprocessorPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    slavePath = ptsname(master);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

CoprocessorPty::~CoprocessorPty() {
    close(master);
}

std::vector<uint8_t> CoprocessorPty::readBytes(size_t count, int timeoutMs) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[2048];
    while (bytes.size() < count) {
        pollfd readable{master, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0) {
            break;
        }
        const size_t want = std::min(sizeof chunk, count - bytes.size());
        const ssize_t n = read(master, chunk, want);
        if (n > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        } else if (n == 0 || errno != EAGAIN) {
            // The daemon closed its side (EIO on a pseudo-terminal).
            break;
        }
    }
    return bytes;
}

std::vector<uint8_t> CoprocessorPty::readFrame(int timeoutMs) {
    std::vector<uint8_t> bytes = readBytes(4, timeoutMs);
    if (bytes.size() < 4) {
        return bytes;
    }
    const std::vector<uint8_t> payload = readBytes(bytes[2] << 8 | bytes[3], timeoutMs);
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

std::vector<uint8_t> CoprocessorPty::frame(uint16_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                               static_cast<uint8_t>(payload.size() >> 8),
                               static_cast<uint8_t>(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}
