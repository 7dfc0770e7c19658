#include "service/ServiceNotifier.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// A manager that reads its socket late must not hold up the main loop, which
// also looks at the pause request: a send waits this long at most for room
// in the socket's queue.
constexpr timeval kSendWait{1, 0};

}  // namespace

ServiceNotifier::ServiceNotifier(const char* socketName) {
    if (socketName == nullptr || *socketName == '\0') {
        return;
    }
    if (!addressOf(socketName, &address, &addressLength)) {
        printf("NOTIFY_SOCKET '%s' is not a unix socket address: no notifications\n", socketName);
        return;
    }
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("could not create the notification socket: %s\n", strerror(errno));
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendWait, sizeof kSendWait);
}

ServiceNotifier::~ServiceNotifier() {
    if (fd >= 0) {
        close(fd);
    }
}

bool ServiceNotifier::addressOf(const char* socketName, sockaddr_un* out, socklen_t* length) {
    const size_t size = strlen(socketName);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socketName[0] == '/') {
        // The path and its terminating zero.
        if (size >= sizeof a.sun_path) {
            return false;
        }
        memcpy(a.sun_path, socketName, size + 1);
        *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    } else if (socketName[0] == '@' && size > 1) {
        // An abstract name is all the bytes after the leading zero, and no
        // more: the address's length is part of the name.
        if (size > sizeof a.sun_path) {
            return false;
        }
        memcpy(a.sun_path + 1, socketName + 1, size - 1);
        *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool ServiceNotifier::notify(const std::string& message) {
    if (fd < 0) {
        return false;
    }
    const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
    const bool ok = sent == static_cast<ssize_t>(message.size());
    if (!ok && !failing) {
        printf("could not notify the service manager: %s\n",
               sent < 0 ? strerror(errno) : "the message was cut short");
    }
    failing = !ok;
    return ok;
}
