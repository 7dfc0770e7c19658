#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

// Tells the service manager how the daemon is doing, in its notification
// protocol: each message (lines of KEY=VALUE, e.g. "READY=1", "STATUS=...",
// "WATCHDOG=1") is one datagram to the unix socket that NOTIFY_SOCKET names,
// a path or, with a leading '@', an abstract name. Without the variable
// nothing is sent and no socket is made: the daemon runs as it always has.
class ServiceNotifier {
  public:
    // `socketName` is NOTIFY_SOCKET's value, nullptr when unset. A name that
    // is not a unix socket address is reported in one line and ignored.
    explicit ServiceNotifier(const char* socketName);
    ~ServiceNotifier();

    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool enabled() const { return fd >= 0; }

    // Sends `message` as one datagram; false when off or the send failed.
    // The first failure after a success is reported in one line.
    bool notify(const std::string& message);

    // The address NOTIFY_SOCKET's value names: an absolute path, or '@' and
    // an abstract name (without a terminating zero, which would be part of
    // the name). False for anything else, or a name too long for the
    // address.
    static bool addressOf(const char* socketName, sockaddr_un* address, socklen_t* length);

  private:
    int fd = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    bool failing = false;
};
