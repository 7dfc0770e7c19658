#include "protocol/FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Event = FrameReader::Event;
using Micros = FrameReader::Micros;
using tembro::frame::encode;
using tembro::frame::kMaxLength;
using tembro::message::kBorderRouterData;
using tembro::message::kKvpEvent;
using tembro::message::kModeSelection;

constexpr uint32_t kTimeoutMs = 100;
constexpr Micros kT0 = 5000000;
// Past the timeout: the line has fallen silent.
constexpr Micros kSilence = 101000;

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

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// An event with what the caller may read for it.
struct Seen {
    Event kind;
    uint16_t type;
    uint16_t payloadLength;
    uint16_t payloadReceived;
    Bytes bytes;  // the frame, the rejected header, or what came of a frame cut short
    uint32_t skipped = 0;
    bool misread = false;

    bool operator==(const Seen& o) const {
        return kind == o.kind && type == o.type && payloadLength == o.payloadLength &&
               payloadReceived == o.payloadReceived && bytes == o.bytes && skipped == o.skipped &&
               misread == o.misread;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "event " << static_cast<int>(s.kind) << " type " << s.type << " payload "
               << s.payloadLength << " received " << s.payloadReceived << " bytes "
               << s.bytes.size() << " skipped " << s.skipped << (s.misread ? " misread" : "");
}

Seen frameOf(const Bytes& frame) {
    return {Event::Frame, tembro::frame::readType(frame.data()),
            tembro::frame::readPayloadLength(frame.data()), 0, frame};
}

Seen rejectedOf(const Bytes& header) {
    return {Event::HeaderRejected, tembro::frame::readType(header.data()),
            tembro::frame::readPayloadLength(header.data()), 0, header};
}

Seen resyncOf(uint32_t skipped) {
    return {Event::Resync, 0, 0, 0, {}, skipped};
}

// The link's rules alone, as the reader applied them before it looked for
// its way back: what a line fed whole and then left silent gives.
std::vector<Seen> byTheRules(const Bytes& line) {
    std::vector<Seen> seen;
    size_t at = 0;
    while (at < line.size()) {
        if (line.size() - at < 4) {
            seen.push_back({Event::HeaderCutShort, 0, 0, 0, Bytes(line.begin() + at, line.end())});
            break;
        }
        const uint16_t type = tembro::frame::readType(line.data() + at);
        const uint16_t payload = tembro::frame::readPayloadLength(line.data() + at);
        if (!tembro::frame::isAcceptedHeader(type, payload)) {
            seen.push_back(rejectedOf(Bytes(line.begin() + at, line.begin() + at + 4)));
            at += 4;
        } else if (at + 4 + payload > line.size()) {
            seen.push_back({Event::PayloadCutShort, type, payload,
                            static_cast<uint16_t>(line.size() - at - 4),
                            Bytes(line.begin() + at, line.end())});
            break;
        } else {
            seen.push_back(frameOf(Bytes(line.begin() + at, line.begin() + at + 4 + payload)));
            at += 4 + payload;
        }
    }
    return seen;
}

class FrameReaderTest : public ::testing::Test {
  protected:
    FrameReaderTest() {
        // What the daemon's table holds with its clients started: the
        // standing types and the mode selection.
        taken.add(kKvpEvent);
        taken.add(kBorderRouterData);
        taken.add(kModeSelection);
    }

    // Everything `bytes` gives at `now`, until the reader answers None.
    std::vector<Seen> feed(FrameReader& r, const Bytes& bytes, Micros now) {
        std::vector<Seen> events;
        size_t offset = 0;
        for (;;) {
            size_t used = 0;
            const Event e = r.consume(bytes.data() + offset, bytes.size() - offset, now, &used);
            EXPECT_LE(used, bytes.size() - offset);
            offset += used;
            if (e == Event::None) {
                EXPECT_EQ(offset, bytes.size());
                return events;
            }
            events.push_back(seen(r, e));
        }
    }
    std::vector<Seen> feed(const Bytes& bytes, Micros now) { return feed(reader, bytes, now); }

    // Everything the silence up to `now` settles.
    std::vector<Seen> silence(FrameReader& r, Micros now) {
        std::vector<Seen> events;
        for (Event e = r.expire(now); e != Event::None; e = r.expire(now)) {
            events.push_back(seen(r, e));
        }
        return events;
    }

    // The line in one piece at kT0, then silence.
    std::vector<Seen> whole(FrameReader& r, const Bytes& line) {
        std::vector<Seen> events = feed(r, line, kT0);
        const std::vector<Seen> rest = silence(r, kT0 + kSilence);
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_FALSE(r.inFrame());
        return events;
    }

    // The line in random pieces at random gaps up to just below the
    // timeout, then silence.
    std::vector<Seen> inPieces(FrameReader& r, const Bytes& line, std::mt19937& random) {
        std::vector<Seen> events;
        Micros now = kT0;
        for (size_t pos = 0; pos < line.size();) {
            const size_t n = std::min<size_t>(1 + random() % 300, line.size() - pos);
            now += random() % kSilence;
            EXPECT_TRUE(silence(r, now).empty());
            const std::vector<Seen> got =
                feed(r, Bytes(line.begin() + pos, line.begin() + pos + n), now);
            events.insert(events.end(), got.begin(), got.end());
            pos += n;
        }
        const std::vector<Seen> rest = silence(r, now + kSilence);
        events.insert(events.end(), rest.begin(), rest.end());
        return events;
    }

    Seen seen(const FrameReader& r, Event e) const {
        Seen s{e, 0, 0, 0, {}};
        size_t length = 0;
        switch (e) {
            case Event::Frame:
                EXPECT_EQ(r.frameLength(), 4 + r.payloadLength());
                length = r.frameLength();
                break;
            case Event::HeaderRejected:
                length = 4;
                break;
            case Event::HeaderCutShort:
                return {e, 0, 0, 0, Bytes(buffer.begin(), buffer.begin() + r.bytesCutShort())};
            case Event::PayloadCutShort:
                s.payloadReceived = r.payloadReceived();
                length = r.bytesCutShort();
                EXPECT_EQ(length, 4 + size_t{s.payloadReceived});
                break;
            case Event::Resync:
                s.skipped = r.bytesSkipped();
                s.misread = r.frameMisread();
                s.type = s.misread ? r.type() : 0;
                return s;
            case Event::None:
                break;
        }
        s.type = r.type();
        s.payloadLength = r.payloadLength();
        s.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        return s;
    }

    // Heap-allocated at exactly the reader's room, so an overrun shows under ASan.
    Bytes buffer = Bytes(kMaxLength);
    TypeSet taken;
    // Knows no types, as a reader that routes nothing: every header of an
    // allowed length holds up.
    FrameReader reader{buffer.data(), kTimeoutMs};
    // Knows the types the daemon takes.
    FrameReader typed{buffer.data(), kTimeoutMs, &taken};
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
            const Bytes frame =
                join({header(c.type, c.payloadLength), counting(c.payloadLength, 9)});
            EXPECT_EQ(whole(reader, join({frame, next})),
                      (std::vector<Seen>{frameOf(frame), frameOf(next)}));
        } else {
            // Exactly the 4 header bytes go; the next header starts right after.
            const Bytes rejected = header(c.type, c.payloadLength);
            EXPECT_EQ(whole(reader, join({rejected, next})),
                      (std::vector<Seen>{rejectedOf(rejected), frameOf(next)}));
        }
    }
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
    EXPECT_EQ(silence(reader, kT0 + kSilence),
              (std::vector<Seen>{{Event::HeaderCutShort, 0, 0, 0, partial}}));
    EXPECT_FALSE(reader.inFrame());
    // The dropped bytes do not prefix the next frame.
    const Bytes next = encode(0x8001, {7});
    EXPECT_EQ(feed(next, kT0 + 200000), (std::vector<Seen>{frameOf(next)}));
}

TEST_F(FrameReaderTest, PayloadCutShortReportsWhatCame) {
    const Bytes partial = join({header(0x9401, 10), counting(4, 0xA0)});
    EXPECT_TRUE(feed(partial, kT0).empty());
    EXPECT_EQ(silence(reader, kT0 + kSilence),
              (std::vector<Seen>{{Event::PayloadCutShort, 0x9401, 10, 4, partial}}));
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
        EXPECT_EQ(reader.expire(kT0 + c.silence), Event::None);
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

TEST_F(FrameReaderTest, NoDeadlineBetweenFramesOfTakenTypes) {
    Micros at = 0;
    EXPECT_FALSE(typed.deadline(&at));
    EXPECT_EQ(typed.expire(kT0 + 3600000000), Event::None);
    const Bytes first = encode(kKvpEvent, {1});
    const Bytes second = encode(kKvpEvent, {2});
    EXPECT_EQ(feed(typed, first, kT0), (std::vector<Seen>{frameOf(first)}));
    EXPECT_FALSE(typed.deadline(&at));
    EXPECT_EQ(typed.expire(kT0 + 3600000000), Event::None);
    EXPECT_EQ(feed(typed, second, kT0 + 3600000001), (std::vector<Seen>{frameOf(second)}));
}

TEST_F(FrameReaderTest, AFrameNobodyTakesIsReportedOnceTheHeaderAfterItHoldsUpOrTheLineIsSilent) {
    const Bytes unknown = encode(0x7401, {1, 2});
    const Bytes standing = encode(kKvpEvent, {3});
    // Followed by a header that holds up: out with that header.
    EXPECT_TRUE(feed(typed, unknown, kT0).empty());
    EXPECT_TRUE(feed(typed, {standing[0], standing[1], standing[2]}, kT0).empty());
    EXPECT_EQ(feed(typed, {standing[3]}, kT0), (std::vector<Seen>{frameOf(unknown)}));
    EXPECT_EQ(feed(typed, {standing[4]}, kT0), (std::vector<Seen>{frameOf(standing)}));
    // Followed by nothing: out when the line has been silent past the
    // timeout, and not before.
    EXPECT_TRUE(feed(typed, unknown, kT0 + 1000).empty());
    Micros at = 0;
    ASSERT_TRUE(typed.deadline(&at));
    EXPECT_EQ(at, kT0 + 1000 + kSilence);
    EXPECT_TRUE(silence(typed, at - 1).empty());
    EXPECT_EQ(silence(typed, at), (std::vector<Seen>{frameOf(unknown)}));
    EXPECT_FALSE(typed.inFrame());
}

TEST_F(FrameReaderTest, TheTypesTakenAreReadAtEveryHeader) {
    // A reply type is taken once its request has gone: from then on its
    // frame goes out as soon as it is whole.
    const Bytes reply = encode(0x8203, {9});
    EXPECT_TRUE(feed(typed, reply, kT0).empty());
    EXPECT_EQ(silence(typed, kT0 + kSilence), (std::vector<Seen>{frameOf(reply)}));
    taken.add(0x8203);
    EXPECT_EQ(feed(typed, reply, kT0 + 2 * kSilence), (std::vector<Seen>{frameOf(reply)}));
    taken.remove(0x8203);
    EXPECT_TRUE(feed(typed, reply, kT0 + 4 * kSilence).empty());
}

TEST_F(FrameReaderTest, ZeroTimeoutNeverDrops) {
    reader.setTimeout(0);
    feed({0x94, 0x01, 0x00, 0x02, 0x01}, kT0);
    Micros at = 0;
    EXPECT_FALSE(reader.deadline(&at));
    EXPECT_EQ(reader.expire(kT0 + 3600000000), Event::None);
    EXPECT_EQ(feed({0x02}, kT0 + 3600000000), (std::vector<Seen>{frameOf(encode(0x9401, {1, 2}))}));
}

TEST_F(FrameReaderTest, ResetDropsWhatIsHeldSilently) {
    feed(typed, join({encode(0x7401, {}), header(kKvpEvent, 8), counting(3, 0)}), kT0);
    typed.reset();
    EXPECT_FALSE(typed.inFrame());
    Micros at = 0;
    EXPECT_FALSE(typed.deadline(&at));
    EXPECT_EQ(typed.expire(kT0 + 200000), Event::None);
    const Bytes next = encode(kKvpEvent, {3, 3});
    EXPECT_EQ(feed(typed, next, kT0 + 1000), (std::vector<Seen>{frameOf(next)}));
}

// Lines of valid frames of any types and lengths, fed whole and in random
// pieces at random gaps up to just below a drop, give exactly what the
// rules alone give, to a reader that knows the types taken and to one that
// does not. Fixed seeds, so a failure reproduces.
TEST_F(FrameReaderTest, OnALineOfValidFramesNothingChanges) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Bytes line;
        for (int i = 0; i < 200; ++i) {
            const uint32_t pick = random() % 8;
            const uint16_t type = pick == 0   ? kKvpEvent
                                  : pick == 1 ? kBorderRouterData
                                  : pick == 2 ? kModeSelection
                                              : static_cast<uint16_t>(random());
            size_t length = random() % (random() % 8 ? 64 : 1281);
            if (type == kBorderRouterData) {
                length = std::max<size_t>(length, 3);
            }
            Bytes payload(length);
            for (uint8_t& byte : payload) {
                byte = static_cast<uint8_t>(random() % 3 ? random() : 0);
            }
            line = join({line, encode(type, payload)});
        }
        const std::vector<Seen> rules = byTheRules(line);
        for (FrameReader* r : {&reader, &typed}) {
            r->reset();
            EXPECT_EQ(whole(*r, line), rules);
            r->reset();
            EXPECT_EQ(inPieces(*r, line, random), rules);
        }
    }
}

// A gapless stream of standing frames, as the co-processor sends them.
struct Stream {
    std::vector<Bytes> frames;
    Bytes line;
    std::vector<size_t> starts;
};

Stream standingStream(size_t count, bool levels) {
    Stream s;
    for (size_t i = 0; i < count; ++i) {
        // Levels: small values and zeros, as a quiet spectrum gives; else
        // counting bytes. A sequence number first.
        Bytes payload(12);
        payload[0] = static_cast<uint8_t>(i);
        for (size_t j = 1; j < payload.size(); ++j) {
            payload[j] = static_cast<uint8_t>(levels ? (i * j) % 5 : i + j);
        }
        s.starts.push_back(s.line.size());
        s.frames.push_back(encode(kKvpEvent, payload));
        s.line = join({s.line, s.frames.back()});
    }
    return s;
}

// One fault of each kind at every byte of a frame in the middle of a gapless
// stream of standing frames, fed whole and in pieces. Every frame before the
// one hit and from the second after it on arrives whole, once; nothing
// reports more than one rejected header or resync. Where the rules, reading
// from the frame hit on, get back onto the stream's frames without meeting a
// rejected header or a frame nobody takes followed by a header that does not
// hold up (a length changed to another allowed length that ends on a frame),
// the line cannot be told from a clean one and reads as the rules read it.
TEST_F(FrameReaderTest, OneBadByteCostsAtMostTheFrameItHitsAndTheNext) {
    constexpr size_t kFrames = 120;
    constexpr size_t kHit = 20;
    struct Fault {
        const char* kind;
        size_t offset;  // within the frame hit
        int bit;        // flips: which; -1 for a drop, -2 for an insert
    };
    std::vector<Fault> faults;
    for (size_t offset = 0; offset < 16; ++offset) {
        faults.push_back({"drop", offset, -1});
        faults.push_back({"insert", offset, -2});
    }
    for (size_t offset = 0; offset < 4; ++offset) {
        for (int bit = 0; bit < 8; ++bit) {
            faults.push_back({"flip", offset, bit});
        }
    }
    for (const bool levels : {true, false}) {
        const Stream stream = standingStream(kFrames, levels);
        for (const Fault& f : faults) {
            SCOPED_TRACE(std::string(f.kind) + " at " + std::to_string(f.offset) + " bit " +
                         std::to_string(f.bit) + (levels ? ", levels" : ", counting"));
            Bytes line = stream.line;
            const size_t at = stream.starts[kHit] + f.offset;
            if (f.bit == -1) {
                line.erase(line.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (f.bit == -2) {
                line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), 0x5A);
            } else {
                line[at] ^= static_cast<uint8_t>(1 << f.bit);
            }
            typed.reset();
            const std::vector<Seen> events = whole(typed, line);
            std::mt19937 random(static_cast<uint32_t>(at * 64 + static_cast<size_t>(f.bit + 2)));
            typed.reset();
            EXPECT_EQ(inPieces(typed, line, random), events);

            // The rules' reading from the frame hit: does it get back onto
            // the stream's frames without a rejected header or a frame
            // nobody takes followed by a header that does not hold up?
            const auto shifted = [&](size_t frame) {
                const size_t start = stream.starts[frame];
                return f.bit == -1 && start > at    ? start - 1
                       : f.bit == -2 && start >= at ? start + 1
                                                    : start;
            };
            const auto holdsUp = [&](size_t from) {
                const uint16_t type = tembro::frame::readType(line.data() + from);
                return tembro::frame::isAcceptedHeader(
                           type, tembro::frame::readPayloadLength(line.data() + from)) &&
                       taken.has(type);
            };
            bool allHoldUp = true;
            size_t reading = stream.starts[kHit];
            size_t next = kHit + 1;
            for (;;) {
                while (next < kFrames && shifted(next) < reading) {
                    ++next;
                }
                if (next == kFrames || shifted(next) == reading || reading + 4 > line.size()) {
                    break;
                }
                const uint16_t type = tembro::frame::readType(line.data() + reading);
                const uint16_t payload = tembro::frame::readPayloadLength(line.data() + reading);
                const size_t after = reading + 4 + payload;
                if (!tembro::frame::isAcceptedHeader(type, payload) ||
                    (!taken.has(type) && (after + 4 > line.size() || !holdsUp(after)))) {
                    allHoldUp = false;
                    break;
                }
                reading = after;
            }
            if (allHoldUp && reading != shifted(kHit + 1)) {
                EXPECT_EQ(events, byTheRules(line));
                continue;
            }

            size_t rejected = 0;
            size_t resyncs = 0;
            std::vector<size_t> arrived(kFrames, 0);
            for (const Seen& e : events) {
                rejected += e.kind == Event::HeaderRejected;
                resyncs += e.kind == Event::Resync;
                const auto whole = std::find(stream.frames.begin(), stream.frames.end(), e.bytes);
                if (e.kind == Event::Frame && whole != stream.frames.end()) {
                    ++arrived[static_cast<size_t>(whole - stream.frames.begin())];
                }
            }
            EXPECT_LE(rejected, 1u);
            EXPECT_LE(resyncs, 1u);
            for (size_t i = 0; i < kFrames; ++i) {
                if (i != kHit && i != kHit + 1) {
                    EXPECT_EQ(arrived[i], 1u) << "frame " << i;
                }
            }
        }
    }
}

TEST_F(FrameReaderTest, AByteInsertedBetweenStandingFramesCostsNoFrame) {
    const Stream stream = standingStream(60, true);
    Bytes line = stream.line;
    line.insert(line.begin() + static_cast<std::ptrdiff_t>(stream.starts[30]), 0x00);
    std::vector<Seen> expected;
    for (size_t i = 0; i < 60; ++i) {
        if (i == 30) {
            expected.push_back(resyncOf(1));
        }
        expected.push_back(frameOf(stream.frames[i]));
    }
    EXPECT_EQ(whole(typed, line), expected);
}

TEST_F(FrameReaderTest, AFrameFoundMisreadAfterItWentOutIsSaidToBe) {
    // The last payload byte of a standing frame lost: the frame takes the
    // first byte of the next header, and what follows cannot be a header.
    const Stream stream = standingStream(6, false);
    Bytes line = stream.line;
    line.erase(line.begin() + static_cast<std::ptrdiff_t>(stream.starts[3] - 1));
    const std::vector<Seen> events = whole(typed, line);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[2].kind, Event::Frame);
    EXPECT_FALSE(events[2] == frameOf(stream.frames[2]));
    Seen misread = resyncOf(15);
    misread.misread = true;
    misread.type = kKvpEvent;
    EXPECT_EQ(events[3], misread);
    for (size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(events[i + 1], frameOf(stream.frames[i]));
    }
}

TEST_F(FrameReaderTest, AnIsolatedRejectedHeaderIsReportedOnceAndTheNextFrameRead) {
    const Bytes bad = header(0x1234, 1281);
    for (const Bytes& next : {encode(kKvpEvent, {1, 2}), encode(0x0F01, {})}) {
        SCOPED_TRACE(tembro::frame::readType(next.data()));
        typed.reset();
        const Bytes before = encode(kKvpEvent, {7});
        EXPECT_EQ(whole(typed, join({before, bad, next})),
                  (std::vector<Seen>{frameOf(before), rejectedOf(bad), frameOf(next)}));
    }
}

TEST_F(FrameReaderTest, ALongRunOfFramesNobodyTakesComesOutAsRead) {
    // More than the reader can hold back, with no header that holds up and
    // no silence in it: each frame nobody takes is followed by another.
    Bytes line;
    for (int i = 0; i < 40; ++i) {
        line = join({line, encode(static_cast<uint16_t>(0x7000 + i),
                                  counting(300, static_cast<uint8_t>(i)))});
    }
    ASSERT_GT(line.size(), FrameReader::kWindow);
    EXPECT_EQ(whole(typed, line), byTheRules(line));
}

}  // namespace
