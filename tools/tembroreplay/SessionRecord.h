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
// microseconds), and the line's bytes.
struct SessionRecord {
    uint64_t wallMicros = 0;
    tembro::capture::Direction direction = tembro::capture::Direction::FromCoprocessor;
    uint8_t client = 0;
    tembro::capture::Outcome outcome = tembro::capture::Outcome::Delivered;
    std::vector<uint8_t> bytes;
};
