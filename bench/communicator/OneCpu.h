#pragma once

#include <sched.h>
#include <sys/resource.h>

// Holds the calling thread, and the threads and processes it starts while
// this lives, to its first CPU, ahead of the rest of the machine's load (a
// lower nice value, where allowed: the controller's core runs nothing
// else); all its CPUs and its own nice value again at the end.
class OneCpu {
  public:
    explicit OneCpu(bool hold) {
        if (!hold || sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &all))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        held = first < CPU_SETSIZE && sched_setaffinity(0, sizeof one, &one) == 0;
        if (held) {
            niceBefore = getpriority(PRIO_PROCESS, 0);
            ahead = setpriority(PRIO_PROCESS, 0, kAheadOfTheRest) == 0;
        }
    }
    ~OneCpu() {
        if (held) {
            setpriority(PRIO_PROCESS, 0, niceBefore);
            sched_setaffinity(0, sizeof all, &all);
        }
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    bool heldToOne() const { return held; }
    bool aheadOfTheRest() const { return ahead; }

  private:
    static constexpr int kAheadOfTheRest = -10;
    cpu_set_t all{};
    bool held = false;
    bool ahead = false;
    int niceBefore = 0;
};
