/*
 * Drives a FrameReader along a fixed line and keeps a separate account of what its events explain.
 * A caller alternates wait and feed with times that do not go back, then calls finish. Both wait
 * and feed hand events to record, which checks them and moves covered forward, while fed counts
 * the bytes the reader has used; after a long enough silence the two must be equal. Checking goes
 * on past some failures, but only the first message is kept.
 */
#include "fuzz/frame_reader/FrameFeeder.h"

#include <cstring>

#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

namespace {

// The header rule, written out here rather than taken from the codec so that a
// change there does not go unnoticed.
bool acceptable(uint16_t type, uint16_t payloadLength) {
    // Type 0x8901 with a payload of 2 is refused and with 3 accepted; 1281 is refused for every
    // type.
    return payloadLength <= 1280 && !(type == 0x8901 && payloadLength < 3);
}

}  // namespace

// The reader gets a pointer into buffer, so buffer must be declared before reader in the class and
// must not be resized later.
FrameFeeder::FrameFeeder(const uint8_t* line, size_t lineLength, uint32_t timeoutMs,
                         const TypeSet* taken)
    : line(line),
      lineLength(lineLength),
      timeoutMs(timeoutMs),
      buffer(tembro::frame::kMaxLength),
      reader(buffer.data(), timeoutMs, taken) {}

// Compares a feeder given only part of a line with one given the whole: with offset 300, an event
// at 20 here matches one at 320 there.
bool FrameFeeder::Seen::sameAs(const Seen& o, size_t offset) const {
    return kind == o.kind && type == o.type && payloadLength == o.payloadLength &&
           frameLength == o.frameLength && payloadReceived == o.payloadReceived &&
           skipped == o.skipped && misread == o.misread && start + offset == o.start &&
           length == o.length;
}

std::string FrameFeeder::Seen::describe() const {
    return std::string(name(kind)) + " type " + std::to_string(type) + " payload " +
           std::to_string(payloadLength) + " frame " + std::to_string(frameLength) + " received " +
           std::to_string(payloadReceived) + " skipped " + std::to_string(skipped) +
           (misread ? " misread" : "") + " bytes " + std::to_string(length) + " at " +
           std::to_string(start);
}

// Call this before feeding the bytes that arrive at `now`, since those bytes would move the
// deadline.
void FrameFeeder::wait(Micros now) {
    Micros at = 0;
    if (!reader.deadline(&at)) {
        // With a timeout of 0, held bytes need no deadline.
        if (reader.inFrame() && timeoutMs != 0) {
            fail("bytes are held without a deadline");
        }
        expectNone(reader.expire(now), "expire with nothing held");
        return;
    }
    if (!reader.inFrame()) {
        fail("a deadline with nothing held");
    }
    // dropAfter is one millisecond more than the timeout: for 50 ms the deadline lies 51000 us
    // after the last byte.
    if (at != lastByteAt + dropAfter()) {
        fail("deadline " + std::to_string(at - lastByteAt) + " us after the last byte");
    }
    if (now < at) {
        expectNone(reader.expire(now), "expire before the deadline");
        return;
    }
    expectNone(reader.expire(at - 1), "expire 1 us before the deadline");
    const size_t before = seen.size();
    // One call to expire gives one event, so it is repeated until None. The count of new events is
    // bounded to turn a reader that never stops into a failure instead of a hang.
    for (Event event = reader.expire(now); event != Event::None; event = reader.expire(now)) {
        record(event);
        if (seen.size() - before > lineLength + 1) {
            fail("expire never ends");
            return;
        }
    }
    if (seen.size() == before) {
        fail("the deadline passed and nothing was settled");
    }
    if (reader.inFrame() || covered != fed) {
        fail("bytes held after the silence: " + std::to_string(fed - covered));
    }
}

void FrameFeeder::feed(size_t length, Micros now) {
    const size_t end = fed + length;
    if (end > lineLength) {
        fail("fed past the line");
        return;
    }
    const size_t before = seen.size();
    for (;;) {
        // Starts above any permitted value, so a consume that leaves it unset is caught by the
        // check below.
        size_t used = length + 1;
        const Event event = reader.consume(line + fed, end - fed, now, &used);
        if (used > end - fed) {
            fail("consume used " + std::to_string(used) + " of " + std::to_string(end - fed) +
                 " bytes");
            return;
        }
        // fed must advance before record runs, because record compares the event's bytes with
        // those fed so far. A call that uses no bytes must leave lastByteAt alone, or the expected
        // deadline would move.
        fed += used;
        if (used != 0) {
            lastByteAt = now;
        }
        if (event == Event::None) {
            if (fed != end) {
                fail("consume left bytes without an event");
            }
            return;
        }
        // A frame is cut short by silence alone, so these two events may come from expire but not
        // from consume.
        if (event == Event::HeaderCutShort || event == Event::PayloadCutShort) {
            fail(std::string("consume gave ") + name(event));
        }
        record(event);
        if (!error.empty()) {
            return;
        }
        if (seen.size() - before > lineLength + 1) {
            fail("consume never ends");
            return;
        }
    }
}

void FrameFeeder::finish(Micros now) {
    // Ten times dropAfter puts the wait well past the deadline. The test is repeated afterwards
    // because wait returns early when the reader reports no deadline.
    wait(now + 10 * dropAfter());
    if (reader.inFrame() || covered != fed) {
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

// The event's bytes sit at the front of buffer wherever they lie on the line. The length test
// comes first, so memcmp does not read the line beyond fed.
bool FrameFeeder::bufferHolds(size_t start, size_t count) const {
    return start + count <= fed && std::memcmp(buffer.data(), line + start, count) == 0;
}

// Copies the event out of the reader, checks it by kind, then checks its place on the line. A
// faulty event is still appended, and covered still moves to its end.
void FrameFeeder::record(Event event) {
    Seen s;
    s.kind = event;
    s.start = static_cast<size_t>(reader.eventOffset());
    if (event == Event::Resync) {
        s.skipped = reader.bytesSkipped();
        s.misread = reader.frameMisread();
        s.length = s.skipped;
        if (s.misread) {
            // Back into the frame given out just before, which the boundary
            // found lies inside.
            s.type = reader.type();
            if (s.start != lastFrameStart || s.start + s.skipped >= lastFrameEnd ||
                covered != lastFrameEnd) {
                fail("a misread frame that is not the last one given out: " + s.describe());
            }
            // Example: a frame at 100 to 149 leaves covered at 150. A misread resync at 100 that
            // skips 20 sets it back to 100, and the end of this method moves it to 120, so bytes
            // 120 to 149 must be explained again.
            covered = s.start;
        } else if (s.skipped == 0) {
            fail("a resync that skips nothing");
        }
    } else if (event != Event::HeaderCutShort) {
        // A header cut short has no complete type and length, so both stay 0 for it.
        s.type = reader.type();
        s.payloadLength = reader.payloadLength();
    }
    switch (event) {
        case Event::Frame:
            s.frameLength = reader.frameLength();
            s.length = s.frameLength;
            if (s.frameLength != tembro::frame::kHeaderLength + s.payloadLength ||
                s.frameLength > 1284) {
                fail("frame of " + std::to_string(s.frameLength) + " bytes with payload " +
                     std::to_string(s.payloadLength));
            } else if (!acceptable(s.type, s.payloadLength)) {
                fail("a frame with a header to reject: " + s.describe());
            }
            // Kept for a misread resync, which may only go back into this frame.
            lastFrameStart = s.start;
            lastFrameEnd = s.start + s.length;
            break;
        case Event::HeaderRejected:
            // Only the header is accounted for; the payload length it claims is not skipped, so
            // the bytes after it need events of their own.
            s.length = tembro::frame::kHeaderLength;
            if (acceptable(s.type, s.payloadLength)) {
                fail("an acceptable header rejected: " + s.describe());
            }
            break;
        case Event::HeaderCutShort:
            s.length = reader.bytesCutShort();
            if (s.length == 0 || s.length >= tembro::frame::kHeaderLength) {
                fail("header cut short after " + std::to_string(s.length) + " bytes");
            }
            break;
        case Event::PayloadCutShort:
            s.payloadReceived = reader.payloadReceived();
            s.length = reader.bytesCutShort();
            // A payload received in full would have been a Frame, so fewer bytes than announced
            // must have come.
            if (s.length != tembro::frame::kHeaderLength + size_t{s.payloadReceived} ||
                s.payloadReceived >= s.payloadLength) {
                fail("payload cut short after " + std::to_string(s.length) +
                     " bytes: " + s.describe());
            } else if (!acceptable(s.type, s.payloadLength)) {
                fail("a partial payload after a header to reject: " + s.describe());
            }
            break;
        case Event::Resync:
        case Event::None:
            break;
    }
    // A start beyond covered leaves a gap, and one before it counts bytes twice. Skipped bytes
    // need not be in the buffer, so a resync is exempt from the comparison and has its end checked
    // against fed instead.
    if (s.start != covered) {
        fail(s.describe() + " while the line is accounted for up to " + std::to_string(covered));
    } else if (event != Event::Resync && !bufferHolds(s.start, s.length)) {
        fail(s.describe() + " is not the line's bytes there");
    } else if (s.start + s.length > fed) {
        fail(s.describe() + " reaches past the " + std::to_string(fed) + " bytes fed");
    }
    // Silence cuts a frame short, so no fed byte can follow it.
    if ((event == Event::HeaderCutShort || event == Event::PayloadCutShort) &&
        s.start + s.length != fed) {
        fail("a frame cut short before the last byte: " + s.describe());
    }
    covered = s.start + s.length;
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
        case Event::Resync:
            return "Resync";
    }
    return "?";
}
