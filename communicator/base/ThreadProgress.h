#pragma once

#include <atomic>
#include <cstdint>

// How one of the daemon's long-running threads shows the service watchdog
// that it is not stuck. The thread counts every turn of its loop, and marks
// the time it is idle: asleep in a wait that only new input or a stop of the
// thread ends (on a quiet line such a wait lasts as long as the quiet, and
// is no hang), or not running at all because the link was stopped. A thread
// that neither turns nor is idle is stuck: in a lock that is never freed, a
// callback that never returns, a loop without end.
//
// One relaxed atomic, written by its thread alone (a thread of the link and
// the next one it is restarted as are joined in between): a plain load and
// store a turn, no read-modify-write, which would cost a locked instruction
// or a load-linked loop with barriers on the device.
class ThreadProgress {
  public:
    // At the top of every turn of the thread's loop.
    void turn() { advance(2); }
    // Around an idle wait, and from the thread's end to its next start.
    void idleBegins() { advance(1); }
    void idleEnds() { advance(1); }

    // Changes with every turn and every idle time; see idle().
    uint32_t mark() const { return state.load(std::memory_order_relaxed); }
    static bool idle(uint32_t mark) { return (mark & 1) != 0; }

  private:
    void advance(uint32_t by) {
        state.store(state.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    // Odd while idle. A thread that has not started yet is idle.
    std::atomic<uint32_t> state{1};
};
