#pragma once

#include <cstdint>

// When the daemon started, as one reading of its monitor tells it: its up
// time in whole milliseconds (cut down), read somewhere between two instants
// of this process's monotonic clock, the daemon's own. The start lies
// within [askedAt - up - 1, answeredAt - up]; two readings whose windows do
// not meet are of two starts.
class DaemonStart {
  public:
    // Unknown.
    DaemonStart() = default;
    static DaemonStart fromReading(int64_t askedAt_ms, int64_t answeredAt_ms, int64_t up_ms);

    bool known() const { return latest >= 0; }
    // The latest the start can have been; -1 when unknown.
    int64_t started_ms() const { return latest; }
    // Whether both are known and certainly not the same start.
    bool differsFrom(const DaemonStart& other) const;

  private:
    DaemonStart(int64_t earliest, int64_t latest) : earliest(earliest), latest(latest) {}

    int64_t earliest = -1;
    int64_t latest = -1;
};
