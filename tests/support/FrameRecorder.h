#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tembro::test {

// Records the frames handed to a callback (copied out of the caller's
// buffer, which may be reused as soon as the call returns), with a wait on
// their number. Thread-safe: callbacks run on the code under test's threads.
class FrameRecorder {
  public:
    using Bytes = std::vector<uint8_t>;

    // A callback, of the dispatcher's callback type, that records each frame.
    std::function<void(unsigned char* frame, uint32_t length)> callback();
    // Records `bytes` as if they had been handed to the callback.
    void record(Bytes bytes);

    std::vector<Bytes> frames() const;
    size_t count() const;
    // True once at least `count` frames have been recorded within `timeout`.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Bytes> frames_;
};

}  // namespace tembro::test
