/*
 * Compares a replay with its recording in passes over the same records, each leaving something for
 * a later one. The first pass sorts the replay's line notes into goings and returns and marks
 * those left out of the comparison; the counts and the pairing both respect these marks. The
 * pairing, done one direction at a time, yields the differences and a map from recorded to
 * replayed records. The absences are then judged from the sorted notes, and the timing errors are
 * measured through that map, so both must come after the passes that fill them.
 */
#include "tools/tembroreplay/OutcomeComparison.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>

namespace {

using std::chrono::microseconds;
using tembro::capture::Direction;

// Sets `present`, which tells a real record of client 0 and outcome Delivered from a default Seen,
// the side that lacks the record.
OutcomeComparison::Seen seen(const SessionRecord& record) {
    OutcomeComparison::Seen side;
    side.present = true;
    side.client = record.client;
    side.outcome = record.outcome;
    return side;
}

// Reads the first two bytes high byte first: 0x12, 0x34 gives 0x1234. A type thus lies in 0 to
// 65535 and cannot be mistaken for -1. A note's bytes are not a frame, so it has no type however
// many it holds.
int typeOf(const SessionRecord& record) {
    if (record.direction == Direction::Note) {
        return -1;
    }
    return record.bytes.size() >= 2 ? record.bytes[0] << 8 | record.bytes[1] : -1;
}

// What pairs a recorded record with a replayed one: a frame's bytes, a
// note's outcome.
std::vector<uint8_t> keyOf(const SessionRecord& record) {
    // The client is left out of the key, so a note that changed client still pairs and is told as
    // one difference instead of two.
    if (record.direction == Direction::Note) {
        return {static_cast<uint8_t>(record.outcome)};
    }
    return record.bytes;
}

// Rounds to the nearest millisecond for times of zero or more: 1499 us gives 1, 1500 us gives 2.
long long milliseconds(microseconds time) {
    return (time.count() + 500) / 1000;
}

}  // namespace

OutcomeComparison::Result OutcomeComparison::compare(const std::vector<SessionRecord>& records,
                                                     const ReplayPlan& plan,
                                                     const std::vector<SessionRecord>& now,
                                                     const std::vector<microseconds>& away) {
    Result result;
    // The replay's notes of each absence, in order; and those it caused
    // itself, which are not compared.
    const std::vector<ReplayPlan::Absence>& absences = plan.absences();
    constexpr size_t kNone = ReplayPlan::Absence::kNone;
    std::vector<const SessionRecord*> goneNow;
    std::vector<const SessionRecord*> backNow;
    std::vector<bool> compared(now.size(), true);
    for (size_t i = 0; i < now.size(); ++i) {
        if (!now[i].isLineNote()) {
            continue;
        }
        const bool gone = now[i].outcome == tembro::capture::Outcome::LineGone;
        std::vector<const SessionRecord*>& notes = gone ? goneNow : backNow;
        // Goings and returns are numbered apart, so the k-th of either kind belongs to the plan's
        // k-th absence even when one of its two notes lies outside the window.
        const size_t k = notes.size();
        notes.push_back(&now[i]);
        // Where the window starts inside the first absence, absences[0].gone is kNone: the first
        // going is left out while its return is still compared. A note beyond the planned absences
        // stays in, so an unplanned loss of the line shows up as a difference.
        compared[i] = k >= absences.size() || (gone ? absences[k].gone : absences[k].back) != kNone;
    }

    // The map's order, client and then outcome, is the order the result's counts promise.
    std::map<std::pair<uint8_t, uint8_t>, Count> counts;
    // The first use of a pair creates its entry with both counts at zero, so an outcome only one
    // side has is listed with 0 for the other.
    auto count = [&](const SessionRecord& record) -> Count& {
        Count& entry = counts[{record.client, static_cast<uint8_t>(record.outcome)}];
        entry.client = record.client;
        entry.outcome = record.outcome;
        return entry;
    };
    for (const size_t index : plan.window()) {
        ++count(records[index]).recorded;
    }
    for (size_t i = 0; i < now.size(); ++i) {
        if (compared[i]) {
            ++count(now[i]).now;
        }
    }
    for (const auto& entry : counts) {
        result.counts.push_back(entry.second);
    }

    const uint64_t base = records.empty() ? 0 : records.front().wallMicros;
    // The unsigned difference is taken as signed, so a record stamped before the first one gets a
    // small negative time instead of a huge one.
    auto since = [&](const SessionRecord& record) {
        return microseconds{static_cast<int64_t>(record.wallMicros - base)};
    };
    std::map<size_t, size_t> nowOf;  // recorded record -> its replayed record
    // Going through the directions one by one keeps equal bytes sent in opposite directions from
    // pairing.
    for (const Direction direction :
         {Direction::FromCoprocessor, Direction::ToCoprocessor, Direction::Note}) {
        // The index lists run parallel to the pointer lists: position i within this direction is
        // record recordedIndex[i] of the whole session, which is what the timing below looks up.
        std::vector<size_t> recordedIndex;
        std::vector<const SessionRecord*> recorded;
        std::vector<size_t> replayedIndex;
        std::vector<const SessionRecord*> replayed;
        for (const size_t index : plan.window()) {
            if (records[index].direction == direction) {
                recordedIndex.push_back(index);
                recorded.push_back(&records[index]);
            }
        }
        for (size_t index = 0; index < now.size(); ++index) {
            if (now[index].direction == direction && compared[index]) {
                replayedIndex.push_back(index);
                replayed.push_back(&now[index]);
            }
        }
        auto differ = [&](const SessionRecord& record, Seen then, Seen later, microseconds at) {
            Difference difference;
            difference.at = at;
            difference.direction = direction;
            difference.type = typeOf(record);
            difference.recorded = then;
            difference.now = later;
            result.differences.push_back(difference);
        };
        // The k-th recorded record of some bytes pairs with the k-th
        // replayed one of the same bytes: frames whose order changed (a
        // reply and the frames sent unasked around it, as the daemon's
        // latency goes) still pair, however far apart they came.
        std::map<std::vector<uint8_t>, std::deque<size_t>> unpaired;
        for (size_t j = 0; j < replayed.size(); ++j) {
            unpaired[keyOf(*replayed[j])].push_back(j);
        }
        std::vector<long> pairedWith(replayed.size(), -1);
        for (size_t i = 0; i < recorded.size(); ++i) {
            const microseconds at = since(*recorded[i]);
            // Bytes the replay never had get a new, empty queue here, and so count as missing like
            // bytes whose replayed records are used up.
            std::deque<size_t>& alike = unpaired[keyOf(*recorded[i])];
            if (alike.empty()) {
                differ(*recorded[i], seen(*recorded[i]), Seen{}, at);
                continue;
            }
            // Takes the earliest replayed record still free. Recorded A B A against replayed B A A
            // pairs 0 with 1, 1 with 0 and 2 with 2, and leaves no difference.
            const size_t j = alike.front();
            alike.pop_front();
            pairedWith[j] = static_cast<long>(i);
            nowOf[recordedIndex[i]] = replayedIndex[j];
            // Equal keys leave the client and, for frames, the outcome to compare. The pair is
            // kept in `nowOf` even if these differ, so its timing still counts.
            if (recorded[i]->client != replayed[j]->client ||
                recorded[i]->outcome != replayed[j]->outcome) {
                differ(*recorded[i], seen(*recorded[i]), seen(*replayed[j]), at);
            }
        }
        // A replayed record none took: after the recorded record paired
        // with the replayed one before it.
        microseconds lastAt = recorded.empty() ? microseconds{0} : since(*recorded.front());
        for (size_t j = 0; j < replayed.size(); ++j) {
            if (pairedWith[j] >= 0) {
                lastAt = since(*recorded[static_cast<size_t>(pairedWith[j])]);
            } else {
                differ(*replayed[j], Seen{}, seen(*replayed[j]), lastAt);
            }
        }
    }
    // The differences were gathered direction by direction, so they need sorting by time. Being
    // stable, the sort keeps those of equal time in the order they were found, a recorded frame
    // ahead of a replay-only one of its direction.
    std::stable_sort(result.differences.begin(), result.differences.end(),
                     [](const Difference& a, const Difference& b) { return a.at < b.at; });

    auto text = [](const SessionRecord& note) {
        return std::string(note.bytes.begin(), note.bytes.end());
    };
    for (size_t k = 0; k < absences.size(); ++k) {
        const ReplayPlan::Absence& planned = absences[k];
        Absence absence;
        absence.at = planned.recordedAt;
        absence.goneInWindow = planned.gone != kNone;
        absence.backInWindow = planned.back != kNone;
        if (absence.goneInWindow) {
            absence.whyRecorded = text(records[planned.gone]);
        }
        if (absence.backInWindow) {
            absence.recordedMs = records[planned.back].awayMs();
            absence.meantMs = milliseconds(planned.away);
        }
        if (k < goneNow.size()) {
            absence.whyNow = text(*goneNow[k]);
        }
        // A return note of any other length leaves nowMs at -1, and an absence whose return was
        // planned then does not count as ended alike.
        if (k < backNow.size() && backNow[k]->bytes.size() == 4) {
            absence.nowMs = backNow[k]->awayMs();
        }
        // What the replay really did replaces the planned time, so a late return by the replay
        // itself is not held against the daemon.
        if (k < away.size()) {
            absence.playedMs = milliseconds(away[k]);
            absence.meantMs = absence.playedMs;
        }
        // The two limits differ by side. With 2000 ms meant and 1950 ms now, the differences are
        // -50 and 50: the first passes as negative, the second is within kBackSooner, which
        // includes the 100 ms allowance.
        if (absence.backInWindow) {
            absence.endedAlike = absence.nowMs >= 0 &&
                                 absence.nowMs - absence.meantMs <= kBackLater.count() &&
                                 absence.meantMs - absence.nowMs <= kBackSooner.count();
        }
        result.absences.push_back(absence);
    }

    // Each timed write's gap after the timed write before it, both replayed.
    std::vector<microseconds> errors;
    const ReplayPlan::LineWrite* previous = nullptr;
    for (const ReplayPlan::LineWrite& write : plan.writes()) {
        // A write with a request goes out when that request arrives, so it has no planned time. It
        // is passed over without becoming `previous`.
        if (write.request >= 0) {
            continue;
        }
        // A negative intended gap means there is none to measure. The write still becomes
        // `previous` for the next one.
        if (previous != nullptr && write.intendedGap.count() >= 0) {
            const auto a = nowOf.find(previous->record);
            const auto b = nowOf.find(write.record);
            if (a != nowOf.end() && b != nowOf.end()) {
                const microseconds replayed{static_cast<int64_t>(now[b->second].wallMicros) -
                                            static_cast<int64_t>(now[a->second].wallMicros)};
                // The change in `settled` between the two writes belongs to the gap meant: a gap
                // of 10000 us with 300 and 100 settled means 10200, and a replayed gap of 10250 is
                // then an error of 50.
                const microseconds meant = write.intendedGap + write.settled - previous->settled;
                errors.push_back(microseconds{std::abs((replayed - meant).count())});
            }
        }
        previous = &write;
    }
    if (!errors.empty()) {
        std::sort(errors.begin(), errors.end());
        result.timing.gaps = errors.size();
        // For an even number this is the upper of the two middle errors: of four, the third.
        result.timing.median = errors[errors.size() / 2];
        // The smallest error that at least 99 % of them do not exceed: for 50 errors the rank is
        // 50, the largest; for 200 it is 198, at index 197.
        const size_t at99 =
            static_cast<size_t>(std::ceil(0.99 * static_cast<double>(errors.size())));
        result.timing.p99 = errors[std::max<size_t>(at99, 1) - 1];
    }
    return result;
}
