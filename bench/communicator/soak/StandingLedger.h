#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "bench/communicator/soak/LossCause.h"

// The standing frames to one client: when each was sent, which came.
class StandingLedger {
  public:
    // Registers the next frame, sent at `t`; its sequence number.
    uint32_t send(double t) {
        std::lock_guard<std::mutex> lock(mutex_);
        sentAt_.push_back(t);
        return sent_++;
    }
    void unwritten() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++unwritten_;
    }
    // Frames to a client come in the order they were sent, so every number
    // skipped is a frame lost. When the frame was sent; NaN out of order.
    double receive(uint32_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seq < expected_ || seq >= sent_) {
            ++outOfOrder_;
            return std::numeric_limits<double>::quiet_NaN();
        }
        loseUpTo(seq);
        const double sentAt = sentAt_[seq - base_];
        ++delivered_;
        expected_ = seq + 1;
        popDelivered();
        return sentAt;
    }
    // At the end: whatever has not come is lost.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        loseUpTo(sent_);
        expected_ = sent_;
        popDelivered();
    }

    struct Figures {
        uint64_t sent = 0;
        uint64_t delivered = 0;
        uint64_t unwritten = 0;
        uint64_t outOfOrder = 0;
        uint64_t lost[kCauses] = {};  // by Cause
    };
    Figures figures(const std::function<Cause(double)>& causeOf) const {
        std::lock_guard<std::mutex> lock(mutex_);
        Figures f;
        f.sent = sent_;
        f.delivered = delivered_;
        f.unwritten = unwritten_;
        f.outOfOrder = outOfOrder_;
        for (double t : lostAt_)
            ++f.lost[static_cast<int>(causeOf(t))];
        return f;
    }

  private:
    void loseUpTo(uint32_t seq) {
        for (uint32_t s = expected_; s < seq; ++s)
            lostAt_.push_back(sentAt_[s - base_]);
    }
    void popDelivered() {
        while (base_ < expected_) {
            sentAt_.pop_front();
            ++base_;
        }
    }

    mutable std::mutex mutex_;
    std::deque<double> sentAt_;  // from sequence number base_ on
    uint32_t base_ = 0;
    uint32_t sent_ = 0;
    uint32_t expected_ = 0;
    uint64_t delivered_ = 0;
    uint64_t unwritten_ = 0;
    uint64_t outOfOrder_ = 0;
    std::vector<double> lostAt_;
};
