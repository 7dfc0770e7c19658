#include "tembrolink/MonitorCounters.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tembrolink/Trust.h"

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

}  // namespace

int MonitorCounters::fetch(const std::string& socketPath, int timeoutMs,
                           std::vector<Counter>& counters) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        return -ENAMETOOLONG;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0 ||
        connect(socket.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return -errno;
    }
    ucred server{};
    socklen_t length = sizeof server;
    if (getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) {
        return -errno;
    }
    if (!Trust::trustedOwner(server.uid)) {
        return -EPERM;
    }
    static const char kCommand[] = "stats\n";
    if (send(socket.fd, kCommand, sizeof kCommand - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kCommand - 1)) {
        return -errno;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd readable{socket.fd, POLLIN, 0};
        const int ready = poll(&readable, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0) {
            return -errno;
        }
        if (ready == 0) {
            return -ETIMEDOUT;
        }
        const ssize_t n = recv(socket.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            return -errno;
        }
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
            if (*rest != '\0' || errno != 0 || number < 0) {
                return false;
            }
        }
        counters.emplace_back(line.substr(0, space), number);
    }
    return true;
}
