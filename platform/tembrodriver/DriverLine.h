#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

#include "platform/tembrodriver/DriverOptions.h"

// The serial line behind the driver stand-in's file, without any I/O of its
// own: a bounded receive buffer the file's reads drain, a bounded transmit
// queue its writes fill, and the pacing of both directions at the line rate.
// The far end (the co-processor's side) is reached through a FarEnd that the
// caller provides on each pass; bytes stay there until the line takes them,
// so a far end that writes faster than the line is held back.
//
// Pacing keeps, per direction, the time up to which the line has been busy:
// a pass moves every byte whose 10 bit times have passed since then, so the
// average throughput is exactly the rate however late the passes come.
// Thread-safe.
class DriverLine {
  public:
    using Clock = std::chrono::steady_clock;

    // Non-blocking access to the far end; both return the bytes moved, 0 when
    // nothing can move now.
    class FarEnd {
      public:
        virtual ~FarEnd() = default;
        virtual size_t receive(uint8_t* data, size_t length) = 0;
        virtual size_t send(const uint8_t* data, size_t length) = 0;
    };

    // What the caller is to wait for before the next pass, and whether the
    // file's readiness may have changed (waiters on it are to be woken).
    struct Pass {
        bool timed = false;
        Clock::time_point wakeAt{};
        bool waitFarReadable = false;
        bool waitFarWritable = false;
        bool readinessChanged = false;
    };

    explicit DriverLine(const DriverOptions& options);

    // The file's side. read() returns the bytes taken (0: none were held);
    // write() the bytes queued (0: the queue is full).
    size_t read(uint8_t* data, size_t length);
    size_t write(const uint8_t* data, size_t length);
    void dropReceived();
    void dropQueued();
    size_t held() const;
    bool readable() const;
    bool writable() const;
    // False for a rate of 0.
    bool setRate(uint32_t rate);
    uint32_t rate() const;
    DriverCounters counters() const;

    // The line's side: moves what is due at `now`. `farReadable` /
    // `farWritable`: the far end was found ready since the last pass.
    Pass pass(Clock::time_point now, FarEnd& far, bool farReadable, bool farWritable);

  private:
    // One direction's pacing: since `origin` the line has moved `moved`
    // bytes back to back, so it is busy up to origin + moved byte times.
    struct Direction {
        bool running = false;
        Clock::time_point origin{};
        uint64_t moved = 0;
        void start(Clock::time_point at);
        Clock::time_point busyUntil(uint32_t rate) const;
        // Bytes whose time has come at `now` and that are not moved yet.
        uint64_t due(Clock::time_point now, uint32_t rate) const;
    };

    // The line's bit errors in one direction: each data bit is flipped with
    // the rate's probability.
    class BitErrors {
      public:
        BitErrors(double rate, uint64_t seed);
        // Flips what falls on `byte`; returns how many bits.
        unsigned apply(uint8_t& byte);

      private:
        uint64_t gap();

        double rate_;
        std::mt19937_64 random_;
        // Clean bits before the next one flipped.
        uint64_t untilNext_ = 0;
    };

    mutable std::mutex mutex_;
    BitErrors errorsIn_;
    BitErrors errorsOut_;
    const size_t receiveCapacity_;
    const size_t transmitCapacity_;
    uint32_t rate_;
    std::deque<uint8_t> received_;
    std::deque<uint8_t> queued_;
    DriverCounters counters_;

    // Far end -> receive buffer: running while the far end has bytes.
    Direction receive_;
    // Transmit queue -> far end; stalled while the far end takes nothing.
    Direction transmit_;
    bool transmitStalled_ = false;
};
