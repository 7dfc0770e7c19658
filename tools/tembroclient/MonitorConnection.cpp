/*
 * Opens a stream to the daemon's monitor in a fixed order: connect, check who serves the socket,
 * send the command, read the status line. Bytes that arrive behind that line are kept in pending,
 * and receive() hands them out before it reads the socket again. When open() fails after creating
 * the socket, the descriptor stays in fd until the destructor closes it.
 */
#include "tools/tembroclient/MonitorConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tembrolink/Trust.h"

MonitorConnection::~MonitorConnection() {
    if (fd >= 0) {
        close(fd);
    }
}

bool MonitorConnection::open(const std::string& socketPath, const std::string& command,
                             std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + socketPath;
        return false;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot reach the daemon's monitor at " + socketPath + ": " + std::strerror(errno);
        return false;
    }
    ucred server{};
    socklen_t length = sizeof server;
    // The kernel supplies the peer's uid, and it is checked before the command goes out.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) {
        error = std::string("cannot tell who serves ") + socketPath + ": " + std::strerror(errno);
        return false;
    }
    if (!Trust::trustedOwner(server.uid)) {
        error = socketPath + " is served by uid " + std::to_string(server.uid) +
                ", neither root nor the daemon's user: not asking it";
        return false;
    }
    const std::string line = command + "\n";
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        error = std::string("cannot send to the daemon's monitor: ") + std::strerror(errno);
        return false;
    }
    std::string status;
    char chunk[256];
    size_t end;
    // A stream keeps no message boundaries: the status may come in pieces, or with data behind it.
    while ((end = status.find('\n')) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            error = "the daemon's monitor closed the connection without an answer";
            return false;
        }
        status.append(chunk, static_cast<size_t>(n));
    }
    // Taken before resize() cuts it off: "ok\nlink" leaves "link" here and "ok" as the status.
    pending = status.substr(end + 1);
    status.resize(end);
    if (status != "ok") {
        error = "the daemon's monitor says: " + status;
        return false;
    }
    return true;
}

void MonitorConnection::finish() {
    // Closes only the sending half, so the daemon sees the end of input while its data can still
    // arrive.
    shutdown(fd, SHUT_WR);
}

long MonitorConnection::receive(uint8_t* buf, size_t size, int timeoutMs) {
    // Served without waiting and not topped up from the socket: 10 pending bytes read 4 at a time
    // come as 4, 4 and 2.
    if (!pending.empty()) {
        const size_t n = std::min(size, pending.size());
        std::memcpy(buf, pending.data(), n);
        pending.erase(0, n);
        return static_cast<long>(n);
    }
    return SocketWait::receive(fd, buf, size, timeoutMs);
}
