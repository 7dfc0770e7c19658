#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tembrolink/Deadline.h"

// The daemon's counters, asked of its monitor socket: "stats", a status
// line, then one "NAME VALUE" line per counter until the daemon closes.
// Only a monitor served by root, the daemon's user or this user is asked.
class MonitorCounters {
  public:
    using Counter = std::pair<std::string, int64_t>;

    // Fills `counters` in the daemon's order ("-" reads -1): 0, or -EPERM
    // (served by somebody else), -EACCES (the daemon does not allow this
    // process), -EBUSY, -ETIMEDOUT (no connection or answer by `deadline`),
    // -EPROTO (an answer out of shape), -EINTR, or the negative errno of
    // reaching it.
    static int fetch(const std::string& socketPath, const Deadline& deadline,
                     std::vector<Counter>& counters);

    // The counters of the daemon's text: false when a line is not
    // "NAME VALUE".
    static bool parse(const std::string& text, std::vector<Counter>& counters);
};
