#pragma once

#include <atomic>
#include <cstdint>

// A 64-bit count that one thread at a time adds to (its owner, or whoever
// holds the lock it is counted under) and any thread reads, without a lock
// and without a read-modify-write: on a 32-bit target a 64-bit atomic
// would take a lock inside the atomics library. The low half is a plain
// relaxed store; only a carry into the high half bumps a sequence number,
// which a reader checks to never see the halves of two different values.
class LinkCounter {
  public:
    void add(uint32_t n = 1) {
        const uint32_t low = low_.load(std::memory_order_relaxed);
        const uint32_t sum = low + n;
        if (sum >= low) {
            low_.store(sum, std::memory_order_relaxed);
            return;
        }
        // A sequence number made odd before the halves change and even again
        // after; release stores keep the three in order (no fence: the
        // thread sanitizer cannot follow one).
        const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        high_.store(high_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        low_.store(sum, std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    uint64_t read() const {
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            // Acquire: a half written after the odd number shows that number
            // to the check below.
            const uint32_t high = high_.load(std::memory_order_acquire);
            const uint32_t low = low_.load(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) {
                return static_cast<uint64_t>(high) << 32 | low;
            }
        }
    }

  private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> high_{0};
    std::atomic<uint32_t> low_{0};
};
