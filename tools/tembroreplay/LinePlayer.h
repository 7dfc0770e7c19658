#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tembroreplay/ReplayPlan.h"
#include "tools/tembroreplay/SessionRecord.h"

class TembroSim;

// The co-processor's side of a replay, on a line the simulator has opened
// (a pseudo-terminal, the driver stand-in, an existing line): it writes the
// plan's bytes on a thread of its own, the timed ones at their times and
// each reply once its request has reached the line, and keeps what it
// wrote and what the daemon wrote, as the co-processor's own capture would
// hold them. What the daemon writes it learns from the simulator's lines
// ("rx ...", "rx-bad-header ...", "rx-partial ..."), which the simulator's
// reader reports as they come off the line.
class LinePlayer {
  public:
    using Clock = std::chrono::steady_clock;

    struct Result {
        // What the line carried both ways, in order: written "sent" (or
        // "write given up"), read "delivered", "header rejected" or "cut short".
        std::vector<SessionRecord> observed;
        // Requests of the plan that never reached the line.
        size_t requestsNotSeen = 0;
        // Frames the daemon wrote that no request of the plan matches.
        size_t unexpectedWrites = 0;
    };

    LinePlayer(TembroSim& sim, const std::vector<SessionRecord>& records, const ReplayPlan& plan);
    ~LinePlayer();

    LinePlayer(const LinePlayer&) = delete;
    LinePlayer& operator=(const LinePlayer&) = delete;

    // Starts writing; the timed writes are due after `start`.
    void start(Clock::time_point start);
    // A line of the simulator's; called on the simulator's threads.
    void noteLine(const std::string& line);
    // Waits until `count` timed writes are out, or the player has ended:
    // whether they are.
    bool waitForTimedWrites(size_t count) const;
    // Ends once every timed write is out and the reply of each request that
    // reaches the line by `giveUp` is written.
    void finishBy(Clock::time_point giveUp);
    // Waits at most until `deadline` for the end: whether it came.
    bool waitUntilEnded(Clock::time_point deadline) const;
    // Ends at once (interrupted).
    void stop();
    // Once it has ended: what it did.
    Result result();
    // When the last write went out.
    Clock::time_point lastWrite() const;

  private:
    struct Armed {
        size_t write;
        Clock::time_point due;
    };

    void run();
    // The plan's next write that may go now or the time to wait for, under
    // `mutex`: index, or -1 with `*wake` set (or max when nothing is due).
    long nextWrite(Clock::time_point now, Clock::time_point* wake);
    void arrived(SessionRecord read);
    static uint64_t wallNow();

    TembroSim& sim;
    const std::vector<SessionRecord>& records;
    const ReplayPlan& plan;
    std::vector<size_t> timed;  // the plan's timed writes, in order
    std::vector<long> replyOf;  // per request, the write that answers it; -1 none

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool started = false;
    bool finishing = false;
    bool stopping = false;
    bool ended = false;
    Clock::time_point startAt;
    Clock::time_point giveUpAt = Clock::time_point::max();
    Clock::time_point lastWriteAt;
    long lastWritten = -1;  // the plan's write that went last
    size_t nextTimed = 0;   // taken for writing
    size_t timedOut = 0;    // written
    std::vector<Armed> armed;
    std::vector<bool> requestSeen;
    Result done;
    std::thread thread;
};
