#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tembroclient/ClientSocket.h"

// One local client of the daemon: its own bound socket and the path the
// daemon receives its requests on.
class DaemonClient {
  public:
    // Binds `ownPath`; requests go to `daemonPath`.
    bool open(const std::string& ownPath, const std::string& daemonPath);

    // Sends one datagram to the daemon; false when it could not.
    bool send(const std::vector<uint8_t>& datagram);
    // Sends `request` and waits up to `timeoutMs` for one datagram back;
    // false when none came.
    bool exchange(const std::vector<uint8_t>& request, int timeoutMs);
    // Waits up to `timeoutMs` for one datagram; its length, or -1 when none
    // came. The datagram stays at data() until the next call.
    long receive(int timeoutMs);
    const uint8_t* data() const { return buffer.data(); }

  private:
    ClientSocket socket;
    std::string daemonPath;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};
