#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace fxhost {

// The frames waiting for one viewer of the live view. The renderer pushes
// every frame and never waits: when the viewer has fallen behind, the oldest
// waiting frame gives way to the newest and is counted as dropped. A viewer
// falls behind when its connection does not take the frames fast enough, or
// when its page has not acknowledged `window` frames sent to it (a page that
// is held up, in the background or on a slow machine).
class ViewerQueue {
  public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    ViewerQueue(size_t depth, int window);

    // From the renderer: never blocks.
    void push(Frame frame);
    // From the viewer's sender: waits until a frame may go out, and gives it
    // with the frames dropped for this viewer so far. False once closed.
    bool next(Frame& frame, uint32_t& dropped);
    // The page has handled one more frame.
    void acknowledge();
    // Ends next()'s waits for good.
    void close();

    uint32_t dropped() const;

  private:
    const size_t depth;
    const int window;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<Frame> waiting;
    int unacknowledged = 0;
    uint32_t droppedFrames = 0;
    bool closed = false;
};

}  // namespace fxhost
