#include "FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "FrameCodec.h"
#include "LinkProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Event = FrameReader::Event;
using Micros = FrameReader::Micros;
using tembro::frame::encode;
using tembro::frame::kMaxLength;

constexpr uint32_t kTimeoutMs = 100;
constexpr Micros kT0 = 5000000;

Bytes header(uint16_t type, uint16_t payloadLength) {
    Bytes bytes(4);
    tembro::frame::writeHeader(bytes.data(), type, payloadLength);
    return bytes;
}

Bytes counting(size_t n, uint8_t first) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

Bytes join(const Bytes& a, const Bytes& b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// An event with what the caller may read for it.
struct Seen {
    Event kind;
    uint16_t type;
    uint16_t payloadLength;
    uint16_t payloadReceived;
    Bytes bytes;  // the frame, the rejected header, or header and partial payload

    bool operator==(const Seen& o) const {
        return kind == o.kind && type == o.type && payloadLength == o.payloadLength &&
               payloadReceived == o.payloadReceived && bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "event " << static_cast<int>(s.kind) << " type " << s.type << " payload "
               << s.payloadLength << " received " << s.payloadReceived << " bytes "
               << s.bytes.size();
}

class FrameReaderTest : public ::testing::Test {
  protected:
    // Everything `bytes` gives at `now`, checking that each byte is taken once.
    std::vector<Seen> feed(const Bytes& bytes, Micros now) {
        std::vector<Seen> events;
        size_t offset = 0;
        while (offset < bytes.size()) {
            size_t used = 0;
            const Event e =
                reader.consume(bytes.data() + offset, bytes.size() - offset, now, &used);
            EXPECT_LE(used, bytes.size() - offset);
            offset += used;
            if (e == Event::None) {
                EXPECT_EQ(offset, bytes.size());
                break;
            }
            events.push_back(seen(e));
        }
        return events;
    }

    Seen seen(Event e) const {
        Seen s{e, 0, 0, 0, {}};
        if (e == Event::HeaderCutShort) {
            return s;
        }
        s.type = reader.type();
        s.payloadLength = reader.payloadLength();
        size_t length = 4;
        if (e == Event::Frame) {
            EXPECT_EQ(reader.frameLength(), 4 + reader.payloadLength());
            length = reader.frameLength();
        } else if (e == Event::PayloadCutShort) {
            s.payloadReceived = reader.payloadReceived();
            length = 4 + size_t{s.payloadReceived};
        }
        s.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        return s;
    }

    static Seen frameOf(const Bytes& frame) {
        return {Event::Frame, tembro::frame::readType(frame.data()),
                tembro::frame::readPayloadLength(frame.data()), 0, frame};
    }

    // Heap-allocated at exactly the reader's room, so an overrun shows under ASan.
    Bytes buffer = Bytes(kMaxLength);
    FrameReader reader{buffer.data(), kTimeoutMs};
};

TEST_F(FrameReaderTest, HeadersAreAcceptedOrRejectedByLengthAndType) {
    struct Case {
        uint16_t type;
        uint16_t payloadLength;
        bool accepted;
    };
    const Case cases[] = {
        {0x9401, 0, true},       {0x9401, 1, true},    {0x9401, 1280, true},  {0x9401, 1281, false},
        {0x9401, 0xFFFF, false}, {0x8901, 0, false},   {0x8901, 1, false},    {0x8901, 2, false},
        {0x8901, 3, true},       {0x8901, 1280, true}, {0x8901, 1281, false}, {0x0901, 0, true},
        {0x0901, 2, true},       {0x8900, 1, true},    {0x0000, 2, true},     {0xFFFF, 0, true},
        {0xFFFF, 1281, false},
    };
    const Bytes next = encode(0x8001, {0x5A, 0x00});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.payloadLength));
        reader.reset();
        if (c.accepted) {
            const Bytes frame = join(header(c.type, c.payloadLength), counting(c.payloadLength, 9));
            EXPECT_EQ(feed(join(frame, next), kT0),
                      (std::vector<Seen>{frameOf(frame), frameOf(next)}));
        } else {
            // Exactly the 4 header bytes go; the next header starts right after.
            const Bytes rejected = header(c.type, c.payloadLength);
            const Seen expected{Event::HeaderRejected, c.type, c.payloadLength, 0, rejected};
            EXPECT_EQ(feed(join(rejected, next), kT0),
                      (std::vector<Seen>{expected, frameOf(next)}));
        }
    }
}

TEST_F(FrameReaderTest, RejectedHeaderTakesOnlyItsFourBytes) {
    const Bytes line = join(header(0x8901, 2), encode(0x8901, {1, 2, 3}));
    size_t used = 0;
    EXPECT_EQ(reader.consume(line.data(), line.size(), kT0, &used), Event::HeaderRejected);
    EXPECT_EQ(used, 4u);
    EXPECT_FALSE(reader.inFrame());
    EXPECT_EQ(reader.consume(line.data() + 4, line.size() - 4, kT0, &used), Event::Frame);
    EXPECT_EQ(used, line.size() - 4);
    EXPECT_EQ(reader.type(), 0x8901);
}

TEST_F(FrameReaderTest, ZeroPayloadIsAFrameWithItsFourthByte) {
    const Bytes frame = encode(0xFEED, {});
    size_t used = 0;
    EXPECT_EQ(reader.consume(frame.data(), 3, kT0, &used), Event::None);
    EXPECT_EQ(reader.consume(frame.data() + 3, 1, kT0, &used), Event::Frame);
    EXPECT_EQ(reader.frameLength(), 4);
    EXPECT_EQ(reader.type(), 0xFEED);
    Micros at = 0;
    EXPECT_FALSE(reader.deadline(&at));
}

TEST_F(FrameReaderTest, HeaderCutShortIsDroppedWithoutAFrame) {
    const Bytes partial{0x94, 0x01, 0x00};
    EXPECT_TRUE(feed(partial, kT0).empty());
    EXPECT_TRUE(reader.inFrame());
    EXPECT_EQ(reader.expire(kT0 + 101000), Event::HeaderCutShort);
    EXPECT_FALSE(reader.inFrame());
    // The dropped bytes do not prefix the next frame.
    const Bytes next = encode(0x8001, {7});
    EXPECT_EQ(feed(next, kT0 + 200000), (std::vector<Seen>{frameOf(next)}));
}

TEST_F(FrameReaderTest, PayloadCutShortReportsWhatCame) {
    const Bytes partial = join(header(0x9401, 10), counting(4, 0xA0));
    EXPECT_TRUE(feed(partial, kT0).empty());
    EXPECT_EQ(reader.expire(kT0 + 101000), Event::PayloadCutShort);
    EXPECT_EQ(seen(Event::PayloadCutShort), (Seen{Event::PayloadCutShort, 0x9401, 10, 4, partial}));
    EXPECT_FALSE(reader.inFrame());
}

TEST_F(FrameReaderTest, PartialFrameIsDroppedOnlyAfterMoreThanTheTimeout) {
    struct Case {
        Micros silence;
        bool dropped;
    };
    const Case cases[] = {{100000, false}, {100999, false}, {101000, true}, {250000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silence);
        reader.reset();
        feed({0x94, 0x01, 0x00, 0x05, 0x01}, kT0);
        Micros at = 0;
        ASSERT_TRUE(reader.deadline(&at));
        EXPECT_EQ(at, kT0 + 101000);
        EXPECT_EQ(reader.expire(kT0 + c.silence), c.dropped ? Event::PayloadCutShort : Event::None);
        EXPECT_EQ(reader.inFrame(), !c.dropped);
    }
}

TEST_F(FrameReaderTest, TimeRestartsWithEveryByte) {
    // 90 ms between bytes: the frame takes far longer than the timeout as a
    // whole and is still whole.
    const Bytes frame = encode(0x9401, counting(6, 1));
    Micros now = kT0;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        EXPECT_EQ(reader.expire(now), Event::None);
        EXPECT_TRUE(feed({frame[i]}, now).empty());
        Micros at = 0;
        ASSERT_TRUE(reader.deadline(&at));
        EXPECT_EQ(at, now + 101000);
        now += 90000;
    }
    EXPECT_EQ(feed({frame.back()}, now), (std::vector<Seen>{frameOf(frame)}));
}

TEST_F(FrameReaderTest, ReadBringingNothingDoesNotRestartTheTime) {
    feed({0x94, 0x01}, kT0);
    size_t used = 1;
    EXPECT_EQ(reader.consume(buffer.data(), 0, kT0 + 90000, &used), Event::None);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(reader.expire(kT0 + 101000), Event::HeaderCutShort);
}

TEST_F(FrameReaderTest, NoDeadlineBetweenFrames) {
    Micros at = 0;
    EXPECT_FALSE(reader.deadline(&at));
    EXPECT_EQ(reader.expire(kT0 + 3600000000), Event::None);
    const Bytes first = encode(0x8001, {1});
    const Bytes second = encode(0x8002, {2});
    feed(first, kT0);
    EXPECT_FALSE(reader.deadline(&at));
    EXPECT_EQ(reader.expire(kT0 + 3600000000), Event::None);
    EXPECT_EQ(feed(second, kT0 + 3600000001), (std::vector<Seen>{frameOf(second)}));
}

TEST_F(FrameReaderTest, ZeroTimeoutNeverDrops) {
    reader.setTimeout(0);
    feed({0x94, 0x01, 0x00, 0x02, 0x01}, kT0);
    Micros at = 0;
    EXPECT_FALSE(reader.deadline(&at));
    EXPECT_EQ(reader.expire(kT0 + 3600000000), Event::None);
    EXPECT_EQ(feed({0x02}, kT0 + 3600000000), (std::vector<Seen>{frameOf(encode(0x9401, {1, 2}))}));
}

TEST_F(FrameReaderTest, ResetDropsAPartialFrameSilently) {
    feed(join(header(0x9401, 8), counting(3, 0)), kT0);
    reader.reset();
    EXPECT_FALSE(reader.inFrame());
    Micros at = 0;
    EXPECT_FALSE(reader.deadline(&at));
    EXPECT_EQ(reader.expire(kT0 + 200000), Event::None);
    const Bytes next = encode(0x8003, {3, 3});
    EXPECT_EQ(feed(next, kT0 + 1000), (std::vector<Seen>{frameOf(next)}));
}

// One line, fed whole and fed in random pieces at random gaps up to just
// below a drop, gives the same events. Fixed seeds, so a failure reproduces.
TEST_F(FrameReaderTest, SplittingTheLineChangesNoEvent) {
    for (const uint32_t seed : {1u, 2u, 3u, 17u, 2024u, 65521u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Bytes line;
        for (int i = 0; i < 300; ++i) {
            const uint16_t type = static_cast<uint16_t>(random());
            switch (random() % 5) {
                case 0:  // rejected: too long, or border-router data too short
                    line = join(line,
                                random() % 2
                                    ? header(type, static_cast<uint16_t>(1281 + random() % 64000))
                                    : header(0x8901, random() % 3));
                    break;
                case 1:
                    line = join(line, encode(type, {}));
                    break;
                case 2:
                    line = join(line, encode(0x8901, counting(3 + random() % 40, 0)));
                    break;
                default:
                    line = join(line, encode(type == 0x8901 ? 0x8001 : type,
                                             counting(random() % (random() % 8 ? 64 : 1281),
                                                      static_cast<uint8_t>(i))));
                    break;
            }
        }

        reader.reset();
        const std::vector<Seen> whole = feed(line, kT0);
        ASSERT_EQ(reader.inFrame(), false);

        reader.reset();
        std::vector<Seen> pieces;
        Micros now = kT0;
        for (size_t pos = 0; pos < line.size();) {
            const size_t n = std::min<size_t>(1 + random() % 300, line.size() - pos);
            now += random() % 101000;
            EXPECT_EQ(reader.expire(now), Event::None);
            const std::vector<Seen> events =
                feed(Bytes(line.begin() + pos, line.begin() + pos + n), now);
            pieces.insert(pieces.end(), events.begin(), events.end());
            pos += n;
        }
        EXPECT_EQ(pieces, whole);
    }
}

}  // namespace
