#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/LinkProtocol.h"
#include "protocol/TypeSet.h"

// Cuts the byte stream of the serial link into frames: a byte-wise decoder
// that takes bytes with the time they came in and hands back one event at a
// time. It reads nothing, looks at no clock and prints nothing; the caller
// owns the frame buffer, the bytes, the time and the set of types taken.
//
// Rules (those of the link, tembro::frame):
// - a header whose payload length is above the maximum, or a border-router
//   data header with too few payload bytes, is rejected: exactly its 4 bytes
//   go, and the next header starts at the next byte;
// - a header announcing 0 payload bytes is a frame at once;
// - a partial frame (header or payload) is dropped once more than the
//   timeout, in whole milliseconds, has passed without a byte; the time
//   restarts with every byte.
//
// Finding the way back. The line has no start marker and no checksum, so a
// byte lost, gained or changed can leave the reader out of step: it then
// reads headers in the middle of frames. A header "holds up" when its
// length is allowed and its type is one that someone takes (`taken`). A
// frame of a type nobody takes is reported only once the header after it
// has come, or the line has fallen silent; the reader concludes that it is
// out of step when
// - a header is rejected,
// - a frame of a type nobody takes is followed by a header that does not
//   hold up, or
// - a frame is cut short by the line falling silent.
// It then looks, a byte at a time from just after the last frame whose
// header held up (or the last silence), for a boundary it can trust: a
// header that holds up whose frame is followed by another header that holds
// up (with at most one frame nobody takes in between) or by the silence of
// the line; a header that holds up where the reading by the rules alone
// would have gone on anyway, with at most one header rejected on the way,
// is trusted as it is. Where that boundary is where the rules go on, with at
// most one header rejected on the way, the reader reports what the rules
// give, as ever; otherwise it reports the frames they read up to the first
// rejected header, then one Resync with the bytes it skipped, and goes on at
// the boundary.
// Frames of taken types still go out the moment they are whole; when a
// boundary is found inside the last one given out, that frame was misread,
// and Resync says so. On a line of valid frames this reports exactly what
// the rules above give, unless the payload of a frame nobody takes, followed
// by another header nobody takes, holds what reads as a boundary to trust.
//
// Usage: feed what the port read with consume() and handle each event as it
// comes (the frame is in the buffer until the next call); call it again,
// with the bytes not yet taken (none, once all are), until it answers None.
// When a read brings nothing, call expire() with the time until it answers
// None.
class FrameReader {
  public:
    // Microseconds on a monotonic clock; only differences count.
    using Micros = uint64_t;
    // A byte's place in the line: bytes fed since construction or reset().
    using Offset = uint64_t;

    enum class Event {
        None,             // nothing to report (more bytes or time needed)
        Frame,            // a whole frame is in the buffer: frameLength() bytes
        HeaderRejected,   // the buffer's first 4 bytes are the rejected header
        HeaderCutShort,   // fewer than 4 header bytes came in time; dropped
        PayloadCutShort,  // payloadReceived() of payloadLength() bytes came in time
        Resync,           // back in step after bytesSkipped() bytes
    };

    // The most the reader holds back: what it needs to look back from a
    // fault over the frame before it and find a boundary behind that.
    static constexpr size_t kWindow = 5 * tembro::frame::kMaxLength;
    // A boundary found by searching is borne out by a header that holds up
    // after at most this many frames nobody takes.
    static constexpr unsigned kUnknownBetween = 1;

    // Frames are handed over in `buffer`, which holds tembro::frame::kMaxLength
    // bytes and outlives the reader. `timeoutMs` 0: partial frames never
    // expire. `taken`: the types someone takes, read at every header; null
    // when every type counts as taken (a reader that routes nothing).
    FrameReader(unsigned char* buffer, uint32_t timeoutMs, const TypeSet* taken = nullptr);

    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Takes bytes from `data`, which came in at `now`, until an event or the
    // end of the bytes; `*used` is the count taken (all of them when the
    // result is None).
    Event consume(const unsigned char* data, size_t length, Micros now, size_t* used);
    // The line has been silent up to `now`: once the deadline has passed,
    // what waits on the silence is settled, an event per call (frames held,
    // a partial frame dropped, a search ended), else None.
    Event expire(Micros now);
    // The first time at which expire() has something to do; false when
    // nothing waits on the silence (or with no timeout).
    bool deadline(Micros* at) const;
    // Drops everything held without an event, as when the port is closed.
    void reset();
    void setTimeout(uint32_t timeoutMs);

    // Whether anything waits on more bytes or on the silence.
    bool inFrame() const;
    // The bytes that would make whole the frame being read: the rest of its
    // header, or of the payload its header announced; 0 when no frame is
    // partly in, or when the reader is looking for its way back.
    size_t bytesToCome() const;

    // Of the last event: the frame's whole length (Frame); the header's type
    // and payload length (every event but HeaderCutShort and Resync); the
    // payload bytes that came (PayloadCutShort; they follow the header in the
    // buffer).
    uint16_t frameLength() const { return lastLength; }
    uint16_t type() const { return lastType; }
    uint16_t payloadLength() const { return lastPayloadLength; }
    uint16_t payloadReceived() const { return lastPayloadReceived; }
    // Of HeaderCutShort and PayloadCutShort: how many bytes of the frame,
    // header first, are in the buffer.
    uint16_t bytesCutShort() const { return lastCutShort; }
    // Of Resync: the bytes passed over, which no other event holds (but for
    // a misread frame's); whether the boundary lies inside the last frame
    // given out, which was therefore misread (type() is its type).
    uint32_t bytesSkipped() const { return lastSkipped; }
    bool frameMisread() const { return lastMisread; }
    // Where the last event's bytes start in the line (of Resync: the first
    // byte skipped).
    Offset eventOffset() const { return lastOffset; }

  private:
    enum class Mode {
        Reading,    // in step, as far as the reader knows
        Searching,  // out of step: looking for a boundary to trust
        Replaying,  // reporting what the rules give up to a point
    };

    // One step; false when it needs bytes that have not come. `*event` is
    // set when the step has something to report.
    bool step(Event* event);
    bool stepReading(Event* event);
    bool stepSearching();
    enum class Verdict { Trusted, Refuted, Open };
    // Whether what follows a candidate's frame, from `next` on, bears it out.
    Verdict confirmed(Offset next) const;
    bool stepReplaying(Event* event);
    Event run();

    void startSearch(Offset faultAt);
    // Ends the search: `found` a boundary at `boundary`, or the silence came
    // first.
    void resolve(bool found, Offset boundary);
    void settle(Offset at, uint16_t type, uint16_t payload);
    // Makes the reading above win for its first event when the window is
    // full and the search cannot end.
    void giveWay();

    Offset keepFrom() const;
    size_t append(const unsigned char* data, size_t length);

    bool has(Offset at, size_t count) const { return at + count <= end; }
    const unsigned char* bytesAt(Offset at) const { return window + (at - base); }
    bool takes(uint16_t type) const { return taken == nullptr || taken->has(type); }
    bool holdsUp(Offset at) const;

    Event emitFrame(Offset at, uint16_t payload);
    Event emitRejected(Offset at);
    Event emitCutShort(Offset at);

    unsigned char* buffer;
    uint32_t timeoutMs;
    const TypeSet* taken;

    // The bytes from keepFrom() on: window[0] is the line's byte `base`.
    unsigned char window[kWindow];
    Offset base = 0;
    Offset end = 0;
    Micros lastByteAt = 0;
    // The line fell silent after `end`: nothing more comes before it.
    bool silent = false;

    Mode mode = Mode::Reading;
    // Reading and Replaying: the next header.
    Offset at = 0;
    // Reading: a frame nobody takes, [heldAt, at), waits for the header
    // after it.
    bool held = false;
    Offset heldAt = 0;

    // The last boundary trusted: a header that held up, a resync, a silence.
    // Its frame's end, type, and whether it has been given out.
    Offset settled = 0;
    Offset settledEnd = 0;
    uint16_t settledType = 0;
    bool settledOut = false;

    // Searching: where the fault showed (the reading by the rules alone goes
    // on from there), the next place to try, how far that reading has got
    // and how many headers it has rejected on the way.
    Offset faultAt = 0;
    Offset searchAt = 0;
    Offset readingAt = 0;
    unsigned readingRejected = 0;

    // Replaying: report up to `replayUntil`, then, if `resyncThen`, a Resync
    // over [skipFrom, resumeAt); go on at `resumeAt`.
    Offset replayUntil = 0;
    Offset resumeAt = 0;
    Offset skipFrom = 0;
    bool resyncThen = false;
    bool misreadThen = false;

    uint16_t lastLength = 0;
    uint16_t lastType = 0;
    uint16_t lastPayloadLength = 0;
    uint16_t lastPayloadReceived = 0;
    uint16_t lastCutShort = 0;
    uint32_t lastSkipped = 0;
    bool lastMisread = false;
    Offset lastOffset = 0;
};
