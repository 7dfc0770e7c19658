/*
 * Exchanges whole frames over a serial device: the request is written, then a fixed-length header
 * is read, then as many payload bytes as it announces. open() settles how readExactly() waits,
 * either in poll() or by repeated non-blocking reads with short sleeps between them. Both ways
 * fill the buffer behind data().
 */
#include "bench/communicator/DirectLine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "protocol/FrameCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

void restBeforeLooking() {
    std::this_thread::sleep_for(std::chrono::microseconds(DirectLine::kNoPollLookMicros));
}

}  // namespace

DirectLine::~DirectLine() {
    if (fd >= 0)
        close(fd);
}

bool DirectLine::open(const std::string& devicePath, bool pollWorks) {
    pollWorks_ = pollWorks;
    // Without a usable poll the descriptor must not block, or readLooking() could hang in read()
    // and miss its deadline.
    fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (pollWorks ? 0 : O_NONBLOCK));
    if (fd < 0)
        return false;
    termios tty{};
    if (tcgetattr(fd, &tty) == 0) {
        cfmakeraw(&tty);
        tcsetattr(fd, TCSANOW, &tty);
        tcflush(fd, TCIOFLUSH);
    } else {
        // Not a terminal: no flush request, so read the buffer empty.
        uint8_t junk[4096];
        while (read(fd, junk, sizeof junk) > 0) {
        }
    }
    return true;
}

bool DirectLine::exchange(const std::vector<uint8_t>& request, int timeoutMs) {
    size_t done = 0;
    while (done < request.size()) {
        // write() may take only part of the request, so the loop offers the rest; timeoutMs does
        // not cover this phase.
        const ssize_t n = write(fd, request.data() + done, request.size() - done);
        if (n < 0 && errno == EAGAIN) {
            // The driver's transmit queue is full: it drains at the line rate.
            restBeforeLooking();
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return receive(timeoutMs) >= 0;
}

long DirectLine::receive(int timeoutMs) {
    if (!readExactly(buffer.data(), tembro::frame::kHeaderLength, timeoutMs))
        return -1;
    const size_t payload = tembro::frame::readPayloadLength(buffer.data());
    // The payload gets a fresh timeoutMs, separate from the header's.
    if (!readExactly(buffer.data() + tembro::frame::kHeaderLength, payload, timeoutMs))
        return -1;
    return static_cast<long>(tembro::frame::kHeaderLength + payload);
}

bool DirectLine::readExactly(uint8_t* into, size_t count, int timeoutMs) {
    if (!pollWorks_)
        return readLooking(into, count, timeoutMs);
    size_t got = 0;
    while (got < count) {
        pollfd readable{fd, POLLIN, 0};
        // Each pass restarts the timeout: at 100 ms, bytes arriving every 60 ms keep the read
        // going beyond 100 ms in total.
        if (poll(&readable, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = read(fd, into + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool DirectLine::readLooking(uint8_t* into, size_t count, int timeoutMs) {
    // One deadline covers the whole count here, checked only after a read that brought nothing.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, into + got, count - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // Zero, EAGAIN and EINTR mean look again; other errors end the wait.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        restBeforeLooking();
    }
    return true;
}
