#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A client process's own datagram socket, bound at the path the daemon sends
// to. It is bound in a private directory first, given its mode (0660) and the
// client group there, and only then linked to its path, so it is never
// reachable with a wider mode, without touching the process's umask (which
// other threads share). Closing removes the path while it still names this
// socket.
class BoundSocket {
  public:
    BoundSocket() = default;
    ~BoundSocket();

    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    // Binds `path` (in the directory `dir`); a socket file nobody is bound to
    // any more is replaced, a live one is not. 0, or -EADDRINUSE,
    // -ENAMETOOLONG or the negative errno of the step that failed.
    int open(const std::string& dir, const std::string& path);

    // One datagram to `path`: 0 or the negative errno.
    int sendTo(const std::string& path, const uint8_t* data, size_t length) const;

    // One datagram into `buf` within `timeoutMs` (-1: no limit): its whole
    // length (which may exceed `size`; the rest is lost), -EAGAIN when none
    // came, or the negative errno (-EINTR on a signal).
    long receive(uint8_t* buf, size_t size, int timeoutMs) const;

    int descriptor() const { return fd; }

  private:
    int fd = -1;
    std::string boundPath;
    dev_t device = 0;
    ino_t inode = 0;
};
