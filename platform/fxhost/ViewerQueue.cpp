/*
 * One mutex guards the changing state, and one condition variable wakes next when a frame arrives,
 * an acknowledgement comes or the queue closes. Notifying happens after the lock is released, so
 * the woken thread need not wait for it.
 */
#include "platform/fxhost/ViewerQueue.h"

namespace fxhost {

ViewerQueue::ViewerQueue(size_t queueDepth, int ackWindow) : depth(queueDepth), window(ackWindow) {}

void ViewerQueue::push(Frame frame) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return;
        }
        if (waiting.size() == depth) {
            waiting.pop_front();
            ++droppedFrames;
        }
        waiting.push_back(std::move(frame));
    }
    ready.notify_one();
}

bool ViewerQueue::next(Frame& frame, uint32_t& dropped) {
    std::unique_lock<std::mutex> lock(mutex);
    // With a window of 2, a third frame stays here until one is acknowledged. Closing wins over
    // frames still waiting, which are then not delivered.
    ready.wait(lock, [this] { return closed || (!waiting.empty() && unacknowledged < window); });
    if (closed) {
        return false;
    }
    frame = std::move(waiting.front());
    waiting.pop_front();
    ++unacknowledged;
    dropped = droppedFrames;
    return true;
}

void ViewerQueue::acknowledge() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A surplus acknowledgement must not take the count below zero, which would widen the
        // window.
        if (unacknowledged > 0) {
            --unacknowledged;
        }
    }
    ready.notify_one();
}

void ViewerQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    ready.notify_all();
}

uint32_t ViewerQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return droppedFrames;
}

}  // namespace fxhost
