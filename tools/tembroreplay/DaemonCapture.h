#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tembroclient/MonitorConnection.h"
#include "tools/tembroreplay/SessionRecord.h"

// The daemon's capture of the line during a replay, from its monitor
// socket, on a thread of its own: every record kept, in order, with the
// count of those the monitor said it dropped.
class DaemonCapture {
  public:
    using Clock = std::chrono::steady_clock;

    DaemonCapture() = default;
    ~DaemonCapture();

    DaemonCapture(const DaemonCapture&) = delete;
    DaemonCapture& operator=(const DaemonCapture&) = delete;

    // Subscribes at the monitor socket `path` and starts reading: empty, or
    // why the daemon could not be asked.
    std::string open(const std::string& path);
    // The index of the first record at or after `from` whose line bytes are
    // `bytes`, once it has come by `deadline`; -1 when it has not.
    long waitForBytes(const std::vector<uint8_t>& bytes, size_t from, Clock::time_point deadline);
    // Whether, by `deadline`, the records from `from` on hold `count` that
    // `counted` takes.
    bool waitForCount(const std::function<bool(const SessionRecord&)>& counted, size_t count,
                      size_t from, Clock::time_point deadline) const;
    // The records from `from` up to, not including, `to`.
    std::vector<SessionRecord> records(size_t from, size_t to) const;
    // Records the monitor said it dropped for this subscriber.
    uint64_t lost() const;
    // Why the stream could not be read on; empty while it can.
    std::string fault() const;
    void stop();

  private:
    void run();

    MonitorConnection monitor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<SessionRecord> kept;
    uint64_t lostRecords = 0;
    std::string broken;
    bool stopping = false;
    std::thread thread;
};
