#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/LinkProtocol.h"

#include "tools/tembroreplay/ReplayPlan.h"
#include "tools/tembroreplay/SessionRecord.h"

// A recorded session beside its replay, records of the same end of the line
// both: for each client and outcome, how many the recording has and how
// many the replay; the frames whose client or outcome is not what it was,
// or that one of the two lacks; and how far the replay's gaps between timed
// frames were from those the plan meant. In each direction the k-th
// recorded record of some bytes pairs with the k-th replayed record of the
// same bytes, so that frames whose order changed with the daemon's latency
// still pair; the daemon's notes of the line's going and return pair by
// their outcome alone (their text, why it went and how long it was away,
// is the line's, not the daemon's doing). Pure: records in, figures out.
//
// Each absence of the line is told beside how it was replayed: a return is
// as recorded when the daemon had the line back at most kBackLater after
// the replay brought it back, or at most kBackSooner before (by the time it
// was away in the daemon's note, against how long the replay kept it away,
// or else how long the plan meant to). The daemon finds a line that is back
// within one gap of its back-off (kLineSearchLongest), and notices a line
// gone on a port without poll only after kLineGoneAfterFailures failed
// reads, each up to kLookIdle apart; kAllowance is for a loaded machine's
// wake-ups. Notes the replay itself caused, where the window cuts an
// absence (the line taken away at its start, or brought back after its
// end), are not compared.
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

    struct Absence {
        // When the line went in the recording (ReplayPlan::Absence).
        std::chrono::microseconds at{0};
        // Whether the window holds its going, and its return.
        bool goneInWindow = true;
        bool backInWindow = true;
        // Why the line went, as the daemon's notes say; empty where none.
        std::string whyRecorded;
        std::string whyNow;
        // How long it was away, ms: recorded, as the replay kept it away,
        // as the daemon had it now, and what the replay meant (as played,
        // else as planned); -1 where not known.
        long long recordedMs = -1;
        long long playedMs = -1;
        long long nowMs = -1;
        long long meantMs = -1;
        // Back as recorded, within the tolerance; an absence whose return
        // the window does not hold is not judged.
        bool endedAlike = true;
    };

    static constexpr std::chrono::milliseconds kAllowance{100};
    static constexpr std::chrono::milliseconds kBackLater =
        tembro::limits::kLineSearchLongest + kAllowance;
    static constexpr std::chrono::milliseconds kBackSooner =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            tembro::limits::kLookIdle * tembro::limits::kLineGoneAfterFailures) +
        kAllowance;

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
        // The plan's, in order.
        std::vector<Absence> absences;
        TimingError timing;

        bool same() const {
            return differences.empty() &&
                   std::all_of(absences.begin(), absences.end(),
                               [](const Absence& absence) { return absence.endedAlike; });
        }
    };

    // `records` are the session's and `plan` its replay's plan; `now` what
    // the replay's capture holds, in its order; `away`, how long the replay
    // kept each absence away, where it was played.
    static Result compare(const std::vector<SessionRecord>& records, const ReplayPlan& plan,
                          const std::vector<SessionRecord>& now,
                          const std::vector<std::chrono::microseconds>& away = {});
};
