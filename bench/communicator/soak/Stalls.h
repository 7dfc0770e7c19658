#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

// The co-processor's writes that stalled mid-frame for longer than the
// daemon's inter-byte time. The daemon drops the frame so cut and reads what
// follows as headers until the line goes quiet, so it loses frames for a
// while; it is in step again when a frame written after the stall reaches its
// client intact (frames carry no sync marker: once one is read whole, the
// next header is where it should be). Each stall's window runs from the start
// of the stalled write to the sending of that frame, however long that takes
// under load; a fixed span would be too short at the line rate or excuse
// losses the stall did not cause.
class Stalls {
  public:
    // A write that began at `from` and ended at `noted`, with its longest gap.
    void add(double from, double noted, double gapMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back({from, noted, std::numeric_limits<double>::infinity(), gapMs});
    }
    // A frame sent at `sentAt` came intact: stalls noted before it are over.
    void inStep(double sentAt) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (firstOpen_ < list_.size() && list_[firstOpen_].noted < sentAt)
            list_[firstOpen_++].to = sentAt;
    }
    bool contains(double t, double before, double after) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(list_.begin(), list_.end(), [&](const Stall& s) {
            return t >= s.from - before && t <= s.to + after;
        });
    }
    struct Stall {
        double from;
        double noted;
        double to;  // infinity while the daemon is not yet in step
        double gapMs;
    };
    std::vector<Stall> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Stall> list_;
    size_t firstOpen_ = 0;
};
