/*
 * Builds a zeroed Unix socket address, refusing a path that leaves no room for its terminating
 * zero.
 */
#include "tembrolink/SocketAddress.h"

#include <cerrno>
#include <cstring>

int SocketAddress::set(const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return -ENAMETOOLONG;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return 0;
}
