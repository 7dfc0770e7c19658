#include "FrameReader.h"

#include <algorithm>
#include <cstring>

#include "FrameCodec.h"
#include "LinkProtocol.h"

using tembro::frame::kHeaderLength;

FrameReader::FrameReader(unsigned char* buffer, uint32_t timeoutMs)
    : buffer(buffer), timeoutMs(timeoutMs) {}

FrameReader::Event FrameReader::consume(const unsigned char* data, size_t length, Micros now,
                                        size_t* used) {
    size_t taken = 0;
    Event event = Event::None;
    if (length != 0) {
        lastByteAt = now;
    }
    while (taken < length && event == Event::None) {
        if (filled == 0) {
            expected = kHeaderLength;
        }
        const size_t wanted = std::min<size_t>(expected - filled, length - taken);
        std::memcpy(buffer + filled, data + taken, wanted);
        filled = static_cast<uint16_t>(filled + wanted);
        taken += wanted;
        if (filled < expected) {
            break;
        }
        if (filled == kHeaderLength) {
            const uint16_t type = tembro::frame::readType(buffer);
            const uint16_t payload = tembro::frame::readPayloadLength(buffer);
            lastType = type;
            lastPayloadLength = payload;
            if (!tembro::frame::isAcceptedHeader(type, payload)) {
                event = finish(Event::HeaderRejected);
                break;
            }
            expected = static_cast<uint16_t>(kHeaderLength + payload);
        }
        if (filled == expected) {
            lastLength = filled;
            event = finish(Event::Frame);
        }
    }
    *used = taken;
    return event;
}

FrameReader::Event FrameReader::expire(Micros now) {
    Micros at = 0;
    if (!deadline(&at) || now < at) {
        return Event::None;
    }
    lastCutShort = filled;
    if (filled < kHeaderLength) {
        return finish(Event::HeaderCutShort);
    }
    lastPayloadReceived = static_cast<uint16_t>(filled - kHeaderLength);
    return finish(Event::PayloadCutShort);
}

bool FrameReader::deadline(Micros* at) const {
    if (filled == 0 || timeoutMs == 0) {
        return false;
    }
    // Dropped once more than timeoutMs whole milliseconds have passed.
    *at = lastByteAt + (static_cast<Micros>(timeoutMs) + 1) * 1000;
    return true;
}

void FrameReader::reset() {
    filled = 0;
}

void FrameReader::setTimeout(uint32_t ms) {
    timeoutMs = ms;
}

FrameReader::Event FrameReader::finish(Event event) {
    filled = 0;
    return event;
}
