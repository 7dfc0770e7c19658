#include <gtest/gtest.h>

#include <thread>

#include "platform/fxhost/ViewerQueue.h"

namespace {

using fxhost::ViewerQueue;

ViewerQueue::Frame frameNumbered(uint8_t n) {
    return std::make_shared<const std::vector<uint8_t>>(1, n);
}

// Takes the next frame, which must be there, and returns its number.
int take(ViewerQueue& queue, uint32_t& dropped) {
    ViewerQueue::Frame frame;
    EXPECT_TRUE(queue.next(frame, dropped));
    return frame ? (*frame)[0] : -1;
}

TEST(ViewerQueueTest, AViewerThatKeepsUpGetsEveryFrameInOrder) {
    ViewerQueue queue(4, 2);
    uint32_t dropped = 99;
    for (uint8_t n = 0; n < 10; ++n) {
        queue.push(frameNumbered(n));
        EXPECT_EQ(take(queue, dropped), n);
        EXPECT_EQ(dropped, 0u);
        queue.acknowledge();
    }
}

TEST(ViewerQueueTest, AViewerHeldUpLosesTheOldestFramesAndKeepsTheNewest) {
    // Two frames out unacknowledged fill the window; four wait; the rest
    // push the oldest waiting ones out.
    ViewerQueue queue(4, 2);
    uint32_t dropped = 0;
    queue.push(frameNumbered(0));
    queue.push(frameNumbered(1));
    EXPECT_EQ(take(queue, dropped), 0);
    EXPECT_EQ(take(queue, dropped), 1);
    for (uint8_t n = 2; n < 12; ++n) {
        queue.push(frameNumbered(n));
    }
    EXPECT_EQ(queue.dropped(), 6u);
    // Nothing goes out until the page acknowledges.
    std::thread acknowledger([&queue] { queue.acknowledge(); });
    EXPECT_EQ(take(queue, dropped), 8);
    acknowledger.join();
    EXPECT_EQ(dropped, 6u);
    queue.acknowledge();
    EXPECT_EQ(take(queue, dropped), 9);
}

TEST(ViewerQueueTest, ClosingEndsAWaitingSender) {
    ViewerQueue queue(4, 2);
    std::thread closer([&queue] { queue.close(); });
    ViewerQueue::Frame frame;
    uint32_t dropped = 0;
    EXPECT_FALSE(queue.next(frame, dropped));
    closer.join();
    queue.push(frameNumbered(1));
    EXPECT_FALSE(queue.next(frame, dropped));
}

}  // namespace
