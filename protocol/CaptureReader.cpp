#include "protocol/CaptureReader.h"

#include <algorithm>
#include <cstring>

using tembro::capture::Parse;

CaptureReader::CaptureReader(Start start) : headerDue(start == Start::FileHeader) {}

Parse CaptureReader::parse(const unsigned char* data, size_t length, size_t* used) {
    if (headerDue) {
        *used = tembro::capture::kGlobalHeaderLength;
        return tembro::capture::parseGlobalHeader(data, length, &why);
    }
    return tembro::capture::parseRecord(data, length, &last, used, &why);
}

CaptureReader::Event CaptureReader::handOut(const unsigned char* data) {
    if (headerDue) {
        headerDue = false;
        header = data;
        return Event::FileHeader;
    }
    return Event::Record;
}

CaptureReader::Event CaptureReader::consume(const unsigned char* data, size_t length,
                                            size_t* used) {
    using namespace tembro::capture;
    *used = 0;
    if (broken) {
        return Event::Malformed;
    }
    if (handedOut) {
        pendingLength = 0;
        handedOut = false;
    }
    if (pendingLength == 0) {
        size_t unit = 0;
        const Parse parsed = parse(data, length, &unit);
        if (parsed == Parse::Whole) {
            *used = unit;
            return handOut(data);
        }
        if (parsed == Parse::Malformed) {
            broken = true;
            return Event::Malformed;
        }
    }
    // Gathered a piece at a time: no more than the unit needs, so that its
    // length is known before its bytes are taken.
    for (;;) {
        size_t need = 0;
        if (headerDue) {
            need = kGlobalHeaderLength;
        } else if (pendingLength < kRecordHeaderLength) {
            need = kRecordHeaderLength;
        } else {
            need = recordLength(pending, &why);
            if (need == 0) {
                broken = true;
                return Event::Malformed;
            }
        }
        if (pendingLength == need) {
            // All the unit's bytes are here: whole, or malformed.
            size_t unit = 0;
            if (parse(pending, pendingLength, &unit) != Parse::Whole) {
                broken = true;
                return Event::Malformed;
            }
            handedOut = true;
            return handOut(pending);
        }
        if (*used == length) {
            return Event::None;
        }
        const size_t take = std::min(need - pendingLength, length - *used);
        std::memcpy(pending + pendingLength, data + *used, take);
        pendingLength += take;
        *used += take;
    }
}
