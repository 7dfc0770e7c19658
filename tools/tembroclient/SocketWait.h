#pragma once

#include <cstddef>
#include <cstdint>

// Waiting on one of the tool's sockets for what the daemon sends.
class SocketWait {
  public:
    static constexpr long kNothing = -2;
    // Up to `size` bytes from `fd` within `timeoutMs`: recv's count (0 once a
    // stream has closed), kNothing when none came, -1 on error (EINTR
    // included, so a signal ends the wait).
    static long receive(int fd, uint8_t* buf, size_t size, int timeoutMs);
};
