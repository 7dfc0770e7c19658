#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tembrolink/Deadline.h"
#include "tembrolink/FileDescriptor.h"

// The socket a client's requests go out by: unnamed, connected to the
// daemon's socket for the client, so that a send never blocks (it is made
// with MSG_DONTWAIT) and the kernel says when the daemon's socket has room
// again (poll for POLLOUT), which it cannot for a send to an address. The
// daemon's socket is believed only when it is a socket of a trusted owner
// (Trust), looked at on each connect.
//
// A connection is made at the first send, and again when the daemon's
// socket refused one (the daemon went away) or `probe` finds another
// socket at the path: a connection to a new socket after the one before was
// lost is a restart of the daemon.
class DaemonSocket {
  public:
    explicit DaemonSocket(std::string path) : path(std::move(path)) {}

    struct Outcome {
        // 0, or a negative errno.
        int result;
        // The daemon was found restarted on the way.
        bool restarted;
    };

    // Sends one datagram, waiting for room until `deadline` or until
    // `wakeFd` is readable: 0, -EAGAIN (not sent in time), -ECANCELED
    // (woken), -EINTR, or the negative errno of connecting or sending
    // (-ENOENT, -ECONNREFUSED: the daemon is not running; -EPERM: the socket
    // is not the daemon's). Thread-safe.
    Outcome send(const uint8_t* data, size_t length, const Deadline& deadline, int wakeFd);

    // Whether a live socket of a trusted owner is at the path: result 1, 0
    // when none is (-ENOENT, -ECONNREFUSED), or the negative errno (-EPERM:
    // not the daemon's). Thread-safe.
    Outcome probe();

  private:
    // Connects anew when the connection `seen` is still the current one
    // (another thread may have made a new one meanwhile); `lock` held.
    Outcome reconnect(unsigned seen);
    int connectNew(bool& restarted);

    const std::string path;
    std::mutex lock;
    FileDescriptor fd;
    // Counts connections, so that a thread knows whether the one it failed
    // on is still the current one.
    unsigned connection = 0;
    bool connected = false;
    // A daemon's socket was connected to once, and its socket file is known.
    bool hadDaemon = false;
    // The connection was lost (refused) since.
    bool lostDaemon = false;
    dev_t device = 0;
    ino_t inode = 0;
};
