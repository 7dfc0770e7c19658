#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/FrameReader.h"

// Feeds one frame reader the bytes of a line in order, as the daemon would,
// and checks each answer against those bytes: every event's bytes are the
// line's where it says they lie, the events account for every byte in order
// (a frame, a rejected header, a frame cut short, or bytes skipped; only a
// resync into the frame given out just before goes back, and only into
// that frame), no event breaks the header rules, and what waits on the
// silence is settled exactly at the deadline. The first broken rule is kept
// in failure().
class FrameFeeder {
  public:
    using Event = FrameReader::Event;
    using Micros = FrameReader::Micros;

    // One event as a caller sees it; fields that the event does not define
    // are 0. Its bytes are given by where they lie on the line (the feeder
    // checks that the reader's buffer holds just those).
    struct Seen {
        Event kind = Event::None;
        uint16_t type = 0;
        uint16_t payloadLength = 0;
        uint16_t frameLength = 0;
        uint16_t payloadReceived = 0;
        uint32_t skipped = 0;
        bool misread = false;
        size_t start = 0;
        size_t length = 0;

        // The same event, `offset` bytes further on in `other`'s line.
        bool sameAs(const Seen& other, size_t offset) const;
        std::string describe() const;
    };

    // `line` and `taken` (null: every type taken) outlive the feeder.
    FrameFeeder(const uint8_t* line, size_t lineLength, uint32_t timeoutMs,
                const TypeSet* taken = nullptr);

    // The line was silent up to `now`.
    void wait(Micros now);
    // The next `length` bytes of the line came in at `now`.
    void feed(size_t length, Micros now);
    // The line falls silent for good after `now`: nothing may stay held.
    void finish(Micros now);

    size_t bytesFed() const { return fed; }
    Micros lastByte() const { return lastByteAt; }
    Micros dropAfter() const { return (Micros{timeoutMs} + 1) * 1000; }
    const std::vector<Seen>& events() const { return seen; }
    const std::string& failure() const { return error; }

    static const char* name(Event event);

  private:
    void fail(const std::string& what);
    void expectNone(Event event, const char* what);
    bool bufferHolds(size_t start, size_t count) const;
    void record(Event event);

    const uint8_t* line;
    size_t lineLength;
    uint32_t timeoutMs;
    std::vector<unsigned char> buffer;
    FrameReader reader;
    size_t fed = 0;
    // The line up to here is accounted for by the events so far.
    size_t covered = 0;
    // The last frame given out, where a resync may go back into.
    size_t lastFrameStart = 0;
    size_t lastFrameEnd = 0;
    Micros lastByteAt = 0;
    std::vector<Seen> seen;
    std::string error;
};
