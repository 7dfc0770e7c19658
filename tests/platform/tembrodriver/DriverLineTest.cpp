// The line's pacing on its own, with a far end in memory and a made-up clock.
#include "platform/tembrodriver/DriverLine.h"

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
    // Fills whatever is asked for, so `given` counts exactly what the line's pacing let through.
    size_t receive(uint8_t* data, size_t length) override {
        std::fill(data, data + length, 0xA5);
        given += length;
        return length;
    }
    size_t send(const uint8_t*, size_t length) override {
        if (full) {
            // Taking 0 bytes is how this far end plays a peer that cannot be written to.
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
    // Nothing reads from the line in this test, so the buffer must hold the whole second's bytes
    // or it would limit the count instead of the rate.
    options.receiveBuffer = 100000;
    DriverLine line(options);
    EndlessFarEnd far;
    const Clock::time_point start{};
    line.pass(start, far, true, false);
    // Passes 0.3 to 7.7 ms apart over one second.
    const Clock::duration gaps[] = {300us, 7700us, 1ms, 2500us, 4100us};
    Clock::time_point now = start;
    for (size_t i = 0; now < start + 1s; ++i) {
        // The last step is cut to end exactly one second after the start. A 300 us gap is worth
        // 0.288 bytes and a 7.7 ms gap 7.392, so the exact total of 960 needs the fractions
        // carried from pass to pass.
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
    // 2000 bytes are more than the test lets out, so the queue never runs dry and only the pacing
    // decides.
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
    // 100 ms at 960 bytes/s is 96 bytes. Had the stalled second earned credit, up to 960 more
    // could have gone out.
    EXPECT_EQ(far.taken, 96u);
}

// A far end that sends a fixed pattern and keeps what it is given.
class PatternFarEnd : public DriverLine::FarEnd {
  public:
    size_t receive(uint8_t* data, size_t length) override {
        for (size_t i = 0; i < length; ++i) {
            // `given` runs on across calls, so byte i of the stream is i * 7 modulo 256 however
            // the line splits its reads, and the test can work it out again.
            data[i] = static_cast<uint8_t>(given++ * 7);
        }
        return length;
    }
    size_t send(const uint8_t* data, size_t length) override {
        taken.insert(taken.end(), data, data + length);
        return length;
    }
    size_t given = 0;
    std::vector<uint8_t> taken;
};

unsigned bitsApart(uint8_t a, uint8_t b) {
    unsigned n = 0;
    // x & (x - 1) clears the lowest set bit, so the loop runs once for each differing bit: 1010
    // becomes 1000, then 0, which makes 2.
    for (uint8_t x = a ^ b; x != 0; x = static_cast<uint8_t>(x & (x - 1))) {
        ++n;
    }
    return n;
}

TEST(DriverLine, ABitErrorRateFlipsAboutThatShareOfBitsBothWaysAndCountsThem) {
    DriverOptions options;
    options.rate = 1000000;
    options.receiveBuffer = 200000;
    options.transmitQueue = 200000;
    options.bitErrorRate = 1e-3;
    options.errorSeed = 11;
    // Per direction, 100000 bytes: 800 bits flipped expected.
    const auto run = [&](std::vector<uint8_t>* in, std::vector<uint8_t>* out) {
        // A new line for each run starts the error sequence again from errorSeed, which the
        // comparison of the two runs relies on.
        DriverLine line(options);
        PatternFarEnd far;
        std::vector<uint8_t> sent(100000);
        for (size_t i = 0; i < sent.size(); ++i) {
            sent[i] = static_cast<uint8_t>(i * 13);
        }
        EXPECT_EQ(line.write(sent.data(), sent.size()), sent.size());
        const Clock::time_point start{};
        line.pass(start, far, true, true);
        // One second at 1000000 bits/s, ten to a byte as in the 9600 case, moves the 100000 bytes
        // each way in a single pass.
        line.pass(start + 1s, far, false, false);
        in->resize(100000);
        EXPECT_EQ(line.read(in->data(), in->size()), in->size());
        *out = far.taken;
        unsigned flippedIn = 0;
        for (size_t i = 0; i < in->size(); ++i) {
            flippedIn += bitsApart((*in)[i], static_cast<uint8_t>(i * 7));
        }
        unsigned flippedOut = 0;
        for (size_t i = 0; i < out->size(); ++i) {
            flippedOut += bitsApart((*out)[i], sent[i]);
        }
        const DriverCounters counters = line.counters();
        // The counters must equal the flips found by comparing the bytes, not just come close.
        EXPECT_EQ(counters.flippedIn, flippedIn);
        EXPECT_EQ(counters.flippedOut, flippedOut);
        for (const unsigned flipped : {flippedIn, flippedOut}) {
            // The bounds are 800 less and plus 20 %. The spread of such a count is about 28, so
            // 160 leaves ample room for another seed.
            EXPECT_GT(flipped, 640u);
            EXPECT_LT(flipped, 960u);
        }
    };
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    run(&in, &out);
    // The same seed, the same errors.
    std::vector<uint8_t> inAgain;
    std::vector<uint8_t> outAgain;
    run(&inAgain, &outAgain);
    EXPECT_EQ(in, inAgain);
    EXPECT_EQ(out, outAgain);
}

}  // namespace
