// The simulator's line noise on its own: bytes in, bytes out, and what it
// says it did.
#include "tools/tembrosim/LineNoise.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = LineNoise::Kind;

// Byte i holds i modulo 256, so neighbours differ and a dropped or inserted byte shifts the rest
// visibly.
Bytes counting(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

// The meant bytes with the faults said to be put in: what the line must
// carry if what the noise says is the truth.
Bytes withFaults(const Bytes& meant, uint64_t firstOffset,
                 const std::vector<LineNoise::Fault>& faults) {
    Bytes out;
    // `f` only moves forward, so the faults must be listed by ascending offset. One out of order
    // would stop the walk there and the result would no longer match the line.
    size_t f = 0;
    for (size_t i = 0; i < meant.size(); ++i) {
        uint8_t byte = meant[i];
        bool dropped = false;
        // One offset may carry several faults. An inserted byte goes out before the meant one,
        // which is pushed after this loop; for a flip, the value is the bit's number, so 0x00 with
        // value 7 becomes 0x80.
        for (; f < faults.size() && faults[f].offset == firstOffset + i; ++f) {
            if (faults[f].kind == Kind::Insert) {
                out.push_back(faults[f].value);
            } else if (faults[f].kind == Kind::Flip) {
                byte = static_cast<uint8_t>(byte ^ (1 << faults[f].value));
            } else {
                // Only marked here, so that an insertion at the same offset is still put out.
                dropped = true;
            }
        }
        if (!dropped) {
            out.push_back(byte);
        }
    }
    return out;
}

// schedule() counts from the next byte to be sent. After ten bytes, distance 2 therefore means
// offset 12, while the applied faults report offsets from the very start.
TEST(LineNoise, FaultsAtChosenPlacesAreAppliedAndSaid) {
    LineNoise noise;
    std::vector<LineNoise::Fault> applied;
    noise.apply(counting(10).data(), 10, &applied);  // offsets 0 to 9 have gone
    noise.schedule(2, Kind::Drop, 0);                // offset 12
    // Scheduled after a later fault on purpose: the faults must come out by offset, not by the
    // order of the calls.
    noise.schedule(0, Kind::Flip, 7);                // offset 10
    noise.schedule(5, Kind::Insert, 0xAA);           // before offset 15
    noise.schedule(40, Kind::Drop, 0);               // not reached
    const Bytes meant = counting(8);
    const Bytes line = noise.apply(meant.data(), meant.size(), &applied);
    // 0x00 has bit 7 flipped, 0x02 at offset 12 is gone, and 0xAA stands before 0x05, the byte at
    // offset 15.
    EXPECT_EQ(line, (Bytes{0x80, 0x01, 0x03, 0x04, 0xAA, 0x05, 0x06, 0x07}));
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0].offset, 10u);
    EXPECT_EQ(applied[1].offset, 12u);
    EXPECT_EQ(applied[2].offset, 15u);
    const LineNoise::Counts counts = noise.counts();
    // Counts the bytes meant, 10 + 8: the dropped one is included and the inserted one is not.
    EXPECT_EQ(counts.sent, 18u);
    EXPECT_EQ(counts.dropped, 1u);
    EXPECT_EQ(counts.inserted, 1u);
    EXPECT_EQ(counts.flipped, 1u);
    noise.stop();
    applied.clear();
    // These bytes have offsets 18 to 57 and so pass offset 50, where the drop at distance 40 was
    // still waiting. Unchanged output shows that stop() cancelled it.
    EXPECT_EQ(noise.apply(counting(40).data(), 40, &applied), counting(40));
    EXPECT_TRUE(applied.empty());
}

TEST(LineNoise, ABitErrorRateHitsAboutThatShareOfBitsAndSaysWhere) {
    struct Case {
        double rate;
        std::vector<Kind> kinds;
    };
    const Case cases[] = {
        {1e-3, {Kind::Flip}},
        {1e-3, {Kind::Flip, Kind::Drop, Kind::Insert}},
        {1e-2, {Kind::Drop, Kind::Insert}},
    };
    const Bytes meant = counting(250000);  // 2 million bits
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " of " + std::to_string(c.kinds.size()) + " kinds");
        LineNoise noise;
        noise.setBitErrorRate(c.rate, 7, c.kinds);
        std::vector<LineNoise::Fault> applied;
        Bytes line;
        // In writes of every size, as the simulator makes them.
        for (size_t at = 0, n = 1; at < meant.size(); at += n, n = n % 997 + 1) {
            // Write sizes run 1, 2, up to 997 and start again at 1; the last is cut to what
            // remains, so `at` ends exactly at the size.
            n = std::min(n, meant.size() - at);
            const Bytes part = noise.apply(meant.data() + at, n, &applied);
            line.insert(line.end(), part.begin(), part.end());
        }
        // A fresh LineNoise starts at offset 0, and its offsets run on across the writes, so the
        // collected faults can be applied to the whole input at once.
        EXPECT_EQ(line, withFaults(meant, 0, applied));
        // At 1e-3 this is 0.001 * 8 * 250000 = 2000 faults, accepted between 1600 and 2400; at
        // 1e-2 it is 20000.
        const double expected = c.rate * 8 * static_cast<double>(meant.size());
        EXPECT_GT(static_cast<double>(applied.size()), 0.8 * expected);
        EXPECT_LT(static_cast<double>(applied.size()), 1.2 * expected);
        for (const LineNoise::Fault& fault : applied) {
            EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), fault.kind), c.kinds.end());
        }
        // The same seed, the same faults.
        LineNoise again;
        again.setBitErrorRate(c.rate, 7, c.kinds);
        std::vector<LineNoise::Fault> repeated;
        // Sent here in a single write, unlike above: the faults must follow from seed and
        // position, not from how the bytes were divided.
        EXPECT_EQ(again.apply(meant.data(), meant.size(), &repeated), line);
        EXPECT_EQ(repeated.size(), applied.size());
    }
}

}  // namespace
