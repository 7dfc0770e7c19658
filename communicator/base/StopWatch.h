#pragma once

#include <cstdint>
#include <ctime>

// Accumulating stopwatch on the monotonic clock.
class StopWatch {
  public:
    StopWatch() = default;
    virtual ~StopWatch() = default;

    void start();
    void stop();
    void reset();

    uint64_t getElapsedMicroseconds() const;
    uint64_t getElapsedMilliseconds() const;
    uint64_t getElapsedSeconds() const;

    static int64_t getTimeDifference_us(const timespec& earlier, const timespec& later);
    // Now on the monotonic clock, for time stamps that are compared later.
    static uint64_t getMonotonicTime_us();

  private:
    timespec startTime{};
    uint64_t elapsedUs = 0;
    bool running = false;
};
