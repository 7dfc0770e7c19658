/*
 * Receives datagrams on a unix socket named by a file path or, with a leading '@', by a Linux
 * abstract name. The constructor does not report failure but leaves fd at -1; poll ignores a
 * negative descriptor, so next() then waits out its timeout and returns nothing, and pending() is
 * false.
 */
#include "tests/support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace tembro::test {

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name_.size() < 2 || name_.size() >= sizeof address.sun_path ||
        (name_[0] != '/' && name_[0] != '@')) {
        return;
    }
    memcpy(address.sun_path, name_.data(), name_.size());
    // An abstract name is delimited by this length alone, so a zero counted in would become part
    // of it: "@ab" counts 3 bytes, "/ab" counts 4.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (name_[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;  // the path's terminating zero
    }
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd);
        fd = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (fd >= 0) {
        close(fd);
        // Abstract names leave no file behind.
        if (name_[0] == '/') {
            unlink(name_.c_str());
        }
    }
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
        return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(n));
}

bool NotifySocket::pending() const {
    pollfd readable{fd, POLLIN, 0};
    return poll(&readable, 1, 0) == 1;
}

}  // namespace tembro::test
