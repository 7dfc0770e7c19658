#pragma once

#include <cstddef>
#include <cstdint>

// What the link's receiver needs of the line it reads: a wait for input and
// a read of what is there, on the port's own clock. The serial device is one
// such port (SerialLinkPort), the simulator's end of the line another, and a
// test's table of bytes and times a third.
class LinkPort {
  public:
    // Microseconds on a monotonic clock; only differences count.
    using Micros = uint64_t;

    struct Read {
        // Bytes read; 0 when nothing is there; -1 when the port is closed or
        // has failed.
        int32_t count;
        // When the read was made.
        Micros at;
    };

    virtual ~LinkPort() = default;

    // Sleeps until the port may have bytes to read or `deadline` (0: none)
    // has passed; false when the wait was interrupted (the link stops).
    virtual bool waitForInput(Micros deadline) = 0;
    // One read of whatever the port holds, at most `size` bytes.
    virtual Read readAvailable(unsigned char* buffer, size_t size) = 0;
};
