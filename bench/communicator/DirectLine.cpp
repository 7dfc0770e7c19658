#include "DirectLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "FrameCodec.h"

DirectLine::~DirectLine() {
    if (fd >= 0)
        close(fd);
}

bool DirectLine::open(const std::string& devicePath) {
    fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tty{};
    tcgetattr(fd, &tty);
    cfmakeraw(&tty);
    tcsetattr(fd, TCSANOW, &tty);
    tcflush(fd, TCIOFLUSH);
    return true;
}

bool DirectLine::exchange(const std::vector<uint8_t>& request, int timeoutMs) {
    size_t done = 0;
    while (done < request.size()) {
        const ssize_t n = write(fd, request.data() + done, request.size() - done);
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
    if (!readExactly(buffer.data() + tembro::frame::kHeaderLength, payload, timeoutMs))
        return -1;
    return static_cast<long>(tembro::frame::kHeaderLength + payload);
}

bool DirectLine::readExactly(uint8_t* into, size_t count, int timeoutMs) {
    size_t got = 0;
    while (got < count) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = read(fd, into + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}
