#include "tests/support/FrameRecorder.h"

#include <utility>

namespace tembro::test {

std::function<void(unsigned char*, uint32_t)> FrameRecorder::callback() {
    return [this](unsigned char* frame, uint32_t length) { record(Bytes(frame, frame + length)); };
}

void FrameRecorder::record(Bytes bytes) {
    // Notified under the lock: a waiter that then lets the recorder go can
    // do so only once this call is done with it.
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(bytes));
    changed_.notify_all();
}

std::vector<FrameRecorder::Bytes> FrameRecorder::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t FrameRecorder::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

bool FrameRecorder::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

}  // namespace tembro::test
