#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

// The faults of a noisy line, put into the bytes the simulator sends: a byte
// lost, a byte gained, a bit flipped. At chosen places in what is sent, or
// at random at a bit error rate from a seed, so that a run can be repeated.
// It tells what it did, so a test knows the truth: every fault, at its
// place in the bytes meant to be sent (counted from the first byte sent),
// and the counts. Thread-safe.
class LineNoise {
  public:
    enum class Kind { Drop, Insert, Flip };

    struct Fault {
        // Of the bytes meant to be sent: the byte dropped, the byte a byte
        // was inserted before, the byte a bit of was flipped.
        uint64_t offset = 0;
        Kind kind = Kind::Flip;
        // The byte inserted, or the bit flipped (0 the lowest).
        uint8_t value = 0;
    };

    struct Counts {
        uint64_t sent = 0;  // bytes meant to be sent so far
        uint64_t dropped = 0;
        uint64_t inserted = 0;
        uint64_t flipped = 0;
    };

    // One fault, `after` bytes from the next byte to be sent on (0: that
    // byte).
    void schedule(uint64_t after, Kind kind, uint8_t value);
    // From the next byte on, every bit meant to be sent is hit with the
    // probability `rate`; each hit is, in turn of a generator seeded with
    // `seed`, one of `kinds` (a bit flipped, the byte dropped, a byte of its
    // own inserted before it). A rate of 0 ends it.
    void setBitErrorRate(double rate, uint32_t seed, const std::vector<Kind>& kinds);
    // Forgets what is scheduled and ends a bit error rate.
    void stop();

    // What goes on the line for the next `length` bytes meant to be sent;
    // the faults put in are added to `applied`.
    std::vector<uint8_t> apply(const uint8_t* data, size_t length, std::vector<Fault>* applied);

    Counts counts() const;

    static const char* name(Kind kind);

  private:
    // The next random hit, in bits from the start of what is sent.
    void drawNextHit();

    mutable std::mutex mutex_;
    Counts counts_;
    std::deque<Fault> scheduled_;  // by offset

    double rate_ = 0;
    std::vector<Kind> kinds_;
    std::mt19937_64 random_;
    uint64_t nextHitBit_ = 0;
};
