#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A program writing straight to the serial line, without the daemon: the
// baseline the daemon's figures are set against. Sends one frame and waits
// for one whole frame back. On a device whose poll cannot be trusted (the
// driver's file, always reported ready) it looks again every
// kNoPollLookMicros instead, as a simple program on the controller would.
class DirectLine {
  public:
    DirectLine() = default;
    ~DirectLine();

    DirectLine(const DirectLine&) = delete;
    DirectLine& operator=(const DirectLine&) = delete;

    static constexpr long kNoPollLookMicros = 50;

    // Opens the line raw and drops whatever it held. `pollWorks` false: the
    // device's poll says nothing, reads find EAGAIN or 0 when it is empty.
    bool open(const std::string& devicePath, bool pollWorks = true);

    // Writes `request` and waits up to `timeoutMs` for one whole frame;
    // false when none came.
    bool exchange(const std::vector<uint8_t>& request, int timeoutMs);
    // Waits up to `timeoutMs` for one whole frame; its length, header
    // included, or -1 when none came. The frame stays at data() until the
    // next call.
    long receive(int timeoutMs);
    const uint8_t* data() const { return buffer.data(); }

  private:
    bool readExactly(uint8_t* into, size_t count, int timeoutMs);

    // Waits for bytes by looking every kNoPollLookMicros; false after `timeoutMs`.
    bool readLooking(uint8_t* into, size_t count, int timeoutMs);

    int fd = -1;
    bool pollWorks_ = true;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4 + 65535);
};
