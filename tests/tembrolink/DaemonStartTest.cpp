// The daemon's start as readings of its monitor give it, and when two
// readings are of two starts.
#include "tembrolink/DaemonStart.h"

#include <gtest/gtest.h>

namespace {

TEST(DaemonStart, AReadingPlacesTheStartWithinItsRoundTrip) {
    const DaemonStart start = DaemonStart::fromReading(10000, 10004, 7000);
    ASSERT_TRUE(start.known());
    EXPECT_EQ(3004, start.started_ms());
    EXPECT_FALSE(DaemonStart().known());
    EXPECT_EQ(-1, DaemonStart().started_ms());
    // Out of shape: no start.
    EXPECT_FALSE(DaemonStart::fromReading(10000, 9999, 7000).known());
    EXPECT_FALSE(DaemonStart::fromReading(10000, 10004, -1).known());
}

TEST(DaemonStart, ReadingsWhoseWindowsMeetAreOneStart) {
    struct Case {
        int64_t askedAt, answeredAt, up;
        bool differs;
    };
    // The first reading: start within [2999, 3004].
    const DaemonStart first = DaemonStart::fromReading(10000, 10004, 7000);
    for (const Case& later : {
             Case{20000, 20001, 16997, false},  // [3002, 3004]
             Case{20000, 20001, 17001, false},  // [2998, 3000]: the up time cut down
             Case{20000, 20001, 16995, false},  // [3004, 3006]: they meet at 3004
             Case{20000, 20001, 16994, true},   // [3005, 3007]: they do not
             Case{20000, 20002, 16000, true},   // [3999, 4002]: started again
             Case{20000, 20001, 17003, true},   // [2996, 2998]: before the first
         }) {
        const DaemonStart second =
            DaemonStart::fromReading(later.askedAt, later.answeredAt, later.up);
        EXPECT_EQ(later.differs, second.differsFrom(first)) << later.up;
        EXPECT_EQ(later.differs, first.differsFrom(second)) << later.up;
    }
    EXPECT_FALSE(first.differsFrom(DaemonStart()));
}

}  // namespace
