#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/tembroclient/SocketWait.h"

// A connection to the daemon's monitor socket: one command sent, its status
// line read, then whatever the daemon streams. Whoever answers at the path
// must be root, the daemon's user (tembro::kDaemonUserName) or this user
// (a daemon run by hand): anybody else may have put a socket there first,
// and is neither told a command nor believed.
class MonitorConnection {
  public:
    MonitorConnection() = default;
    ~MonitorConnection();

    MonitorConnection(const MonitorConnection&) = delete;
    MonitorConnection& operator=(const MonitorConnection&) = delete;

    // Connects, sends `command` and reads the status line: true on "ok",
    // else false with `error` set (the daemon's refusal, or why it could
    // not be asked).
    bool open(const std::string& socketPath, const std::string& command, std::string& error);
    // Tells the daemon that this end is done (a capture: it then sends
    // what it still holds for this end, and closes); receive() goes on.
    void finish();

    static constexpr long kNothing = SocketWait::kNothing;
    // Up to `size` bytes within `timeoutMs`: their count, 0 once the daemon
    // has closed, kNothing when none came, -1 on error (EINTR included, so
    // a signal ends the wait).
    long receive(uint8_t* buf, size_t size, int timeoutMs);
    // Bytes that came with the status line, taken first by receive().
    std::string pending;

  private:
    int fd = -1;
};
