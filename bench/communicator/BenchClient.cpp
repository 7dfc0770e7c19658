/*
 * Sends a request over one descriptor and waits for the answer, as datagrams on a Unix socket or
 * as framed bytes on a raw serial line. openSocket or openLine must succeed first; `line` then
 * selects the path in exchange and receiveOne. The socket keeps message boundaries, so one recv is
 * one answer, while on the line the header gives the length and readExactly gathers the pieces.
 * Callers learn whether an answer came, not what it held.
 */
#include "BenchClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated; a longer
    // path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

}  // namespace

BenchClient::~BenchClient() {
    if (fd >= 0)
        close(fd);
    if (!boundPath.empty())
        unlink(boundPath.c_str());
}

bool BenchClient::openSocket(const std::string& ownPath, const std::string& daemonPath) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(ownPath.c_str());
    const sockaddr_un addr = addressOf(ownPath);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return false;
    }
    // Set only after bind succeeded, so the destructor removes no file this object did not create.
    boundPath = ownPath;
    peer = daemonPath;
    return true;
}

bool BenchClient::openLine(const std::string& devicePath) {
    fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tty{};
    tcgetattr(fd, &tty);
    // Raw mode stops the terminal layer from echoing, translating or line-buffering the binary
    // frames.
    cfmakeraw(&tty);
    tcsetattr(fd, TCSANOW, &tty);
    // Bytes still queued from before would be read as the start of the first header.
    tcflush(fd, TCIOFLUSH);
    line = true;
    return true;
}

bool BenchClient::exchange(const std::vector<uint8_t>& request, int timeoutMs) {
    if (line) {
        size_t done = 0;
        while (done < request.size()) {
            const ssize_t n = write(fd, request.data() + done, request.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        uint8_t header[4];
        if (!readExactly(header, sizeof header, timeoutMs))
            return false;
        // Bytes 2 and 3 hold the payload length, high byte first: 0x05 0x00 is 1280. The largest
        // value, 65535, fits the buffer, and 0 succeeds without reading.
        return readExactly(buffer.data(), static_cast<size_t>(header[2] << 8 | header[3]),
                           timeoutMs);
    }
    const sockaddr_un addr = addressOf(peer);
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
               sizeof addr) < 0) {
        return false;
    }
    return receiveOne(timeoutMs);
}

bool BenchClient::receiveOne(int timeoutMs) {
    if (line) {
        uint8_t header[4];
        return readExactly(header, sizeof header, timeoutMs) &&
               readExactly(buffer.data(), static_cast<size_t>(header[2] << 8 | header[3]),
                           timeoutMs);
    }
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, timeoutMs) <= 0)
        return false;
    // An empty datagram returns 0 and still counts as an answer.
    return recv(fd, buffer.data(), buffer.size(), 0) >= 0;
}

bool BenchClient::readExactly(uint8_t* into, size_t count, int timeoutMs) {
    size_t got = 0;
    while (got < count) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0)
            return false;
        // A serial read may return part of a frame, so each pass asks for the rest, with timeoutMs
        // starting anew.
        const ssize_t n = read(fd, into + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}
