/*
 * Holds one stream connection to the monitor: connectTo() opens it, say() and read() use it, and
 * the destructor closes it.
 */
#include "tests/support/MonitorPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tembro::test {

MonitorPeer::~MonitorPeer() {
    if (fd >= 0) {
        close(fd);
    }
}

int MonitorPeer::connectTo(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

bool MonitorPeer::say(const std::string& line) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test.
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

std::string MonitorPeer::read(size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    // want is a minimum: the last chunk is kept whole, so more may be returned. On a close, an
    // error or the deadline, what has come so far is returned.
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace tembro::test
