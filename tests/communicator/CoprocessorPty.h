#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Stands in for the co-processor: the master side of a pseudo-terminal whose
// slave the dispatcher opens as its serial device.
class CoprocessorPty {
  public:
    CoprocessorPty();
    ~CoprocessorPty();

    CoprocessorPty(const CoprocessorPty&) = delete;
    CoprocessorPty& operator=(const CoprocessorPty&) = delete;

    const std::string& devicePath() const { return slavePath; }

    // Up to `count` bytes written by the daemon, returning early once
    // `timeoutMs` pass without a new byte.
    std::vector<uint8_t> readBytes(size_t count, int timeoutMs);
    // One whole frame (header and the payload it announces), or what arrived
    // of it before the timeout.
    std::vector<uint8_t> readFrame(int timeoutMs);
    void write(const std::vector<uint8_t>& bytes);

    static std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& payload);

  private:
    int master = -1;
    std::string slavePath;
};
