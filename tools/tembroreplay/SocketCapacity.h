#pragma once

#include <cstddef>

// How many datagrams a client's socket holds on this machine before a
// sender must wait (the daemon then queues), measured on a socket of its
// own as the daemon sends: from a second socket connected to it, without
// waiting, until the kernel refuses. A replay needs it to know where a
// client that fell behind stopped reading.
class SocketCapacity {
  public:
    // The count, or `fallback` where it cannot be measured.
    static size_t measure(size_t fallback);
};
