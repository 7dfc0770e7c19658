#include "FrameFeeder.h"

#include <cstring>

#include "FrameCodec.h"
#include "LinkProtocol.h"

namespace {

// The header rule, written out here rather than taken from the codec so that a
// change there does not go unnoticed.
bool acceptable(uint16_t type, uint16_t payloadLength) {
    return payloadLength <= 1280 && !(type == 0x8901 && payloadLength < 3);
}

}  // namespace

FrameFeeder::FrameFeeder(const uint8_t* line, size_t lineLength, uint32_t timeoutMs)
    : line(line),
      lineLength(lineLength),
      timeoutMs(timeoutMs),
      buffer(tembro::frame::kMaxLength),
      reader(buffer.data(), timeoutMs) {}

bool FrameFeeder::Seen::sameAs(const Seen& o, size_t offset) const {
    return kind == o.kind && type == o.type && payloadLength == o.payloadLength &&
           frameLength == o.frameLength && payloadReceived == o.payloadReceived &&
           start + offset == o.start && length == o.length;
}

std::string FrameFeeder::Seen::describe() const {
    return std::string(name(kind)) + " type " + std::to_string(type) + " payload " +
           std::to_string(payloadLength) + " frame " + std::to_string(frameLength) + " received " +
           std::to_string(payloadReceived) + " bytes " + std::to_string(length) + " at " +
           std::to_string(start);
}

void FrameFeeder::wait(Micros now) {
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
    if (at != lastByteAt + dropAfter()) {
        fail("deadline " + std::to_string(at - lastByteAt) + " us after the last byte");
    }
    if (now < at) {
        expectNone(reader.expire(now), "expire before the deadline");
        return;
    }
    expectNone(reader.expire(at - 1), "expire 1 us before the deadline");
    const Event event = reader.expire(now);
    if (event != Event::HeaderCutShort && event != Event::PayloadCutShort) {
        fail(std::string("expire after the deadline gave ") + name(event));
    }
    record(event);
}

void FrameFeeder::feed(size_t length, Micros now) {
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

void FrameFeeder::finish(Micros now) {
    wait(now + 10 * dropAfter());
    if (reader.inFrame() || eventStart != fed) {
        fail("bytes left over after the line fell silent");
    }
}

void FrameFeeder::fail(const std::string& what) {
    if (error.empty()) {
        error = what + " (after " + std::to_string(fed) + " bytes, " + std::to_string(seen.size()) +
                " events)";
    }
}

void FrameFeeder::expectNone(Event event, const char* what) {
    if (event != Event::None) {
        fail(std::string(what) + " gave " + name(event));
    }
}

bool FrameFeeder::bufferHolds(size_t count) const {
    return std::memcmp(buffer.data(), line + eventStart, count) == 0;
}

void FrameFeeder::record(Event event) {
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
                fail("payload cut short after " + std::to_string(span) + " bytes: " + s.describe());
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

const char* FrameFeeder::name(Event event) {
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
