/*
 * Checks StopWatch's arithmetic on fixed timespecs, then its running behaviour with real sleeps:
 * intervals between start and stop add up, and reset returns the total to zero. A sleep lasts at
 * least its time, so measured intervals are given lower bounds, apart from the dropped one, which
 * needs an upper bound.
 */
#include "base/StopWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StopWatch, TimeDifferenceDividesTheNanosecondPartOnItsOwn) {
    struct Case {
        timespec earlier;
        timespec later;
        int64_t expectedUs;
    };
    // Seconds and nanoseconds are converted apart and then added: from 5.5 s to 7.25 s gives 2 000
    // 000 - 250 000 = 1 750 000. Division truncates toward zero, so the first case gives 1 though
    // only 500 ns passed.
    const Case cases[] = {
        {{10, 999999500}, {11, 0}, 1},  // 1 000 000 + (-999 999)
        {{10, 0}, {10, 999}, 0},
        {{10, 0}, {10, 1000}, 1},
        {{5, 500000000}, {7, 250000000}, 1750000},
        {{7, 0}, {5, 0}, -2000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StopWatch::getTimeDifference_us(c.earlier, c.later), c.expectedUs)
            << c.earlier.tv_sec << "." << c.earlier.tv_nsec << " -> " << c.later.tv_sec << "."
            << c.later.tv_nsec;
    }
}

TEST(StopWatch, NewWatchIsStoppedAtZero) {
    StopWatch watch;
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(watch.getElapsedMicroseconds(), 0u);
}

TEST(StopWatch, AccumulatesStoppedIntervalsAndResetClears) {
    StopWatch watch;
    watch.start();
    std::this_thread::sleep_for(5ms);
    watch.stop();
    const uint64_t first = watch.getElapsedMicroseconds();
    EXPECT_GE(first, 5000u);
    // Stopped: no time passes.
    std::this_thread::sleep_for(3ms);
    EXPECT_EQ(watch.getElapsedMicroseconds(), first);
    // A second stop must not add the 3 ms since the first.
    watch.stop();
    EXPECT_EQ(watch.getElapsedMicroseconds(), first);

    watch.start();
    std::this_thread::sleep_for(3ms);
    watch.stop();
    const uint64_t total = watch.getElapsedMicroseconds();
    EXPECT_GE(total, first + 3000u);
    // Both coarser readings drop the remainder: 8500 us reads as 8 ms and 0 s.
    EXPECT_EQ(watch.getElapsedMilliseconds(), total / 1000);
    EXPECT_EQ(watch.getElapsedSeconds(), total / 1000000);

    watch.reset();
    EXPECT_EQ(watch.getElapsedMicroseconds(), 0u);
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(watch.getElapsedMicroseconds(), 0u);
}

TEST(StopWatch, StartWhileRunningDropsTheIntervalInProgress) {
    StopWatch watch;
    watch.start();
    std::this_thread::sleep_for(50ms);
    watch.start();
    watch.stop();
    // Far below the 50 ms that the dropped interval lasted.
    EXPECT_LT(watch.getElapsedMicroseconds(), 40000u);
}

TEST(StopWatch, ReadsWhileRunningGrow) {
    StopWatch watch;
    watch.start();
    const uint64_t a = watch.getElapsedMicroseconds();
    std::this_thread::sleep_for(2ms);
    const uint64_t b = watch.getElapsedMicroseconds();
    EXPECT_GE(b, a + 2000);
}

}  // namespace
