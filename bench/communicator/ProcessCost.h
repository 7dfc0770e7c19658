#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What a running process has cost so far, summed over all its threads, and
// what it holds now.
struct ProcessCost {
    // Voluntary switches (a thread went to sleep, so each is one wake-up to
    // come) and involuntary ones (a thread was preempted).
    uint64_t contextSwitches = 0;
    // Time on a CPU, from the scheduler's per-thread nanosecond counter.
    double cpuSeconds = 0;
    size_t threads = 0;
    // Resident memory (VmRSS) and open descriptors.
    uint64_t residentKiB = 0;
    size_t descriptors = 0;

    // Reads /proc/PID/task/*; false when the process is gone or the kernel
    // does not keep the counters.
    static bool sample(pid_t pid, ProcessCost& cost);
};
