#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/tembroreplay/ReplayPlan.h"
#include "tools/tembroreplay/SessionRecord.h"

// A recorded session beside its replay, records of the same end of the line
// both: for each client and outcome, how many the recording has and how
// many the replay; the frames whose client or outcome is not what it was,
// or that one of the two lacks; and how far the replay's gaps between timed
// frames were from those the plan meant. In each direction the k-th
// recorded record of some bytes pairs with the k-th replayed record of the
// same bytes, so that frames whose order changed with the daemon's latency
// still pair. Pure: records in, figures out.
class OutcomeComparison {
  public:
    struct Count {
        uint8_t client = 0;
        tembro::capture::Outcome outcome = tembro::capture::Outcome::Delivered;
        size_t recorded = 0;
        size_t now = 0;
    };

    // One side of a frame that differs.
    struct Seen {
        bool present = false;
        uint8_t client = 0;
        tembro::capture::Outcome outcome = tembro::capture::Outcome::Delivered;
    };

    struct Difference {
        // In the recording, after its first record: the recorded frame's
        // time, or for a frame only the replay has, that of the recorded
        // frame before it.
        std::chrono::microseconds at{0};
        tembro::capture::Direction direction = tembro::capture::Direction::FromCoprocessor;
        // The frame's message type; -1 for fewer than two bytes.
        int type = -1;
        Seen recorded;
        Seen now;
    };

    struct TimingError {
        // Gaps measured; none when the replay had no two timed frames.
        size_t gaps = 0;
        std::chrono::microseconds median{0};
        std::chrono::microseconds p99{0};
    };

    struct Result {
        // Every client and outcome either side has, by client, then outcome.
        std::vector<Count> counts;
        // In the recording's order.
        std::vector<Difference> differences;
        TimingError timing;

        bool same() const { return differences.empty(); }
    };

    // `records` are the session's and `plan` its replay's plan; `now` what
    // the replay's capture holds, in its order.
    static Result compare(const std::vector<SessionRecord>& records, const ReplayPlan& plan,
                          const std::vector<SessionRecord>& now);
};
