#include "protocol/FrameReader.h"

#include <algorithm>
#include <cstring>

#include "protocol/FrameCodec.h"

using tembro::frame::isAcceptedHeader;
using tembro::frame::kHeaderLength;
using tembro::frame::readPayloadLength;
using tembro::frame::readType;

FrameReader::FrameReader(unsigned char* buffer, uint32_t timeoutMs, const TypeSet* taken)
    : buffer(buffer), timeoutMs(timeoutMs), taken(taken) {}

FrameReader::Event FrameReader::consume(const unsigned char* data, size_t length, Micros now,
                                        size_t* used) {
    *used = 0;
    if (length != 0 && !silent && timeoutMs != 0 && !inFrame() &&
        now >= lastByteAt + (Micros{timeoutMs} + 1) * 1000) {
        // Nothing waited on the silence before these bytes: it still ends
        // what came before, which no later fault may read again.
        settled = settledEnd = end;
        settledOut = false;
    }
    for (;;) {
        const Event event = run();
        if (event != Event::None || *used == length) {
            return event;
        }
        const size_t n = append(data + *used, length - *used);
        if (n == 0) {
            giveWay();
            continue;
        }
        *used += n;
        lastByteAt = now;
    }
}

FrameReader::Event FrameReader::expire(Micros now) {
    if (!silent) {
        Micros due = 0;
        if (!deadline(&due) || now < due) {
            return Event::None;
        }
        silent = true;
    }
    return run();
}

bool FrameReader::deadline(Micros* due) const {
    if (timeoutMs == 0 || !inFrame()) {
        return false;
    }
    // Settled once more than timeoutMs whole milliseconds have passed.
    *due = lastByteAt + (Micros{timeoutMs} + 1) * 1000;
    return true;
}

void FrameReader::reset() {
    base = end;
    silent = false;
    mode = Mode::Reading;
    at = end;
    held = false;
    settled = settledEnd = end;
    settledOut = false;
}

void FrameReader::setTimeout(uint32_t ms) {
    timeoutMs = ms;
}

bool FrameReader::inFrame() const {
    return mode != Mode::Reading || held || at != end;
}

size_t FrameReader::bytesToCome() const {
    if (mode != Mode::Reading || at == end) {
        return 0;
    }
    if (!has(at, kHeaderLength)) {
        return static_cast<size_t>(at + kHeaderLength - end);
    }
    const Offset frameEnd = at + kHeaderLength + readPayloadLength(bytesAt(at));
    return frameEnd > end ? static_cast<size_t>(frameEnd - end) : 0;
}

FrameReader::Event FrameReader::run() {
    Event event = Event::None;
    while (step(&event)) {
        if (event != Event::None) {
            return event;
        }
    }
    return Event::None;
}

bool FrameReader::step(Event* event) {
    switch (mode) {
        case Mode::Reading:
            return stepReading(event);
        case Mode::Searching:
            return stepSearching();
        case Mode::Replaying:
            return stepReplaying(event);
    }
    return false;
}

bool FrameReader::stepReading(Event* event) {
    if (!has(at, kHeaderLength)) {
        if (!silent) {
            return false;
        }
        if (held && at == end) {
            // The last frame before the silence: nothing contradicts it.
            held = false;
            *event = emitFrame(heldAt, readPayloadLength(bytesAt(heldAt)));
            return true;
        }
        if (held || at != end) {
            // A header cut short, after a frame nobody takes or not.
            startSearch(held ? heldAt : at);
            return true;
        }
        // Everything before the silence is settled; the next byte starts
        // afresh.
        silent = false;
        settled = settledEnd = end;
        settledOut = false;
        return false;
    }
    const unsigned char* header = bytesAt(at);
    const uint16_t type = readType(header);
    const uint16_t payload = readPayloadLength(header);
    const bool accepted = isAcceptedHeader(type, payload);
    const bool holds = accepted && takes(type);
    if (held) {
        held = false;
        if (!holds) {
            startSearch(heldAt);
            return true;
        }
        *event = emitFrame(heldAt, readPayloadLength(bytesAt(heldAt)));
        return true;
    }
    if (!accepted) {
        startSearch(at);
        return true;
    }
    if (holds && (settled != at || settledEnd == at)) {
        settle(at, type, payload);
    }
    const Offset frameEnd = at + kHeaderLength + payload;
    if (frameEnd > end) {
        if (!silent) {
            return false;
        }
        startSearch(at);
        return true;
    }
    if (holds) {
        *event = emitFrame(at, payload);
        settledOut = true;
        at = frameEnd;
        return true;
    }
    // Nobody takes it: whether it is a frame shows in the header after it.
    held = true;
    heldAt = at;
    at = frameEnd;
    return true;
}

void FrameReader::startSearch(Offset fault) {
    mode = Mode::Searching;
    held = false;
    faultAt = fault;
    readingAt = fault;
    readingRejected = 0;
    // Without the types taken, the bytes of a frame given out cannot be told
    // from frames: look only from the fault on.
    searchAt = (taken != nullptr ? settled : fault) + 1;
}

bool FrameReader::stepSearching() {
    // Keeps the reading by the rules alone up to the place to try: the
    // headers it needs lie before that place's, which is in.
    while (readingAt < searchAt && has(readingAt, kHeaderLength)) {
        const unsigned char* header = bytesAt(readingAt);
        const uint16_t payload = readPayloadLength(header);
        if (isAcceptedHeader(readType(header), payload)) {
            readingAt += kHeaderLength + payload;
        } else {
            readingAt += kHeaderLength;
            ++readingRejected;
        }
    }
    const Offset candidate = searchAt;
    if (!has(candidate, kHeaderLength)) {
        if (!silent) {
            return false;
        }
        resolve(false, 0);
        return true;
    }
    const unsigned char* header = bytesAt(candidate);
    const uint16_t type = readType(header);
    const uint16_t payload = readPayloadLength(header);
    if (!isAcceptedHeader(type, payload) || !takes(type)) {
        ++searchAt;
        return true;
    }
    if (candidate == readingAt && readingRejected <= 1) {
        // The rules lead here too, and the header holds up.
        resolve(true, candidate);
        return true;
    }
    switch (confirmed(candidate + kHeaderLength + payload)) {
        case Verdict::Trusted:
            resolve(true, candidate);
            return true;
        case Verdict::Refuted:
            ++searchAt;
            return true;
        case Verdict::Open:
            break;
    }
    return false;
}

FrameReader::Verdict FrameReader::confirmed(Offset next) const {
    // After the candidate's frame: a header that holds up, or the silence,
    // with at most kUnknownBetween frames nobody takes in between.
    for (unsigned unknown = 0;; ++unknown) {
        if (!has(next, kHeaderLength)) {
            if (!silent) {
                return Verdict::Open;
            }
            return next == end ? Verdict::Trusted : Verdict::Refuted;
        }
        const unsigned char* header = bytesAt(next);
        const uint16_t type = readType(header);
        const uint16_t payload = readPayloadLength(header);
        if (!isAcceptedHeader(type, payload)) {
            return Verdict::Refuted;
        }
        if (takes(type)) {
            return Verdict::Trusted;
        }
        if (unknown == kUnknownBetween) {
            return Verdict::Refuted;
        }
        next += kHeaderLength + payload;
    }
}

void FrameReader::resolve(bool found, Offset boundary) {
    const Offset limit = found ? boundary : end;
    // The reading by the rules from the fault up to the limit: the headers
    // it rejects, and where the whole frames it reads before the first of
    // them end.
    Offset reading = faultAt;
    unsigned rejected = 0;
    Offset framesEnd = faultAt;
    while (reading < limit && has(reading, kHeaderLength)) {
        const unsigned char* header = bytesAt(reading);
        const uint16_t payload = readPayloadLength(header);
        if (!isAcceptedHeader(readType(header), payload)) {
            ++rejected;
            reading += kHeaderLength;
            continue;
        }
        const Offset frameEnd = reading + kHeaderLength + payload;
        if (frameEnd > limit) {
            break;
        }
        if (rejected == 0) {
            framesEnd = frameEnd;
        }
        reading = frameEnd;
    }
    mode = Mode::Replaying;
    at = faultAt;
    resumeAt = limit;
    if ((!found || reading == boundary) && rejected <= 1) {
        // The rules and the search agree: report what the rules give.
        replayUntil = limit;
        resyncThen = false;
        return;
    }
    misreadThen = found && boundary < settledEnd && settledOut;
    replayUntil = misreadThen ? faultAt : framesEnd;
    skipFrom = misreadThen ? settled : framesEnd;
    resyncThen = true;
}

bool FrameReader::stepReplaying(Event* event) {
    if (at >= replayUntil) {
        mode = Mode::Reading;
        at = resumeAt;
        if (resyncThen) {
            resyncThen = false;
            lastSkipped = static_cast<uint32_t>(resumeAt - skipFrom);
            lastMisread = misreadThen;
            lastType = misreadThen ? settledType : 0;
            lastOffset = skipFrom;
            if (misreadThen) {
                settledOut = false;
            }
            *event = Event::Resync;
        }
        return true;
    }
    // By the rules alone; only a silence leaves a frame short here.
    if (!has(at, kHeaderLength)) {
        *event = emitCutShort(at);
        at = end;
        return true;
    }
    const unsigned char* header = bytesAt(at);
    const uint16_t payload = readPayloadLength(header);
    if (!isAcceptedHeader(readType(header), payload)) {
        *event = emitRejected(at);
        at += kHeaderLength;
        return true;
    }
    if (!has(at, kHeaderLength + payload)) {
        *event = emitCutShort(at);
        at = end;
        return true;
    }
    *event = emitFrame(at, payload);
    at += kHeaderLength + payload;
    return true;
}

void FrameReader::settle(Offset from, uint16_t type, uint16_t payload) {
    settled = from;
    settledEnd = from + kHeaderLength + payload;
    settledType = type;
    settledOut = false;
}

void FrameReader::giveWay() {
    // Only a search that cannot end fills the window (the reading above
    // holds at most the frame given out, one held and one coming): the
    // rules win for the first event after the fault, and a search starts
    // again after it, if need be.
    const unsigned char* header = bytesAt(faultAt);
    const uint16_t payload = readPayloadLength(header);
    const Offset first =
        faultAt +
        (isAcceptedHeader(readType(header), payload) ? kHeaderLength + payload : kHeaderLength);
    mode = Mode::Replaying;
    at = faultAt;
    replayUntil = resumeAt = first;
    resyncThen = false;
    settled = settledEnd = first;
    settledOut = false;
}

FrameReader::Offset FrameReader::keepFrom() const {
    Offset from = at;
    if (held) {
        from = std::min(from, heldAt);
    }
    if (taken != nullptr) {
        from = std::min(from, settled);
    }
    if (mode == Mode::Searching) {
        from = std::min({from, faultAt, searchAt});
    } else if (mode == Mode::Replaying) {
        from = std::min(from, resumeAt);
    }
    return std::max(from, base);
}

size_t FrameReader::append(const unsigned char* data, size_t length) {
    if (end - base + length > kWindow) {
        // Room behind: drop what nothing will read again.
        const Offset keep = keepFrom();
        if (keep > base) {
            std::memmove(window, bytesAt(keep), static_cast<size_t>(end - keep));
            base = keep;
        }
    }
    const size_t n = std::min<size_t>(length, kWindow - static_cast<size_t>(end - base));
    std::memcpy(window + (end - base), data, n);
    end += n;
    return n;
}

bool FrameReader::holdsUp(Offset from) const {
    const unsigned char* header = bytesAt(from);
    const uint16_t type = readType(header);
    return isAcceptedHeader(type, readPayloadLength(header)) && takes(type);
}

FrameReader::Event FrameReader::emitFrame(Offset from, uint16_t payload) {
    lastLength = static_cast<uint16_t>(kHeaderLength + payload);
    std::memcpy(buffer, bytesAt(from), lastLength);
    lastType = readType(buffer);
    lastPayloadLength = payload;
    lastOffset = from;
    return Event::Frame;
}

FrameReader::Event FrameReader::emitRejected(Offset from) {
    std::memcpy(buffer, bytesAt(from), kHeaderLength);
    lastType = readType(buffer);
    lastPayloadLength = readPayloadLength(buffer);
    lastOffset = from;
    return Event::HeaderRejected;
}

FrameReader::Event FrameReader::emitCutShort(Offset from) {
    lastCutShort = static_cast<uint16_t>(end - from);
    std::memcpy(buffer, bytesAt(from), lastCutShort);
    lastOffset = from;
    if (lastCutShort < kHeaderLength) {
        return Event::HeaderCutShort;
    }
    lastType = readType(buffer);
    lastPayloadLength = readPayloadLength(buffer);
    lastPayloadReceived = static_cast<uint16_t>(lastCutShort - kHeaderLength);
    return Event::PayloadCutShort;
}
