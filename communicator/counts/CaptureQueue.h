#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/WakeupEvent.h"
#include "protocol/LinkCapture.h"

// Hands capture records from the threads that move frames (receive and
// polling) to the monitor's thread, which writes them to subscribers. While
// nobody subscribes, a producer's whole cost is one relaxed load
// (capturing()). While somebody does, record() takes a short lock to append
// one pcap record to a bounded buffer whose room was made beforehand: a
// record that does not fit is dropped and counted, never waited for, so a
// slow monitor cannot slow the link. The monitor takes the records every
// kTakeInterval: no record costs a system call or wakes another thread,
// except the one that fills the buffer past half, which wakes the monitor
// early in a burst.
class CaptureQueue {
  public:
    // Room for a few dozen whole frames between two takes, which come this
    // often.
    static constexpr size_t kCapacity = 64 * 1024;
    static constexpr int kTakeInterval_ms = 10;

    bool capturing() const { return subscribed_.load(std::memory_order_relaxed); }

    // One record of `length` line bytes (at most a frame's), stamped with the
    // wall clock now. Does nothing while nobody subscribes, at the cost of
    // the one load, here in the caller.
    void record(tembro::capture::Direction direction, uint8_t client,
                tembro::capture::Outcome outcome, const unsigned char* bytes, size_t length) {
        if (capturing()) {
            append(direction, client, outcome, bytes, length);
        }
    }

    // Monitor side. subscribe(true) makes room and starts recording;
    // subscribe(false) stops and frees it.
    void subscribe(bool on);
    // Replaces `out` with every waiting record, oldest first; returns how
    // many were dropped since the last take, and clears the wake-up.
    uint32_t take(std::vector<unsigned char>& out);
    // Readable once the buffer is half full.
    int descriptor() const { return wakeup_.descriptor(); }

    // The wall clock records are stamped with, in µs.
    static uint64_t wallClock_us();

  private:
    void append(tembro::capture::Direction direction, uint8_t client,
                tembro::capture::Outcome outcome, const unsigned char* bytes, size_t length);

    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::vector<unsigned char> records_;
    uint32_t dropped_ = 0;
    WakeupEvent wakeup_;
};
