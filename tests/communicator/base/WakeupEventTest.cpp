/*
 * Checks through poll that a WakeupEvent's descriptor stays readable from signal until clear,
 * within one thread and across two.
 */
#include "base/WakeupEvent.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

bool readableWithin(const WakeupEvent& event, int timeoutMs) {
    pollfd readable{event.descriptor(), POLLIN, 0};
    return poll(&readable, 1, timeoutMs) > 0 && (readable.revents & POLLIN) != 0;
}

TEST(WakeupEventTest, ASignalBeforeTheWaitIsKeptUntilCleared) {
    WakeupEvent event;
    ASSERT_GE(event.descriptor(), 0);
    EXPECT_FALSE(readableWithin(event, 0));
    event.signal();
    // Signals do not add up: the one clear below undoes both.
    event.signal();
    EXPECT_TRUE(readableWithin(event, 0));
    EXPECT_TRUE(readableWithin(event, 0)) << "a wait consumed the signal";
    event.clear();
    EXPECT_FALSE(readableWithin(event, 0));
    event.clear();  // clearing a clear event does not block
    EXPECT_FALSE(readableWithin(event, 0));
}

TEST(WakeupEventTest, ASignalFromAnotherThreadEndsAWait) {
    WakeupEvent event;
    std::thread signaller([&] { event.signal(); });
    // Holds whether the signal comes before or during the poll, as it is kept.
    EXPECT_TRUE(readableWithin(event, 30000));
    signaller.join();
}

}  // namespace
