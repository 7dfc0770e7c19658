/*
 * Keeps one client's requests from sending to answer or deadline, with one mutex over state that
 * the client's thread, the co-processor's thread and the reporting thread share. send() hands out
 * sequence numbers from 0, and each doubles as the index into atCoprocessor_. Unanswered requests
 * are kept with their send time, and figures() sorts them into causes afresh at each call.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "bench/communicator/soak/LossCause.h"

// One client's requests: sent, seen by the co-processor, answered.
class RequestLedger {
  public:
    uint32_t send() {
        std::lock_guard<std::mutex> lock(mutex_);
        atCoprocessor_.push_back(false);
        return sent_++;
    }
    void seenByCoprocessor(uint32_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        // After three sends the valid numbers are 0 to 2, so 3 counts as strange, and so does 1
        // when it is seen again.
        if (seq < atCoprocessor_.size() && !atCoprocessor_[seq]) {
            atCoprocessor_[seq] = true;
            ++carried_;
        } else {
            ++strange_;
        }
    }
    void answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++answered_;
    }
    // A reply to a request already given up, or to none.
    void late() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++late_;
    }
    void unanswered(uint32_t seq, double sentAt) {
        std::lock_guard<std::mutex> lock(mutex_);
        unanswered_.push_back({seq, sentAt});
    }

    struct Figures {
        uint64_t sent = 0;
        uint64_t carried = 0;  // reached the co-processor
        uint64_t answered = 0;
        uint64_t late = 0;
        uint64_t strange = 0;             // the co-processor saw one twice, or one never sent
        uint64_t timedOut[kCauses] = {};  // by Cause
        uint64_t otherNeverCarried = 0;   // of timedOut[Other]: never reached the co-processor
    };
    // causeOf runs with mutex_ held, so it must not call back into this ledger.
    Figures figures(const std::function<Cause(double)>& causeOf) const {
        std::lock_guard<std::mutex> lock(mutex_);
        Figures f;
        f.sent = sent_;
        f.carried = carried_;
        f.answered = answered_;
        f.late = late_;
        f.strange = strange_;
        for (const Unanswered& u : unanswered_) {
            const Cause cause = causeOf(u.sentAt);
            ++f.timedOut[static_cast<int>(cause)];
            // There is no bounds check here: unanswered() must be given a number that send()
            // returned.
            if (cause == Cause::Other && !atCoprocessor_[u.seq])
                ++f.otherNeverCarried;
        }
        return f;
    }

  private:
    struct Unanswered {
        uint32_t seq;
        double sentAt;
    };
    mutable std::mutex mutex_;
    uint32_t sent_ = 0;
    uint64_t carried_ = 0;
    uint64_t answered_ = 0;
    uint64_t late_ = 0;
    uint64_t strange_ = 0;
    std::vector<bool> atCoprocessor_;
    std::vector<Unanswered> unanswered_;
};
