#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/communicator/soak/Moments.h"

// What the daemon printed, read as it comes: its reply timeouts and its lines
// about frames it could not read, place or write, each with the time it was
// read, and how often it opened the port.
class DaemonLog {
  public:
    explicit DaemonLog(std::string path) : path_(std::move(path)) {}

    // Reads what was added since the last look.
    void look(double now) {
        std::ifstream in(path_);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        partial_ += chunk;
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
            line(partial_.substr(start, end - start), now);
        partial_.erase(0, start);
    }
    // From now on lines other than those counted are shown: the start-up's
    // come before.
    void showOthers() { showOthers_ = true; }

    Moments timeouts;    // "timeout waiting for response"
    Moments lineFaults;  // a frame it could not read, place or write
    uint64_t openings = 0;
    std::vector<std::string> others;
    uint64_t otherCount = 0;

  private:
    void line(const std::string& text, double now) {
        if (text.find("timeout waiting for response") != std::string::npos) {
            timeouts.add(now);
        } else if (text.find("TC-HEADER") != std::string::npos ||
                   text.find("could not get value") != std::string::npos ||
                   text.find("no callback for type") != std::string::npos ||
                   text.find("TC-WRITE") != std::string::npos) {
            lineFaults.add(now);
        } else if (text.rfind("opening ", 0) == 0) {
            ++openings;
        } else if (showOthers_) {
            ++otherCount;
            if (others.size() < kOthersShown)
                others.push_back(text);
        }
    }

    static constexpr size_t kOthersShown = 5;
    std::string path_;
    size_t offset_ = 0;
    std::string partial_;
    bool showOthers_ = false;
};
