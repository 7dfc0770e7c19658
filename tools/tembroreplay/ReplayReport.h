#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tembroreplay/OutcomeComparison.h"
#include "tools/tembroreplay/SessionRecord.h"

// The outcome report of a replay, as text for a person and as one JSON
// object: what was played and how, for each client and outcome the count
// recorded and the count now, each absence of the line and how it ended,
// then the first frames that differ, each with its time, type, client and
// both outcomes, the timing error, and notes.
class ReplayReport {
  public:
    struct Facts {
        std::string file;
        RecordedAt recordedAt = RecordedAt::Daemon;
        // The records compared, and the times of the first and the last
        // after the file's first record.
        size_t records = 0;
        std::chrono::microseconds from{0};
        std::chrono::microseconds to{0};
        double speed = 1.0;
        bool readsAsRecorded = true;
        // How long playing took; negative where nothing was played (a
        // capture compared with another).
        std::chrono::microseconds played{-1};
        // Records the daemon's monitor dropped, in the recording and now.
        uint64_t lostRecorded = 0;
        uint64_t lostNow = 0;
        // What else the reader should know, a sentence each.
        std::vector<std::string> notes;
    };

    // How many differing frames the text lists.
    static constexpr size_t kListed = 20;

    static std::string text(const Facts& facts, const OutcomeComparison::Result& result);
    static std::string json(const Facts& facts, const OutcomeComparison::Result& result);
    // A capture's client number by the client's name; "none" for 0.
    static std::string clientName(uint8_t number);
    // "max" for an infinite speed, else the number.
    static std::string speedName(double speed);
};
