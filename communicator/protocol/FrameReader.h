#pragma once

#include <cstddef>
#include <cstdint>

// Cuts the byte stream of the serial link into frames: a byte-wise decoder
// that takes bytes with the time they came in and hands back one event at a
// time. It reads nothing, looks at no clock and prints nothing; the caller
// owns the frame buffer, the bytes and the time.
//
// Rules (those of the link, tembro::frame):
// - a header whose payload length is above the maximum, or a border-router
//   data header with too few payload bytes, is rejected: exactly its 4 bytes
//   are consumed and the next header starts at the next byte;
// - a header announcing 0 payload bytes is a frame at once;
// - a partial frame (header or payload) is dropped once more than the
//   timeout, in whole milliseconds, has passed without a byte; the time
//   restarts with every byte, and between frames there is no deadline.
//
// Usage: feed what the port read with consume() until it has taken every
// byte, handling each event as it comes (the frame is in the buffer until
// the next call); when a read brings nothing, call expire() with the time.
class FrameReader {
  public:
    // Microseconds on a monotonic clock; only differences count.
    using Micros = uint64_t;

    enum class Event {
        None,             // nothing to report (more bytes needed)
        Frame,            // a whole frame is in the buffer: frameLength() bytes
        HeaderRejected,   // the buffer's first 4 bytes are the rejected header
        HeaderCutShort,   // fewer than 4 header bytes came in time; dropped
        PayloadCutShort,  // payloadReceived() of payloadLength() bytes came in time
    };

    // Frames are assembled in `buffer`, which holds tembro::frame::kMaxLength
    // bytes and outlives the reader. `timeoutMs` 0: partial frames never
    // expire.
    FrameReader(unsigned char* buffer, uint32_t timeoutMs);

    // Takes bytes from `data`, which came in at `now`, until an event or the
    // end of the bytes; `*used` is the count taken (all of them when the
    // result is None).
    Event consume(const unsigned char* data, size_t length, Micros now, size_t* used);
    // The line has been silent up to `now`: a partial frame older than the
    // timeout is dropped (HeaderCutShort or PayloadCutShort), else None.
    Event expire(Micros now);
    // The first time at which expire() drops the partial frame; false
    // between frames (or with no timeout), when nothing can expire.
    bool deadline(Micros* at) const;
    // Drops any partial frame without an event, as when the port is closed.
    void reset();
    void setTimeout(uint32_t timeoutMs);

    // Whether a frame is partly in.
    bool inFrame() const { return filled != 0; }

    // Of the last event: the frame's whole length (Frame); the header's type
    // and payload length (every event but HeaderCutShort); the payload bytes
    // that came (PayloadCutShort; they follow the header in the buffer).
    uint16_t frameLength() const { return lastLength; }
    uint16_t type() const { return lastType; }
    uint16_t payloadLength() const { return lastPayloadLength; }
    uint16_t payloadReceived() const { return lastPayloadReceived; }
    // Of HeaderCutShort and PayloadCutShort: how many bytes of the frame,
    // header first, are in the buffer.
    uint16_t bytesCutShort() const { return lastCutShort; }

  private:
    Event finish(Event event);

    unsigned char* buffer;
    uint32_t timeoutMs;
    // Bytes of the current frame in the buffer, and how many it will have.
    uint16_t filled = 0;
    uint16_t expected = 0;
    Micros lastByteAt = 0;

    uint16_t lastLength = 0;
    uint16_t lastType = 0;
    uint16_t lastPayloadLength = 0;
    uint16_t lastPayloadReceived = 0;
    uint16_t lastCutShort = 0;
};
