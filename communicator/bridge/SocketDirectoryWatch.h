#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Tells which of a few socket paths may now name another file than before:
// an inotify watch on their directories for entries created, removed,
// renamed, or changed in owner or mode. One descriptor for a poll; reading
// it never blocks.
class SocketDirectoryWatch {
  public:
    // At most this many paths, one bit each in what changes() returns.
    static constexpr size_t kMaxPaths = 32;

    SocketDirectoryWatch();
    ~SocketDirectoryWatch();

    SocketDirectoryWatch(const SocketDirectoryWatch&) = delete;
    SocketDirectoryWatch& operator=(const SocketDirectoryWatch&) = delete;

    // Watches `path`; its number (its bit in changes()), or -1 with `error`
    // set when it cannot be watched.
    int add(const std::string& path, std::string* error);
    // Reads the events that have come: bit N set when path N may have
    // changed (every bit when the kernel dropped events); 0 when none came.
    uint32_t changes();

    // For poll (POLLIN); -1 when the system gave no inotify descriptor.
    int descriptor() const { return fd; }

  private:
    struct Watched {
        int watch;
        std::string name;
    };

    int fd = -1;
    std::vector<Watched> paths;
};
