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
// socket, in the process that bound it only: a child that inherited the
// socket leaves it to its parent.
class BoundSocket {
  public:
    BoundSocket() = default;
    ~BoundSocket();

    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

    // Binds `path` (in the directory `dir`); a socket file nobody is bound to
    // any more is replaced, a live one is not. 0, or -EADDRINUSE,
    // -ENAMETOOLONG (`path` is longer than a socket address holds) or the
    // negative errno of the step that failed.
    int open(const std::string& dir, const std::string& path);

    // One datagram waiting into `buf`, without waiting: its whole length
    // (which may exceed `size`; the rest is lost), -EAGAIN when none is
    // there, or the negative errno.
    long receive(uint8_t* buf, size_t size) const;

    int descriptor() const { return fd; }

  private:
    // Binds the socket at `staged` in the private directory `privateDir`.
    int bindStaged(const std::string& privateDir, const std::string& staged);

    int fd = -1;
    std::string boundPath;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;
};
