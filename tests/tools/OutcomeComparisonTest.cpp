#include "tools/tembroreplay/OutcomeComparison.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    for (SessionRecord& record : records) {
        record.wallMicros += shift;
    }
    return records;
}

OutcomeComparison::Result compare(const std::vector<SessionRecord>& recorded,
                                  const std::vector<SessionRecord>& now) {
    return OutcomeComparison::compare(recorded, ReplayPlan::make(recorded, RecordedAt::Daemon, {}),
                                      now);
}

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
    EXPECT_EQ(result.counts[0].client, kC1);
    EXPECT_EQ(result.counts[0].outcome, Outcome::Sent);
    EXPECT_EQ(result.counts[1].outcome, Outcome::Delivered);
    EXPECT_EQ(result.counts[1].recorded, 2u);
    EXPECT_EQ(result.counts[1].now, 2u);
    EXPECT_EQ(result.counts[2].outcome, Outcome::Queued);
}

TEST(OutcomeComparisonTest, EachFrameThatDiffersIsToldWithBothSides) {
    std::vector<SessionRecord> now = later(kSession);
    now[3].outcome = Outcome::ClientQueueFull;  // an outcome changed
    now.erase(now.begin() + 1);                 // a frame that did not come
    SessionRecord extra = standing(5003500, Outcome::NoCallback, 9);
    extra.client = 0;
    now.push_back(extra);  // one the recording has not
    const OutcomeComparison::Result result = compare(kSession, now);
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
    std::swap(now[0], now[1]);
    EXPECT_TRUE(compare(kSession, now).same());
}

TEST(OutcomeComparisonTest, FramesFarFromWhereTheyWereStillPairAndHoldNothingUp) {
    // A reply that came thousands of frames later than recorded, and a frame
    // the recording lacks before all of them.
    std::vector<SessionRecord> recorded = {standing(0, Outcome::Delivered, 7)};
    for (uint64_t i = 1; i < 5000; ++i) {
        recorded.push_back(standing(i * 100, Outcome::Delivered, 1));
    }
    std::vector<SessionRecord> now = later(recorded);
    std::rotate(now.begin(), now.begin() + 1, now.end());
    SessionRecord extra = standing(5000050, Outcome::NoCallback, 9);
    extra.client = 0;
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
    now[2].wallMicros += 100;
    now[3].wallMicros += 2100;
    const OutcomeComparison::Result result = compare(recorded, now);
    EXPECT_TRUE(result.same());
    EXPECT_EQ(result.timing.gaps, 3u);
    EXPECT_EQ(result.timing.median, microseconds{100});
    EXPECT_EQ(result.timing.p99, microseconds{2000});
}

}  // namespace
