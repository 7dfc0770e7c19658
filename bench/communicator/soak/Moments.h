#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

// When something happened, in seconds from the start; written by one thread,
// counted by another.
class Moments {
  public:
    void add(double t) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back(t);
    }
    size_t total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_.size();
    }
    // How many `explained` accepts.
    size_t count(const std::function<bool(double)>& explained) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(list_.begin(), list_.end(), explained));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<double> list_;
};
