// The line's pacing on its own, with a far end in memory and a made-up clock.
#include "DriverLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = DriverLine::Clock;

// A far end that always has bytes to send and takes whatever it is given,
// unless told to take nothing.
class EndlessFarEnd : public DriverLine::FarEnd {
  public:
    size_t receive(uint8_t* data, size_t length) override {
        std::fill(data, data + length, 0xA5);
        given += length;
        return length;
    }
    size_t send(const uint8_t*, size_t length) override {
        if (full) {
            return 0;
        }
        taken += length;
        return length;
    }
    size_t given = 0;
    size_t taken = 0;
    bool full = false;
};

TEST(DriverLine, ThroughputIsTheRateHoweverIrregularThePasses) {
    DriverOptions options;
    options.rate = 9600;  // 960 bytes/s
    options.receiveBuffer = 100000;
    DriverLine line(options);
    EndlessFarEnd far;
    const Clock::time_point start{};
    line.pass(start, far, true, false);
    // Passes 0.3 to 7.7 ms apart over one second.
    const Clock::duration gaps[] = {300us, 7700us, 1ms, 2500us, 4100us};
    Clock::time_point now = start;
    for (size_t i = 0; now < start + 1s; ++i) {
        now = std::min(now + gaps[i % 5], start + 1s);
        line.pass(now, far, false, false);
    }
    EXPECT_EQ(far.given, 960u);
    EXPECT_EQ(line.counters().received, 960u);
}

TEST(DriverLine, AStalledFarEndEarnsNoCredit) {
    DriverOptions options;
    options.rate = 9600;
    DriverLine line(options);
    EndlessFarEnd far;
    const std::vector<uint8_t> bytes(2000, 1);
    ASSERT_EQ(line.write(bytes.data(), bytes.size()), bytes.size());
    const Clock::time_point start{};
    far.full = true;
    line.pass(start, far, false, false);
    const DriverLine::Pass stalled = line.pass(start + 100ms, far, false, false);
    EXPECT_TRUE(stalled.waitFarWritable);
    EXPECT_EQ(far.taken, 0u);
    // Writable again after a second: the line starts over from then.
    far.full = false;
    line.pass(start + 1s, far, false, true);
    line.pass(start + 1s + 100ms, far, false, false);
    EXPECT_EQ(far.taken, 96u);
}

}  // namespace
