/*
 * Plays a client with a datagram socket bound to a path of its own, so that it can be sent to as
 * well as send. The constructor binds and throws on failure; the destructor closes the socket and
 * removes its file. sendTo() and sendFromAnywhere() share sendOn() and differ in whether the
 * sending socket has an address.
 */
#include "tests/support/LocalClientSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tembro::test {

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
    // is the longest path.
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int sendOn(int fd, const std::string& path, const std::vector<uint8_t>& bytes) {
    const sockaddr_un addr = addressOf(path);
    const ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return n < 0 ? errno : 0;
}

}  // namespace

LocalClientSocket::LocalClientSocket(const std::string& path) : path(path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket file left at the path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    const sockaddr_un addr = addressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
    }
}

LocalClientSocket::~LocalClientSocket() {
    close(fd);
    unlink(path.c_str());
}

int LocalClientSocket::sendTo(const std::string& to, const std::vector<uint8_t>& bytes) {
    return sendOn(fd, to, bytes);
}

std::optional<std::vector<uint8_t>> LocalClientSocket::receive(int timeoutMs) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    // An empty datagram gives an empty vector, which differs from the nullopt of a timeout or an
    // error.
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

int LocalClientSocket::sendFromAnywhere(const std::string& path,
                                        const std::vector<uint8_t>& bytes) {
    // Never bound, so the receiver gets no sender path to answer to.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int result = sendOn(fd, path, bytes);
    close(fd);
    return result;
}

}  // namespace tembro::test
