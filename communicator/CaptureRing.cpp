/*
 * Buffers capture records between the threads that record them and the one that takes them, in a
 * byte ring guarded by one mutex. record() builds the head before locking, then copies head and
 * line bytes in whole or counts the record as dropped; take() hands everything over in order and
 * restarts the ring at offset 0. The ring has storage only from subscribe(true) until
 * subscribe(false).
 */
#include "CaptureRing.h"

#include <time.h>

#include <algorithm>

namespace {

uint64_t wallClockMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

void CaptureRing::record(tembro::capture::Direction direction, uint8_t client,
                         tembro::capture::Outcome outcome, const unsigned char* bytes,
                         size_t length) {
    using namespace tembro::capture;
    if (!capturing()) {
        return;
    }
    // Longer input is cut, so that head and line bytes together never exceed kMaxRecordLength.
    length = std::min(length, kMaxRecordLength - kRecordHeaderLength - kPseudoHeaderLength);
    unsigned char head[kRecordHeaderLength + kPseudoHeaderLength];
    writeRecordHead(head, wallClockMicros(), direction, client, outcome,
                    static_cast<uint32_t>(length));
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t size = sizeof head + length;
        // A subscribe(false) may have freed the ring since the check above: its size is then 0, so
        // the record is dropped here, before any modulo by that size.
        if (ring_.size() - used_ < size) {
            ++dropped_;
            return;
        }
        wasEmpty = used_ == 0;
        size_t at = (head_ + used_) % ring_.size();
        const std::pair<const unsigned char*, size_t> parts[] = {{head, sizeof head},
                                                                 {bytes, length}};
        for (const auto& [from, count] : parts) {
            const size_t first = std::min(count, ring_.size() - at);
            std::copy_n(from, first, ring_.begin() + static_cast<std::ptrdiff_t>(at));
            std::copy_n(from + first, count - first, ring_.begin());
            at = (at + count) % ring_.size();
        }
        used_ += size;
    }
    // Only the first record of a batch wakes the monitor.
    if (wasEmpty) {
        wakeup_.signal();
    }
}

void CaptureRing::subscribe(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
        ring_.assign(kCapacity, 0);
    } else {
        std::vector<unsigned char>().swap(ring_);
        wakeup_.clear();
    }
    head_ = 0;
    used_ = 0;
    dropped_ = 0;
    subscribed_.store(on, std::memory_order_relaxed);
}

uint32_t CaptureRing::take(std::vector<unsigned char>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeup_.clear();
    const size_t first = std::min(used_, ring_.size() - head_);
    // Appends to `out` without clearing it. With nothing held, or no ring at all, both ranges are
    // empty.
    out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(head_),
               ring_.begin() + static_cast<std::ptrdiff_t>(head_ + first));
    out.insert(out.end(), ring_.begin(),
               ring_.begin() + static_cast<std::ptrdiff_t>(used_ - first));
    head_ = 0;
    used_ = 0;
    const uint32_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}
