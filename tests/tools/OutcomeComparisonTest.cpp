/*
 * Compares a recorded session with what a replay of it captured and checks which differences,
 * counts, timing errors and line absences are reported. Records are built by small helpers on a
 * fixed wall clock base; later() copies them to stand for the replay, and a test then alters the
 * copy. A ReplayPlan made from the recording goes into each comparison and supplies the window and
 * the meant times. Ordinary frames come first, then timing, then the notes on the line going away
 * and coming back.
 */
#include "tools/tembroreplay/OutcomeComparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "protocol/LinkCapture.h"
#include "tests/support/Frames.h"

namespace {

using std::chrono::microseconds;
using tembro::capture::Direction;
using tembro::capture::Outcome;
using tembro::test::frame;

constexpr uint8_t kC1 = 1;
constexpr uint8_t kKvp = 2;

// `micros` counts from a fixed wall clock time. The tag is the only payload byte, so records with
// different tags hold different frames and can be told apart when they are paired.
SessionRecord at(uint64_t micros, Direction direction, uint8_t client, Outcome outcome,
                 uint8_t tag) {
    SessionRecord record;
    record.wallMicros = 1700000000000000 + micros;
    record.direction = direction;
    record.client = client;
    record.outcome = outcome;
    record.bytes = frame(0x9401, {tag});
    return record;
}

SessionRecord standing(uint64_t micros, Outcome outcome, uint8_t tag) {
    return at(micros, Direction::FromCoprocessor, kKvp, outcome, tag);
}

// The same records a replay's capture would hold, later, `shift` apart.
std::vector<SessionRecord> later(std::vector<SessionRecord> records, uint64_t shift = 5000000) {
    // The records were taken by value, so the caller's session stays as it was. A common shift
    // leaves the gaps between them unchanged.
    for (SessionRecord& record : records) {
        record.wallMicros += shift;
    }
    return records;
}

// Default settings put the whole recording into the plan, so nothing is left out by a window.
OutcomeComparison::Result compare(const std::vector<SessionRecord>& recorded,
                                  const std::vector<SessionRecord>& now) {
    return OutcomeComparison::compare(recorded, ReplayPlan::make(recorded, RecordedAt::Daemon, {}),
                                      now);
}

// Holds both directions and three outcomes, with Delivered twice, so that counting by client and
// outcome gives three rows from four records.
const std::vector<SessionRecord> kSession = {
    standing(0, Outcome::Delivered, 1),
    standing(1000, Outcome::Delivered, 2),
    at(2000, Direction::ToCoprocessor, kC1, Outcome::Sent, 3),
    standing(3000, Outcome::Queued, 4),
};

TEST(OutcomeComparisonTest, AReplayThatGivesWhatWasRecordedIsTheSame) {
    const OutcomeComparison::Result result = compare(kSession, later(kSession));
    EXPECT_TRUE(result.same());
    ASSERT_EQ(result.counts.size(), 3u);
    // Rows are ordered by client number, so c1 (1) stands before kvp (2), though its frame was
    // recorded third.
    EXPECT_EQ(result.counts[0].client, kC1);
    EXPECT_EQ(result.counts[0].outcome, Outcome::Sent);
    EXPECT_EQ(result.counts[1].outcome, Outcome::Delivered);
    EXPECT_EQ(result.counts[1].recorded, 2u);
    EXPECT_EQ(result.counts[1].now, 2u);
    EXPECT_EQ(result.counts[2].outcome, Outcome::Queued);
}

TEST(OutcomeComparisonTest, EachFrameThatDiffersIsToldWithBothSides) {
    std::vector<SessionRecord> now = later(kSession);
    // Changed before the erase below, while index 3 still means the queued frame; afterwards it
    // would be index 2.
    now[3].outcome = Outcome::ClientQueueFull;  // an outcome changed
    now.erase(now.begin() + 1);                 // a frame that did not come
    // Tag 9 occurs nowhere in the recording, so nothing can pair with this frame. It comes 500 us
    // after the last replayed one.
    SessionRecord extra = standing(5003500, Outcome::NoCallback, 9);
    extra.client = 0;
    now.push_back(extra);  // one the recording has not
    const OutcomeComparison::Result result = compare(kSession, now);
    // The differences are listed in the order of the session: missing at 1000 us, changed at 3000
    // us, then the added frame.
    ASSERT_EQ(result.differences.size(), 3u);
    const OutcomeComparison::Difference& missing = result.differences[0];
    EXPECT_EQ(missing.at, microseconds{1000});
    EXPECT_EQ(missing.type, 0x9401);
    EXPECT_TRUE(missing.recorded.present);
    EXPECT_EQ(missing.recorded.outcome, Outcome::Delivered);
    EXPECT_FALSE(missing.now.present);
    const OutcomeComparison::Difference& changed = result.differences[1];
    EXPECT_EQ(changed.at, microseconds{3000});
    EXPECT_EQ(changed.recorded.outcome, Outcome::Queued);
    EXPECT_EQ(changed.now.outcome, Outcome::ClientQueueFull);
    EXPECT_EQ(changed.now.client, kKvp);
    const OutcomeComparison::Difference& added = result.differences[2];
    EXPECT_FALSE(added.recorded.present);
    EXPECT_EQ(added.now.outcome, Outcome::NoCallback);
    // After the recorded frame the one before it in the replay paired with.
    EXPECT_EQ(added.at, microseconds{3000});
}

TEST(OutcomeComparisonTest, FramesWhoseOrderChangedStillPair) {
    std::vector<SessionRecord> now = later(kSession);
    // Whole records change places, times included, so the frame with tag 2 now stands first. The
    // different tags let each still find its own partner.
    std::swap(now[0], now[1]);
    EXPECT_TRUE(compare(kSession, now).same());
}

TEST(OutcomeComparisonTest, FramesFarFromWhereTheyWereStillPairAndHoldNothingUp) {
    // A reply that came thousands of frames later than recorded, and a frame
    // the recording lacks before all of them.
    std::vector<SessionRecord> recorded = {standing(0, Outcome::Delivered, 7)};
    // These 4999 frames are byte for byte alike, so only their order tells them apart; the frame
    // with tag 7 is the one of its kind.
    for (uint64_t i = 1; i < 5000; ++i) {
        recorded.push_back(standing(i * 100, Outcome::Delivered, 1));
    }
    std::vector<SessionRecord> now = later(recorded);
    // Moves the tag 7 frame from the front to the very end, 4999 places from where it was
    // recorded.
    std::rotate(now.begin(), now.begin() + 1, now.end());
    SessionRecord extra = standing(5000050, Outcome::NoCallback, 9);
    extra.client = 0;
    // Put in front, it shifts the position of all the others by one. Still only this frame may be
    // reported, and the displaced tag 7 frame must find its partner.
    now.insert(now.begin(), extra);
    const OutcomeComparison::Result result = compare(recorded, now);
    ASSERT_EQ(result.differences.size(), 1u);
    EXPECT_FALSE(result.differences[0].recorded.present);
    EXPECT_EQ(result.differences[0].now.outcome, Outcome::NoCallback);
}

TEST(OutcomeComparisonTest, TheTimingErrorIsEachGapAgainstTheOneMeant) {
    // Gaps of 1000 us, replayed 1000 (exact), 1100 and 3000.
    const std::vector<SessionRecord> recorded = {
        standing(0, Outcome::Delivered, 1),
        standing(1000, Outcome::Delivered, 2),
        standing(2000, Outcome::Delivered, 3),
        standing(3000, Outcome::Delivered, 4),
    };
    std::vector<SessionRecord> now = later(recorded);
    // The replayed times become 0, 1000, 2100 and 5100 us after the start. The gaps are then 1000,
    // 1100 and 3000, and the errors against 1000 are 0, 100 and 2000: the median is 100 and the
    // 99th percentile 2000.
    now[2].wallMicros += 100;
    now[3].wallMicros += 2100;
    const OutcomeComparison::Result result = compare(recorded, now);
    // Timing is reported but does not count against sameness.
    EXPECT_TRUE(result.same());
    EXPECT_EQ(result.timing.gaps, 3u);
    EXPECT_EQ(result.timing.median, microseconds{100});
    EXPECT_EQ(result.timing.p99, microseconds{2000});
}

// Unlike at(), this stores the bytes as they are, since a note carries no frame header. The client
// keeps its default value.
SessionRecord note(uint64_t micros, Outcome outcome, const std::vector<uint8_t>& bytes) {
    SessionRecord record;
    record.wallMicros = 1700000000000000 + micros;
    record.direction = Direction::Note;
    record.outcome = outcome;
    record.bytes = bytes;
    return record;
}

// The bytes are the characters of the reason, without a terminating zero.
SessionRecord gone(uint64_t micros, const std::string& why) {
    return note(micros, Outcome::LineGone, {why.begin(), why.end()});
}

// The time away is stored as four bytes, highest first: 1000 ms becomes 00 00 03 E8.
SessionRecord back(uint64_t micros, uint32_t ms) {
    return note(micros, Outcome::LineBack,
                {static_cast<uint8_t>(ms >> 24), static_cast<uint8_t>(ms >> 16),
                 static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)});
}

// The line away for a second, c1's request meanwhile not sent.
const std::vector<SessionRecord> kAway = {
    standing(0, Outcome::Delivered, 1),
    gone(100000, "hung up"),
    at(400000, Direction::ToCoprocessor, kC1, Outcome::LinkDown, 2),
    back(1100000, 1000),
    standing(1200000, Outcome::Delivered, 3),
};

// Notes must pair although their bytes differ, unlike frames, because reason and duration vary
// from run to run.
TEST(OutcomeComparisonTest, TheLinesNotesPairByOutcomeAndAreCountedLikeAnyRecord) {
    // Another reason and another time away: the line's, not the daemon's.
    std::vector<SessionRecord> now = later(kAway);
    now[1] = gone(5100000, "Transport endpoint is not connected");
    // The return was recorded at 1100000 us; with the shift of 5000000 and 40 ms more it is at
    // 6140000, which agrees with the 1040 ms in the note.
    now[3] = back(6140000, 1040);
    const OutcomeComparison::Result result = compare(kAway, now);
    EXPECT_TRUE(result.same());
    size_t notes = 0;
    for (const OutcomeComparison::Count& count : result.counts) {
        if (count.outcome == Outcome::LineGone || count.outcome == Outcome::LineBack) {
            EXPECT_EQ(count.client, 0);
            EXPECT_EQ(count.recorded, 1u);
            EXPECT_EQ(count.now, 1u);
            ++notes;
        }
    }
    // Shows that both rows were found; without it, a result lacking them would pass the loop
    // unchecked.
    EXPECT_EQ(notes, 2u);
    ASSERT_EQ(result.absences.size(), 1u);
    EXPECT_EQ(result.absences[0].at, microseconds{100000});
    EXPECT_EQ(result.absences[0].whyRecorded, "hung up");
    EXPECT_EQ(result.absences[0].whyNow, "Transport endpoint is not connected");
    EXPECT_EQ(result.absences[0].recordedMs, 1000);
    EXPECT_EQ(result.absences[0].nowMs, 1040);

    // A line that did not come back is a note the replay lacks.
    now.erase(now.begin() + 3);
    const OutcomeComparison::Result notBack = compare(kAway, now);
    ASSERT_EQ(notBack.differences.size(), 1u);
    EXPECT_EQ(notBack.differences[0].direction, Direction::Note);
    // A note has no message type, and -1 stands for that.
    EXPECT_EQ(notBack.differences[0].type, -1);
    EXPECT_EQ(notBack.differences[0].recorded.outcome, Outcome::LineBack);
    EXPECT_FALSE(notBack.differences[0].now.present);
    // The absence is still listed, but with no return in the replay it cannot have ended alike.
    EXPECT_FALSE(notBack.absences[0].endedAlike);
}

// kAway replayed, the line back after `ms`.
std::vector<SessionRecord> awayFor(long long ms) {
    std::vector<SessionRecord> now = later(kAway);
    // back() adds the wall clock base itself, so it is taken off first. The note keeps its place
    // in time; only the duration it states changes.
    now[3] = back(now[3].wallMicros - 1700000000000000, static_cast<uint32_t>(ms));
    return now;
}

TEST(OutcomeComparisonTest, AReturnIsAsRecordedWithinTheDaemonsBackOffOfHowLongItWasAway) {
    // From here on `later` is a number that hides the function of the same name; awayFor() still
    // calls the function.
    const long long later = OutcomeComparison::kBackLater.count();
    const long long sooner = OutcomeComparison::kBackSooner.count();
    // Against how long the replay kept it away, 900 ms; and, without that
    // (a capture compared with --compare), how long the plan meant to, 1000 ms.
    struct Case {
        long long nowMs;
        bool alikePlayed;
        bool alikeMeant;
    };
    // A return is alike from kBackSooner before the meant time up to kBackLater after it, both
    // ends included. One millisecond past 900 + later fails against 900 but still fits 1000, while
    // 900 - sooner just fits 900 and is 100 ms too early for 1000.
    const std::vector<Case> cases = {
        {900, true, true},
        {900 + later, true, true},
        {900 + later + 1, false, true},
        {1000 + later + 1, false, false},
        {900 - sooner, true, false},
        {900 - sooner - 1, false, false},
    };
    const ReplayPlan plan = ReplayPlan::make(kAway, RecordedAt::Daemon, {});
    for (const Case& c : cases) {
        const std::vector<SessionRecord> now = awayFor(c.nowMs);
        // The last argument gives how long the replay really kept the line away, one entry for
        // each absence. It takes the place of the planned 1000 ms.
        const OutcomeComparison::Result played =
            OutcomeComparison::compare(kAway, plan, now, {microseconds{900000}});
        const OutcomeComparison::Result meant = OutcomeComparison::compare(kAway, plan, now);
        ASSERT_EQ(played.absences.size(), 1u);
        ASSERT_EQ(meant.absences.size(), 1u);
        EXPECT_EQ(played.absences[0].meantMs, 900);
        EXPECT_EQ(meant.absences[0].meantMs, 1000);
        EXPECT_EQ(played.absences[0].endedAlike, c.alikePlayed) << c.nowMs << " ms";
        // A return at the wrong time makes the result differ through the absence alone; the list
        // of differences stays empty.
        EXPECT_EQ(played.same(), c.alikePlayed) << c.nowMs << " ms";
        EXPECT_EQ(meant.absences[0].endedAlike, c.alikeMeant) << c.nowMs << " ms";
        EXPECT_TRUE(played.differences.empty());
    }
}

TEST(OutcomeComparisonTest, NotesTheReplayCausedWhereTheWindowCutsAnAbsenceAreNotCompared) {
    // The window begins while the line is away: the replay takes it away at
    // its start, and the daemon notes that too.
    ReplayPlan::Settings settings;
    // Leaves out the first frame and the going at 100 ms. The first record inside is c1's request
    // at 400 ms, and from there to the return at 1100 ms is 700 ms.
    settings.from = microseconds{300000};
    const ReplayPlan plan = ReplayPlan::make(kAway, RecordedAt::Daemon, settings);
    // Away from the window's first record, 700 ms before the return.
    std::vector<SessionRecord> now = awayFor(700);
    // The frame before the window is not replayed. The list now begins with the going that the
    // replay itself caused, which has no partner inside the window.
    now.erase(now.begin());
    const OutcomeComparison::Result result = OutcomeComparison::compare(kAway, plan, now);
    EXPECT_TRUE(result.same());
    // The going must be absent from the counts too, or the replay would show one more than the
    // recording.
    for (const OutcomeComparison::Count& count : result.counts) {
        EXPECT_NE(count.outcome, Outcome::LineGone);
    }
    ASSERT_EQ(result.absences.size(), 1u);
    EXPECT_FALSE(result.absences[0].goneInWindow);
    EXPECT_TRUE(result.absences[0].backInWindow);
}

}  // namespace
