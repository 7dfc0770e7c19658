#pragma once

#include <cstddef>
#include <cstdint>

// What the link's receiver needs of the line it reads: a wait for input, a
// read of what is there, on the port's own clock, and, for a line that has
// gone, a close and an open again. The serial device is one such port
// (SerialLinkPort), the simulator's end of the line another, and a test's
// table of bytes and times a third.
class LinkPort {
  public:
    // Microseconds on a monotonic clock; only differences count.
    using Micros = uint64_t;

    // What ended a wait.
    enum class Wake {
        Ready,    // bytes may be there, or the deadline has passed
        Stopped,  // the wait was interrupted: the link stops
        HungUp,   // the port reports a hang-up or an error
    };

    struct Read {
        // Bytes read; 0 when nothing is there yet; -1 when the read failed.
        int32_t count;
        // When the read was made.
        Micros at;
        // Of a failed read, its errno.
        int error;
    };

    virtual ~LinkPort() = default;

    // Sleeps until the port may have bytes to read or `deadline` (0: none)
    // has passed. `bytesDue`: the bytes that would make whole the frame the
    // reader holds (0: none it knows of), which a port that looks on a timer
    // need not look for before the line can have brought them. A closed
    // port waits for the deadline alone.
    virtual Wake waitForInput(Micros deadline, size_t bytesDue) = 0;
    // One read of whatever the port holds, at most `size` bytes.
    virtual Read readAvailable(unsigned char* buffer, size_t size) = 0;
    // Opens the line again with the steps that first opened it; false while
    // it is not there.
    virtual bool reopen() = 0;
    // Closes a line that has gone.
    virtual void close() = 0;
};
