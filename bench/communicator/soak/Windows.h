/*
 * Keeps time intervals in a growing list under one mutex, so several threads may open, close and
 * query them. The index from open is what close needs, and it stays valid because entries are
 * never removed.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

// Time windows in seconds from the start; an open window lasts until closed.
class Windows {
  public:
    size_t open(double from) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back({from, std::numeric_limits<double>::infinity()});
        return list_.size() - 1;
    }
    void close(size_t index, double to) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_[index].to = to;
    }
    // Both ends are inclusive: for a window from 30 to 40, before 1 and after 2 admit 29 to 42.
    bool contains(double t, double before, double after) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(list_.begin(), list_.end(), [&](const Window& w) {
            return t >= w.from - before && t <= w.to + after;
        });
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_.size();
    }

  private:
    struct Window {
        double from;
        double to;
    };
    mutable std::mutex mutex_;
    std::vector<Window> list_;
};
