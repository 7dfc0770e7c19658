#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tembro::test {

// Lines of output collected from another thread or process, with waits on
// them. Thread-safe.
class LineLog {
  public:
    // Called repeatedly while waiting (e.g. to flush a stream that feeds it).
    using Poke = std::function<void()>;

    void add(std::string line);
    // Adds the lines read from `fd` until end of input or an error, a last
    // unterminated line included. Leaves `fd` open.
    void readFrom(int fd);
    std::vector<std::string> lines() const;
    size_t size() const;

    // Index of the first line at or after `from` that contains `needle`,
    // waiting up to `timeout` for it to arrive.
    std::optional<size_t> waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                                  size_t from = 0) const;
    // Same for a line equal to `line`.
    std::optional<size_t> waitForExact(const std::string& line, std::chrono::milliseconds timeout,
                                       size_t from = 0) const;
    // True once at least `count` lines have arrived within `timeout`.
    bool waitForSize(size_t count, std::chrono::milliseconds timeout) const;
    // Number of lines at or after `from` that contain `needle`.
    size_t count(const std::string& needle, size_t from = 0) const;

    void setPoke(Poke poke);

  private:
    std::optional<size_t> waitMatching(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout, size_t from) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    Poke poke_;
};

}  // namespace tembro::test
