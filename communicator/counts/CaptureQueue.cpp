#include "counts/CaptureQueue.h"

#include <time.h>

#include <algorithm>

#include "protocol/CaptureCodec.h"

uint64_t CaptureQueue::wallClock_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void CaptureQueue::append(tembro::capture::Direction direction, uint8_t client,
                          tembro::capture::Outcome outcome, const unsigned char* bytes,
                          size_t length) {
    using namespace tembro::capture;
    length = std::min(length, kMaxLineBytes);
    unsigned char head[kRecordHeadLength];
    writeRecordHead(head, wallClock_us(), direction, client, outcome,
                    static_cast<uint32_t>(length));
    std::lock_guard<std::mutex> lock(mutex_);
    // Never beyond the room made at subscribe or take: no allocation here.
    if (records_.capacity() - records_.size() < sizeof head + length) {
        ++dropped_;
        return;
    }
    const size_t before = records_.size();
    records_.insert(records_.end(), head, head + sizeof head);
    records_.insert(records_.end(), bytes, bytes + length);
    // Under the lock, so that a subscribe(false) that clears the wake-up
    // comes wholly before this or wholly after: a wake-up is never left set
    // once nobody captures. Once per half buffer, at most.
    if (before < kCapacity / 2 && records_.size() >= kCapacity / 2) {
        wakeup_.signal();
    }
}

void CaptureQueue::subscribe(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<unsigned char>().swap(records_);
    if (on) {
        records_.reserve(kCapacity);
    } else {
        wakeup_.clear();
    }
    dropped_ = 0;
    subscribed_.store(on, std::memory_order_relaxed);
}

uint32_t CaptureQueue::take(std::vector<unsigned char>& out) {
    out.clear();
    // The taker's buffer becomes the next one to fill: room made here, off
    // the producers' threads.
    if (out.capacity() < kCapacity) {
        out.reserve(kCapacity);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    wakeup_.clear();
    if (records_.capacity() == 0) {
        // Not subscribed: nothing to hand over, and no room to give away.
        return 0;
    }
    out.swap(records_);
    const uint32_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}
