#include "FrameReaderCheck.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "FrameCodec.h"
#include "FrameReader.h"
#include "LinkProtocol.h"

namespace {

using Event = FrameReader::Event;
using Micros = FrameReader::Micros;

// Any start will do: only differences count.
constexpr Micros kStart = 1000000;
constexpr Micros kDropAfter = (FrameReaderCheck::kTimeoutMs + 1) * Micros{1000};

// The header rule, written out here rather than taken from the codec so that a
// change there does not go unnoticed.
bool acceptable(uint16_t type, uint16_t payloadLength) {
    return payloadLength <= 1280 && !(type == 0x8901 && payloadLength < 3);
}

const char* name(Event event) {
    switch (event) {
        case Event::None:
            return "None";
        case Event::Frame:
            return "Frame";
        case Event::HeaderRejected:
            return "HeaderRejected";
        case Event::HeaderCutShort:
            return "HeaderCutShort";
        case Event::PayloadCutShort:
            return "PayloadCutShort";
    }
    return "?";
}

struct Chunk {
    size_t length;
    Micros at;
};

// The chunks of `data`, and the line: their bytes one after the other.
std::vector<Chunk> decode(const uint8_t* data, size_t size, std::vector<uint8_t>* line) {
    std::vector<Chunk> chunks;
    Micros at = kStart;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const size_t length = data[pos];
        const uint32_t gap = static_cast<uint32_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        at += Micros{gap} * FrameReaderCheck::kGapUnitMicros;
        const size_t taken = std::min(length, size - pos);
        chunks.push_back({taken, at});
        line->insert(line->end(), data + pos, data + pos + taken);
        pos += taken;
    }
    return chunks;
}

// One event as a caller sees it; fields that the event does not define are 0.
// Its bytes are given by where they lie on the line (the feeder checks that
// the buffer holds just those).
struct Seen {
    Event kind = Event::None;
    uint16_t type = 0;
    uint16_t payloadLength = 0;
    uint16_t frameLength = 0;
    uint16_t payloadReceived = 0;
    size_t start = 0;
    size_t length = 0;

    bool sameAs(const Seen& o, size_t offset) const {
        return kind == o.kind && type == o.type && payloadLength == o.payloadLength &&
               frameLength == o.frameLength && payloadReceived == o.payloadReceived &&
               start + offset == o.start && length == o.length;
    }
    std::string describe() const {
        return std::string(name(kind)) + " type " + std::to_string(type) + " payload " +
               std::to_string(payloadLength) + " frame " + std::to_string(frameLength) +
               " received " + std::to_string(payloadReceived) + " bytes " + std::to_string(length) +
               " at " + std::to_string(start);
    }
};

// Feeds one reader the bytes of `line` in order, as a caller would, and checks
// each answer against them: every byte belongs to exactly one event or to the
// frame still partly in.
class Feeder {
  public:
    Feeder(const uint8_t* line, size_t lineLength)
        : line(line),
          lineLength(lineLength),
          buffer(tembro::frame::kMaxLength),
          reader(buffer.data(), FrameReaderCheck::kTimeoutMs) {}

    // The line was silent up to `now`.
    void wait(Micros now) {
        Micros at = 0;
        if (!reader.deadline(&at)) {
            if (reader.inFrame()) {
                fail("a partial frame has no deadline");
            }
            expectNone(reader.expire(now), "expire between frames");
            return;
        }
        if (!reader.inFrame()) {
            fail("a deadline between frames");
        }
        if (at != lastByteAt + kDropAfter) {
            fail("deadline " + std::to_string(at - lastByteAt) + " us after the last byte");
        }
        if (now < at) {
            expectNone(reader.expire(now), "expire before the deadline");
            return;
        }
        expectNone(reader.expire(at - 1), "expire 1 µs before the deadline");
        const Event event = reader.expire(now);
        if (event != Event::HeaderCutShort && event != Event::PayloadCutShort) {
            fail(std::string("expire after the deadline gave ") + name(event));
        }
        record(event);
    }

    // The next `length` bytes of the line came in at `now`.
    void feed(size_t length, Micros now) {
        const size_t end = fed + length;
        if (end > lineLength) {
            fail("fed past the line");
            return;
        }
        do {
            size_t used = length + 1;
            const Event event = reader.consume(line + fed, end - fed, now, &used);
            if (used > end - fed) {
                fail("consume used " + std::to_string(used) + " of " + std::to_string(end - fed) +
                     " bytes");
                return;
            }
            if (event == Event::None && used != end - fed) {
                fail("consume left bytes without an event");
            }
            if (event != Event::None && used == 0) {
                fail("an event without a byte");
                return;
            }
            fed += used;
            if (used != 0) {
                lastByteAt = now;
            }
            if (event == Event::HeaderCutShort || event == Event::PayloadCutShort) {
                fail(std::string("consume gave ") + name(event));
            }
            if (event != Event::None) {
                record(event);
            }
        } while (fed < end && error.empty());
    }

    // The line falls silent for good: nothing may stay partly in.
    void finish(Micros now) {
        wait(now + 10 * kDropAfter);
        if (reader.inFrame() || eventStart != fed) {
            fail("bytes left over after the line fell silent");
        }
    }

    size_t bytesFed() const { return fed; }
    Micros lastByte() const { return lastByteAt; }
    const std::vector<Seen>& events() const { return seen; }
    const std::string& failure() const { return error; }

  private:
    void fail(const std::string& what) {
        if (error.empty()) {
            error = what + " (after " + std::to_string(fed) + " bytes, " +
                    std::to_string(seen.size()) + " events)";
        }
    }
    void expectNone(Event event, const char* what) {
        if (event != Event::None) {
            fail(std::string(what) + " gave " + name(event));
        }
    }
    bool bufferHolds(size_t count) const {
        return std::memcmp(buffer.data(), line + eventStart, count) == 0;
    }

    void record(Event event) {
        const size_t span = fed - eventStart;
        Seen s;
        s.kind = event;
        s.start = eventStart;
        s.length = span;
        if (event != Event::HeaderCutShort) {
            s.type = reader.type();
            s.payloadLength = reader.payloadLength();
            if (span >= tembro::frame::kHeaderLength &&
                (tembro::frame::readType(line + eventStart) != s.type ||
                 tembro::frame::readPayloadLength(line + eventStart) != s.payloadLength)) {
                fail(std::string(name(event)) + " reports another header than the line's");
            }
        }
        switch (event) {
            case Event::Frame:
                s.frameLength = reader.frameLength();
                if (s.frameLength != tembro::frame::kHeaderLength + s.payloadLength ||
                    s.frameLength > 1284) {
                    fail("frame of " + std::to_string(s.frameLength) + " bytes with payload " +
                         std::to_string(s.payloadLength));
                } else if (!acceptable(s.type, s.payloadLength)) {
                    fail("a frame with a header to reject: " + s.describe());
                } else if (span != s.frameLength || !bufferHolds(span)) {
                    fail("frame is not the " + std::to_string(span) + " bytes of the line");
                }
                break;
            case Event::HeaderRejected:
                if (span != tembro::frame::kHeaderLength || !bufferHolds(span)) {
                    fail("rejected header took " + std::to_string(span) + " bytes");
                } else if (acceptable(s.type, s.payloadLength)) {
                    fail("an acceptable header rejected: " + s.describe());
                }
                break;
            case Event::HeaderCutShort:
                if (span == 0 || span >= tembro::frame::kHeaderLength) {
                    fail("header cut short after " + std::to_string(span) + " bytes");
                }
                break;
            case Event::PayloadCutShort:
                s.payloadReceived = reader.payloadReceived();
                if (span != tembro::frame::kHeaderLength + size_t{s.payloadReceived} ||
                    s.payloadReceived >= s.payloadLength || !bufferHolds(span)) {
                    fail("payload cut short after " + std::to_string(span) +
                         " bytes: " + s.describe());
                } else if (!acceptable(s.type, s.payloadLength)) {
                    fail("a partial payload after a header to reject: " + s.describe());
                }
                break;
            case Event::None:
                break;
        }
        eventStart = fed;
        seen.push_back(s);
    }

    const uint8_t* line;
    size_t lineLength;
    std::vector<unsigned char> buffer;
    FrameReader reader;
    size_t fed = 0;
    size_t eventStart = 0;
    Micros lastByteAt = 0;
    std::vector<Seen> seen;
    std::string error;
};

// A stretch of the line between two silences longer than the timeout: it
// starts and ends between frames, so it can be fed on its own.
struct Burst {
    size_t firstByte;
    size_t endByte;
    size_t firstEvent;
    size_t endEvent;
};

std::string compare(const std::vector<Seen>& expected, const Burst& burst,
                    const std::vector<Seen>& actual, const char* how, size_t index) {
    const size_t count = burst.endEvent - burst.firstEvent;
    if (actual.size() != count) {
        return "burst " + std::to_string(index) + " fed " + how + ": " +
               std::to_string(actual.size()) + " events instead of " + std::to_string(count);
    }
    for (size_t i = 0; i < count; ++i) {
        const Seen& e = expected[burst.firstEvent + i];
        if (!actual[i].sameAs(e, burst.firstByte)) {
            return "burst " + std::to_string(index) + " fed " + how + ": event " +
                   std::to_string(i) + " is " + actual[i].describe() + " instead of " +
                   e.describe();
        }
    }
    return {};
}

}  // namespace

void FrameReaderCheck::appendChunks(std::vector<uint8_t>* input, const std::vector<uint8_t>& bytes,
                                    uint32_t gapMicros) {
    const uint32_t units = std::min<uint32_t>(gapMicros / kGapUnitMicros, 0xFFFF);
    size_t pos = 0;
    bool first = true;
    do {
        const size_t length = std::min(kMaxChunk, bytes.size() - pos);
        const uint32_t gap = first ? units : 0;
        input->push_back(static_cast<uint8_t>(length));
        input->push_back(static_cast<uint8_t>(gap >> 8));
        input->push_back(static_cast<uint8_t>(gap & 0xFF));
        input->insert(input->end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        first = false;
    } while (pos < bytes.size());
}

std::string FrameReaderCheck::run(const uint8_t* data, size_t size) {
    std::vector<uint8_t> line;
    const std::vector<Chunk> chunks = decode(data, size, &line);

    // As the input says, noting where the line was silent long enough to end
    // a burst.
    Feeder given(line.data(), line.size());
    std::vector<Burst> bursts;
    Micros last = kStart;
    for (const Chunk& chunk : chunks) {
        given.wait(chunk.at);
        const bool silentBefore =
            given.bytesFed() == 0 || chunk.at - given.lastByte() >= kDropAfter;
        if (chunk.length != 0 && silentBefore) {
            if (!bursts.empty()) {
                bursts.back().endByte = given.bytesFed();
                bursts.back().endEvent = given.events().size();
            }
            bursts.push_back({given.bytesFed(), 0, given.events().size(), 0});
        }
        given.feed(chunk.length, chunk.at);
        last = chunk.at;
        if (!given.failure().empty()) {
            return given.failure();
        }
    }
    given.finish(last);
    if (!given.failure().empty()) {
        return given.failure();
    }
    if (!bursts.empty()) {
        bursts.back().endByte = given.bytesFed();
        bursts.back().endEvent = given.events().size();
    }

    // Each burst again, whole at one instant and a byte at a time exactly one
    // timeout apart (not yet a drop): the same events.
    for (size_t b = 0; b < bursts.size(); ++b) {
        const Burst& burst = bursts[b];
        const uint8_t* bytes = line.data() + burst.firstByte;
        const size_t length = burst.endByte - burst.firstByte;

        Feeder whole(bytes, length);
        whole.feed(length, kStart);
        whole.finish(kStart);
        if (!whole.failure().empty()) {
            return "burst " + std::to_string(b) + " fed whole: " + whole.failure();
        }
        std::string mismatch = compare(given.events(), burst, whole.events(), "whole", b);
        if (!mismatch.empty()) {
            return mismatch;
        }

        Feeder single(bytes, length);
        Micros at = kStart;
        for (size_t i = 0; i < length; ++i) {
            single.wait(at);
            single.feed(1, at);
            at += Micros{kTimeoutMs} * 1000;
        }
        single.finish(at);
        if (!single.failure().empty()) {
            return "burst " + std::to_string(b) + " fed byte by byte: " + single.failure();
        }
        mismatch = compare(given.events(), burst, single.events(), "byte by byte", b);
        if (!mismatch.empty()) {
            return mismatch;
        }
    }
    return {};
}
