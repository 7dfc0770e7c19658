/*
 * Asks the monitor socket for its statistics over a fresh connection and turns the answer into
 * name and number pairs. fetch connects within the deadline, checks who serves the socket before
 * sending the command, and reads until the other end closes. Only then does it look at the status
 * line and hand the rest to parse. Errors before that point leave the caller's vector as it was.
 */
#include "tembrolink/MonitorCounters.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tembrolink/FileDescriptor.h"
#include "tembrolink/SocketAddress.h"
#include "tembrolink/Trust.h"

namespace {

// What SO_SNDTIMEO takes for the time left: zero for none, else at least a
// millisecond.
timeval sendLimit(const Deadline& deadline) {
    const int left = deadline.millisecondsLeft();
    // A zero timeval would mean no limit at all, so a deadline with 0 ms left becomes 1 ms. With
    // 1500 ms left, tv_sec is 1 and tv_usec 500000.
    const long ms = left < 0 ? 0 : std::max(1, left);
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    return limit;
}

}  // namespace

int MonitorCounters::fetch(const std::string& socketPath, const Deadline& deadline,
                           std::vector<Counter>& counters) {
    SocketAddress addr;
    if (addr.set(socketPath) != 0) {
        return -ENAMETOOLONG;
    }
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return -errno;
    }
    // A connect waits while the monitor's backlog is full (a stopped daemon
    // takes no connection): only as long as the socket's send timeout.
    const timeval limit = sendLimit(deadline);
    if (setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        return -errno;
    }
    if (connect(socket.get(), addr.get(), addr.size()) != 0) {
        // A connect that runs into the send timeout reports EAGAIN or EINPROGRESS rather than
        // ETIMEDOUT.
        return errno == EAGAIN || errno == EINPROGRESS ? -ETIMEDOUT : -errno;
    }
    ucred server{};
    socklen_t length = sizeof server;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) {
        return -errno;
    }
    if (!Trust::trustedOwner(server.uid)) {
        return -EPERM;
    }
    static const char kCommand[] = "stats\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the calling process.
    if (send(socket.get(), kCommand, sizeof kCommand - 1, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(sizeof kCommand - 1)) {
        return -errno;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = deadline.wait(&readable, 1);
        if (ready != 0) {
            return ready;
        }
        const ssize_t n = recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            return -errno;
        }
        // Zero bytes means the peer has closed, which is the only mark of a complete answer.
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    const size_t end = text.find('\n');
    if (end == std::string::npos) {
        return -EPROTO;
    }
    const std::string status = text.substr(0, end);
    if (status != "ok") {
        if (status.find("not allowed") != std::string::npos) {
            return -EACCES;
        }
        return status.find("busy") != std::string::npos ? -EBUSY : -EPROTO;
    }
    return parse(text.substr(end + 1), counters) ? 0 : -EPROTO;
}

bool MonitorCounters::parse(const std::string& text, std::vector<Counter>& counters) {
    counters.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // A last line without a newline still counts; at then lands past the end and stops the
            // loop.
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        if (space == 0 || space == std::string::npos || space + 1 == line.size()) {
            return false;
        }
        const std::string value = line.substr(space + 1);
        int64_t number = -1;
        if (value != "-") {
            char* rest = nullptr;
            errno = 0;
            number = std::strtoll(value.c_str(), &rest, 10);
            // The whole value must be a number from 0 up: "12x" stops at the x, and an overflow
            // sets errno. That leaves -1 to mean "-" alone.
            if (*rest != '\0' || errno != 0 || number < 0) {
                return false;
            }
        }
        counters.emplace_back(line.substr(0, space), number);
    }
    return true;
}
