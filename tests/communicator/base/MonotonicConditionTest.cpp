/*
 * Checks that MonotonicCondition's waitFor runs its full timeout when its condition stays false
 * and returns early when it is or becomes true, measured on the steady clock.
 */
#include "base/MonotonicCondition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Timeouts whose nanoseconds carry into the next second, and one of whole
// seconds: a deadline built wrongly ends the wait at once or far too late.
TEST(MonotonicConditionTest, AWaitNobodyEndsLastsItsTimeout) {
    for (const milliseconds timeout : {milliseconds(20), milliseconds(999), milliseconds(1000)}) {
        MonotonicCondition condition;
        std::mutex mutex;
        std::unique_lock<std::mutex> lock(mutex);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(condition.waitFor(lock, timeout, [] { return false; }));
        const Clock::duration waited = Clock::now() - start;
        EXPECT_GE(waited, timeout) << timeout.count() << " ms";
        EXPECT_LT(waited, timeout + std::chrono::seconds(5)) << timeout.count() << " ms";
        // The wait gives the mutex up and must hold it again on return, after a timeout too.
        EXPECT_TRUE(lock.owns_lock());
    }
}

TEST(MonotonicConditionTest, ANotifyAfterTheConditionHoldsEndsTheWait) {
    MonotonicCondition condition;
    std::mutex mutex;
    bool ready = false;
    std::thread notifier([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        condition.notifyAll();
    });
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(condition.waitFor(lock, std::chrono::seconds(60), [&] { return ready; }));
    // A true result alone could come from a last check at the timeout; ending well under 60 s
    // shows that the wait did not run its full length.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // Released before the join: if the wait had failed, the notifier could still be waiting for
    // the mutex and the join would never return.
    lock.unlock();
    notifier.join();
}

TEST(MonotonicConditionTest, AConditionThatAlreadyHoldsDoesNotWait) {
    MonotonicCondition condition;
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(condition.waitFor(lock, std::chrono::seconds(60), [] { return true; }));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
