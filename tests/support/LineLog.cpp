/*
 * Stores lines from one thread while others wait for them. Input comes through add(), directly or
 * from readFrom(), which cuts a byte stream into lines. The waits differ only in the test they
 * pass to waitMatching(), which scans the stored lines and then sleeps until more may have come.
 */
#include "tests/support/LineLog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tembro::test {

void LineLog::add(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

void LineLog::readFrom(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // A read may end in mid-line or hold several lines: "ab\ncd" adds "ab" and keeps "cd"
        // until its newline comes.
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            add(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) {
        add(pending);
    }
}

std::vector<std::string> LineLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t LineLog::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

void LineLog::setPoke(Poke poke) {
    std::lock_guard<std::mutex> lock(mutex_);
    poke_ = std::move(poke);
}

std::optional<size_t> LineLog::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                                       size_t from) const {
    return waitMatching(
        [&](const std::string& line) { return line.find(needle) != std::string::npos; }, timeout,
        from);
}

std::optional<size_t> LineLog::waitForExact(const std::string& wanted,
                                            std::chrono::milliseconds timeout, size_t from) const {
    return waitMatching([&](const std::string& line) { return line == wanted; }, timeout, from);
}

// Line count - 1 exists exactly when count lines do, so any match there will do. Zero is answered
// first, as count - 1 would wrap around.
bool LineLog::waitForSize(size_t count, std::chrono::milliseconds timeout) const {
    return count == 0 ||
           waitMatching([](const std::string&) { return true; }, timeout, count - 1).has_value();
}

size_t LineLog::count(const std::string& needle, size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also keeps the start iterator below from passing the end.
    if (from >= lines_.size()) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(
        lines_.begin() + static_cast<long>(from), lines_.end(),
        [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

std::optional<size_t> LineLog::waitMatching(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds timeout, size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    for (;;) {
        // next keeps its place between rounds, so a line is tested once however long the wait
        // lasts.
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                return next;
            }
        }
        // Checked after the scan, so a zero timeout still finds a line already there.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        if (poke_) {
            // Called on a copy and without the lock, because the poke may lead to add(), which
            // takes the same mutex.
            Poke poke = poke_;
            lock.unlock();
            poke();
            lock.lock();
        }
        // The short limit repeats the poke and the deadline check, and picks up a line whose
        // notification came while the poke was running.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace tembro::test
