/*
 * Binds one end of a pair of Unix datagram sockets and exchanges datagrams with the daemon's end.
 * open() has to succeed before sendTo() and receive(), which both use the descriptor it leaves in
 * fd. The bound path is kept beside it, so that the destructor can remove the socket file.
 */
#include "tools/tembroclient/ClientSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool fillAddress(sockaddr_un& addr, const std::string& path, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL: where sun_path holds 108 bytes, 107 characters
    // pass and 108 are refused rather than cut short.
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long (at most " + std::to_string(sizeof addr.sun_path - 1) +
                " characters): " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file nobody is bound to refuses connections.
bool isStale(const sockaddr_un& addr) {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    // Any other outcome of the probe, a missing permission for example, counts as in use, so the
    // file stays.
    const bool refused =
        connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED;
    close(probe);
    return refused;
}

}  // namespace

ClientSocket::~ClientSocket() {
    // A failed open() puts fd back to -1, so a path it could not bind is not unlinked here.
    if (fd >= 0) {
        close(fd);
        unlink(boundPath.c_str());
    }
}

bool ClientSocket::open(const std::string& ownPath, std::string& error) {
    sockaddr_un addr;
    if (!fillAddress(addr, ownPath, error)) {
        return false;
    }
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("could not create a socket: ") + std::strerror(errno);
        return false;
    }
    // Owner and group only, as the daemon's own sockets.
    const mode_t oldMask = umask(0117);
    // bind() creates the socket file with mode 0777 less the mask, here 0660. The mask belongs to
    // the whole process, so the old one is put back whether or not this succeeds.
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (bound != 0 && errno == EADDRINUSE && isStale(addr)) {
        unlink(ownPath.c_str());
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    const int bindErrno = errno;
    umask(oldMask);
    if (bound != 0) {
        error = bindErrno == EADDRINUSE
                    ? "another process is bound to " + ownPath
                    : "could not bind " + ownPath + ": " + std::strerror(bindErrno);
        close(fd);
        fd = -1;
        return false;
    }
    boundPath = ownPath;
    return true;
}

bool ClientSocket::sendTo(const std::string& daemonPath, const uint8_t* data, size_t len,
                          std::string& error) {
    sockaddr_un addr;
    if (!fillAddress(addr, daemonPath, error)) {
        return false;
    }
    if (sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) >= 0) {
        return true;
    }
    switch (errno) {
        // ENOENT is a missing socket file, ECONNREFUSED one that nobody is bound to.
        case ENOENT:
        case ECONNREFUSED:
            error = "the daemon is not listening on " + daemonPath + " (is tembrocommd running?)";
            break;
        case EACCES:
            error = "permission denied on " + daemonPath +
                    " (the daemon admits its own user and group tembro)";
            break;
        default:
            error = "could not send to " + daemonPath + ": " + std::strerror(errno);
    }
    return false;
}

long ClientSocket::receive(uint8_t* buf, size_t size, int timeoutMs) {
    return SocketWait::receive(fd, buf, size, timeoutMs);
}
