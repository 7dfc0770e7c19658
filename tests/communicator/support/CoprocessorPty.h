#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The far end of the serial line, under the test's own control: a
// pseudo-terminal whose slave the code under test opens as its serial device
// while the test reads and writes the master. The slave is also held open
// here, so that the line stays up while the code under test has it closed.
// (The simulator's core plays a co-processor that answers on its own; this
// is for tests that decide byte by byte what comes back and when.)
class CoprocessorPty {
  public:
    // Throws std::runtime_error when no pseudo-terminal can be had.
    CoprocessorPty();
    ~CoprocessorPty();

    CoprocessorPty(const CoprocessorPty&) = delete;
    CoprocessorPty& operator=(const CoprocessorPty&) = delete;

    const std::string& devicePath() const { return slavePath; }
    // The line's settings as the code under test left them.
    termios lineSettings() const;

    // Up to `count` bytes written by the code under test, returning early
    // once `timeoutMs` pass without a new byte.
    std::vector<uint8_t> readBytes(size_t count, int timeoutMs);
    // One whole frame (header and the payload it announces), or what arrived
    // of it before the timeout.
    std::vector<uint8_t> readFrame(int timeoutMs);
    // Writes all of `bytes`, waiting while the line is full.
    void write(const std::vector<uint8_t>& bytes);

  private:
    int master = -1;
    int holder = -1;
    std::string slavePath;
};
