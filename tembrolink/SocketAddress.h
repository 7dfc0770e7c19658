#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

// A unix socket's address for a path, as bind and connect take it: the
// whole record, so that a path may use every character of it but the
// terminating one (107 on Linux).
class SocketAddress {
  public:
    // 0, or -ENAMETOOLONG when `path` does not fit.
    int set(const std::string& path);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
    socklen_t size() const { return sizeof addr; }

  private:
    sockaddr_un addr{};
};
