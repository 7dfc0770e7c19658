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

#include "tools/tembroreplay/ReplayPlan.h"
#include "tools/tembroreplay/SessionRecord.h"

class DaemonCapture;
class TembroSim;

// The co-processor's side of a replay, on a line the simulator has opened
// (a pseudo-terminal, the driver stand-in, an existing line): it writes the
// plan's bytes on a thread of its own, the timed ones at their times and
// each reply once its request has reached the line, and keeps what it
// wrote and what the daemon wrote, as the co-processor's own capture would
// hold them. What the daemon writes it learns from the simulator's lines
// ("rx ...", "rx-bad-header ...", "rx-partial ..."), which the simulator's
// reader reports as they come off the line.
//
// It plays the plan's absences of the line too, in their place among the
// timed writes: the line taken away once the daemon has had the requests
// recorded before (the daemon's capture shows them) and brought back once
// it has had those recorded meanwhile, each step waited for in the
// daemon's capture at most kDaemonWait. What comes after a return is timed
// from the daemon's own note of it: were it written before, the daemon,
// which empties the line when it opens it, would not read it.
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
        // How long each absence played was away: from the line taken away
        // to the line there again.
        std::vector<std::chrono::microseconds> away;
        // What the daemon's capture did not show in time, one line each.
        std::vector<std::string> notes;
        // Why playing ended early (the line could not be brought back);
        // empty when it did not.
        std::string fault;
    };

    // How long the daemon's capture has to show a step of an absence (the
    // line's going, its return, a request) before the replay goes on
    // without it.
    static constexpr std::chrono::seconds kDaemonWait{5};

    LinePlayer(TembroSim& sim, const std::vector<SessionRecord>& records, const ReplayPlan& plan);
    ~LinePlayer();

    LinePlayer(const LinePlayer&) = delete;
    LinePlayer& operator=(const LinePlayer&) = delete;

    // Starts writing; the timed writes are due after `start`. The daemon's
    // capture, from its record `from` on, shows the absences' steps
    // (without one, each step is taken as done).
    void start(Clock::time_point start, const DaemonCapture* capture, size_t from);
    // A line of the simulator's; called on the simulator's threads.
    void noteLine(const std::string& line);
    // Waits until `count` timed writes are out, or the player has ended:
    // whether they are.
    bool waitForTimedWrites(size_t count) const;
    // Waits until the line has gone or come back `count` times (as the
    // plan's requests count them), or the player has ended: whether it has.
    bool waitForLineEvents(size_t count) const;
    // When something `due` after the start is due, once the line has gone
    // or come back `lineEvents` times: later by as much as each return
    // before it came later than planned.
    Clock::time_point scheduled(std::chrono::microseconds due, size_t lineEvents) const;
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
    // Under `mutex`: the next of the plan is an absence.
    bool absenceNext() const;
    // Plays the next absence; `lock` is held on entry and on return. False
    // when playing cannot go on (stopped, or the line could not be had).
    bool playAbsence(std::unique_lock<std::mutex>& lock);
    // Waits, with the lock not held, until the daemon's capture holds
    // `count` records that `counted` takes, or `deadline`, or a stop:
    // whether they came.
    bool awaitDaemon(const std::function<bool(const SessionRecord&)>& counted, size_t count,
                     Clock::time_point deadline);
    // Sleeps, with the lock not held, until `until` unless stopped first.
    void sleepUntil(Clock::time_point until);
    bool stoppingNow() const;
    // Under `mutex`: `due` after the start, later by as much as each of the
    // first `returns` returns came late; at(): after every return so far.
    Clock::time_point after(std::chrono::microseconds due, size_t returns) const;
    Clock::time_point at(std::chrono::microseconds due) const;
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
    const DaemonCapture* capture = nullptr;
    size_t captureFrom = 0;
    size_t nextAbsence = 0;
    // The line's goings and returns so far, and how much later than
    // planned the daemon had each return.
    size_t lineEvents = 0;
    std::vector<Clock::duration> returnedLate;
    Result done;
    std::thread thread;
};
