#pragma once

#include <cstdint>
#include <vector>

#include "protocol/LinkCapture.h"

// Which end of the line a capture was taken at: the daemon's (its monitor:
// every record names its client and the daemon's outcome) or the
// co-processor's (the simulator's: what it wrote was "sent", what it read
// "delivered", and no record names a client).
enum class RecordedAt { Daemon, Coprocessor };

// One record of the line, owned: which way, for which client (0 none, else
// 1 + its index in clients::kAll), with what outcome, when (wall clock,
// microseconds), and the line's bytes; or a note of the daemon's of the
// line's going (why, as text) or its return.
struct SessionRecord {
    uint64_t wallMicros = 0;
    tembro::capture::Direction direction = tembro::capture::Direction::FromCoprocessor;
    uint8_t client = 0;
    tembro::capture::Outcome outcome = tembro::capture::Outcome::Delivered;
    std::vector<uint8_t> bytes;

    bool isLineNote() const {
        return direction == tembro::capture::Direction::Note &&
               (outcome == tembro::capture::Outcome::LineGone ||
                outcome == tembro::capture::Outcome::LineBack);
    }
    // Of a note of the line's return (4 bytes, big-endian): how long it was
    // away, in ms.
    uint32_t awayMs() const {
        return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    }
};
