#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/tembroclient/SocketWait.h"

// The client process's own end of a socket pair: bound to the path the daemon
// sends to, sending to the path the daemon receives on. Closing it removes the
// socket file it bound.
class ClientSocket {
  public:
    ClientSocket() = default;
    ~ClientSocket();

    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Binds `ownPath`, replacing a stale socket file left by an earlier run
    // but never one another process is still bound to. False with `error` set.
    bool open(const std::string& ownPath, std::string& error);
    // One datagram to `daemonPath`. False with `error` set.
    bool sendTo(const std::string& daemonPath, const uint8_t* data, size_t len, std::string& error);
    static constexpr long kNothing = SocketWait::kNothing;

    // Waits up to `timeoutMs` for a datagram. The datagram's length, kNothing
    // when none came, -1 on error (EINTR included, so a signal ends the wait).
    long receive(uint8_t* buf, size_t size, int timeoutMs);

  private:
    int fd = -1;
    std::string boundPath;
};
