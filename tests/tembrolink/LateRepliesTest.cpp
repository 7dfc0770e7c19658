// The memory of replies that may still come late, and their holds.
#include "tembrolink/LateReplies.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = LateReplies::Clock;
using std::chrono::milliseconds;

// A fixed instant handed to each call, so the holds are checked without sleeping.
const Clock::time_point kNow = Clock::time_point() + std::chrono::hours(1);

TEST(LateReplies, ATypeIsHeldUntilItsLateReplyComesOrItsHoldEnds) {
    LateReplies late;
    EXPECT_FALSE(late.holds(0x8221, kNow));
    late.remember(0x8221, kNow + milliseconds(2000));
    EXPECT_TRUE(late.holds(0x8221, kNow));
    EXPECT_TRUE(late.holds(0x8221, kNow + milliseconds(1999)));
    // The end itself is outside the hold: 1999 ms is still held, 2000 ms is not.
    EXPECT_FALSE(late.holds(0x8221, kNow + milliseconds(2000)));
    EXPECT_FALSE(late.holds(0x8222, kNow));
    EXPECT_EQ(kNow + milliseconds(2000), late.holdEnd(0x8221));

    // Past its hold a late reply is still told apart, once.
    EXPECT_TRUE(late.take(0x8221));
    EXPECT_FALSE(late.take(0x8221));
    // Taking the reply ends the hold as well, though kNow is 2000 ms before its end.
    EXPECT_FALSE(late.holds(0x8221, kNow));
}

TEST(LateReplies, GivingUpAgainMovesTheHoldAndIsOneEntry) {
    LateReplies late;
    late.remember(0x8230, kNow + milliseconds(10));
    // The later end replaces the first: at 100 ms a hold of 10 ms would be over, one of 500 ms is
    // not.
    late.remember(0x8230, kNow + milliseconds(500));
    EXPECT_TRUE(late.holds(0x8230, kNow + milliseconds(100)));
    EXPECT_TRUE(late.take(0x8230));
    EXPECT_FALSE(late.take(0x8230));
}

TEST(LateReplies, TheOldestIsForgottenBeyondWhatItRemembers) {
    LateReplies late;
    // With <= this remembers one type more than kRemembered, which pushes out the first, 0x8300,
    // and no other.
    for (int i = 0; i <= static_cast<int>(LateReplies::kRemembered); ++i) {
        late.remember(0x8300 + i, kNow + milliseconds(100));
    }
    EXPECT_FALSE(late.take(0x8300));
    for (int i = 1; i <= static_cast<int>(LateReplies::kRemembered); ++i) {
        EXPECT_TRUE(late.take(0x8300 + i)) << i;
    }
}

TEST(LateReplies, ARestartForgetsEverything) {
    LateReplies late;
    late.remember(0x8240, kNow + milliseconds(100));
    late.clear();
    // The hold had 100 ms left at kNow, so only clear() can have ended it.
    EXPECT_FALSE(late.holds(0x8240, kNow));
    EXPECT_FALSE(late.take(0x8240));
}

}  // namespace
