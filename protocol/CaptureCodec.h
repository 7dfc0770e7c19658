#pragma once

// Writing and reading the capture format of LinkCapture.h: the file header,
// a record's head, the monitor's note of lost records, and one record read
// back from bytes, or its pseudo-header from the data a packet reader hands
// over. Everything that writes or reads a capture (the daemon's monitor, the
// simulator, tembroclient, tembroreplay, the benchmarks and the tests) goes
// through these; CaptureReader cuts a stream of them into records.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/LinkCapture.h"

namespace tembro::capture {

// A record's header and pseudo-header: what comes before the line's bytes.
inline constexpr size_t kRecordHeadLength = kRecordHeaderLength + kPseudoHeaderLength;
// The most line bytes one record holds: a whole frame. Writers cut longer
// runs of raw bytes to this.
inline constexpr size_t kMaxLineBytes = kMaxRecordLength - kRecordHeadLength;
// A note of lost records: its head and the count.
inline constexpr size_t kLostNoteLength = kRecordHeadLength + 4;
inline constexpr uint32_t kMagic = 0xA1B2C3D4;

// pcap's file header, in this machine's byte order (the magic number tells
// readers which).
inline void writeGlobalHeader(unsigned char* out) {
    const uint16_t major = 2;
    const uint16_t minor = 4;
    const uint32_t zero = 0;
    const uint32_t snapLength = 65535;
    std::memcpy(out, &kMagic, 4);
    std::memcpy(out + 4, &major, 2);
    std::memcpy(out + 6, &minor, 2);
    std::memcpy(out + 8, &zero, 4);
    std::memcpy(out + 12, &zero, 4);
    std::memcpy(out + 16, &snapLength, 4);
    std::memcpy(out + 20, &kLinkType, 4);
}

// A record's head (kRecordHeadLength bytes), for `length` bytes of the line
// that follow it.
inline void writeRecordHead(unsigned char* out, uint64_t wallMicros, Direction direction,
                            uint8_t client, Outcome outcome, uint32_t length) {
    const uint32_t seconds = static_cast<uint32_t>(wallMicros / 1000000);
    const uint32_t micros = static_cast<uint32_t>(wallMicros % 1000000);
    const uint32_t captured = static_cast<uint32_t>(kPseudoHeaderLength) + length;
    std::memcpy(out, &seconds, 4);
    std::memcpy(out + 4, &micros, 4);
    std::memcpy(out + 8, &captured, 4);
    std::memcpy(out + 12, &captured, 4);
    out[16] = kPseudoHeaderVersion;
    out[17] = static_cast<uint8_t>(direction);
    out[18] = client;
    out[19] = static_cast<uint8_t>(outcome);
}

// The monitor's note that `lost` records were dropped just before the time
// `wallMicros` (kLostNoteLength bytes).
inline void writeLostNote(unsigned char* out, uint64_t wallMicros, uint32_t lost) {
    writeRecordHead(out, wallMicros, Direction::Note, 0, Outcome::LostRecords, 4);
    for (size_t i = 0; i < 4; ++i) {
        out[kRecordHeadLength + i] = static_cast<unsigned char>(lost >> (24 - 8 * i));
    }
}

// One record as read: views into the bytes it was read from.
struct Record {
    uint64_t wallMicros = 0;
    // As written; a reader of an older or newer writer may meet values
    // these enumerations do not name.
    Direction direction = Direction::FromCoprocessor;
    uint8_t client = 0;
    Outcome outcome = Outcome::Delivered;
    // The line's bytes (of a note, what it carries).
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    // The whole record, header first, as it stood in the stream.
    const unsigned char* whole = nullptr;
    size_t wholeLength = 0;

    bool isLostNote() const {
        return direction == Direction::Note && outcome == Outcome::LostRecords;
    }
    // Of a note of lost records: how many.
    uint32_t lost() const {
        return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    }
};

enum class Parse {
    Whole,      // read: it is `*used` bytes long
    NeedMore,   // the bytes end inside it
    Malformed,  // no writer of this format wrote it (`*fault` says why)
};

// The file header at the start of `data`: this machine's byte order and the
// link's type.
inline Parse parseGlobalHeader(const unsigned char* data, size_t length, const char** fault) {
    if (length < kGlobalHeaderLength) {
        return Parse::NeedMore;
    }
    uint32_t magic = 0;
    uint32_t linkType = 0;
    std::memcpy(&magic, data, 4);
    std::memcpy(&linkType, data + 20, 4);
    if (magic != kMagic) {
        *fault = "not a pcap stream in this machine's byte order";
        return Parse::Malformed;
    }
    if (linkType != kLinkType) {
        *fault = "not a capture of the link (another link type)";
        return Parse::Malformed;
    }
    return Parse::Whole;
}

// Why no writer of this format writes a record of `captured` bytes after
// its header (fewer than a pseudo-header, or more than one and a frame);
// nullptr when one may.
inline const char* capturedLengthFault(size_t captured) {
    if (captured < kPseudoHeaderLength) {
        return "a record shorter than its pseudo-header";
    }
    if (captured > kPseudoHeaderLength + kMaxLineBytes) {
        return "a record longer than a frame";
    }
    return nullptr;
}

// The length of the record whose header starts `data` (kRecordHeaderLength
// bytes at least), or 0 when no writer of this format wrote it.
inline size_t recordLength(const unsigned char* data, const char** fault) {
    uint32_t captured = 0;
    std::memcpy(&captured, data + 8, 4);
    const char* why = capturedLengthFault(captured);
    if (why != nullptr) {
        *fault = why;
        return 0;
    }
    return kRecordHeaderLength + captured;
}

// A record's pseudo-header and the line's bytes behind it (`length` bytes
// at `pseudo`, as a packet reader hands a record's data over), into
// `record`'s direction, client, outcome and bytes; false with `*fault` set
// when no writer of this format wrote them.
inline bool parsePseudoHeader(const unsigned char* pseudo, size_t length, Record* record,
                              const char** fault) {
    const char* why = capturedLengthFault(length);
    if (why != nullptr) {
        *fault = why;
        return false;
    }
    if (pseudo[0] != kPseudoHeaderVersion) {
        *fault = "a pseudo-header of another version";
        return false;
    }
    record->direction = static_cast<Direction>(pseudo[1]);
    record->client = pseudo[2];
    record->outcome = static_cast<Outcome>(pseudo[3]);
    record->bytes = pseudo + kPseudoHeaderLength;
    record->length = length - kPseudoHeaderLength;
    if (record->isLostNote() && record->length != 4) {
        *fault = "a note of lost records without its count";
        return false;
    }
    return true;
}

// The record at the start of `data`.
inline Parse parseRecord(const unsigned char* data, size_t length, Record* record, size_t* used,
                         const char** fault) {
    if (length < kRecordHeaderLength) {
        return Parse::NeedMore;
    }
    const size_t whole = recordLength(data, fault);
    if (whole == 0) {
        return Parse::Malformed;
    }
    if (length < whole) {
        return Parse::NeedMore;
    }
    if (!parsePseudoHeader(data + kRecordHeaderLength, whole - kRecordHeaderLength, record,
                           fault)) {
        return Parse::Malformed;
    }
    uint32_t seconds = 0;
    uint32_t micros = 0;
    std::memcpy(&seconds, data, 4);
    std::memcpy(&micros, data + 4, 4);
    record->wallMicros = uint64_t{seconds} * 1000000u + micros;
    record->whole = data;
    record->wholeLength = whole;
    *used = whole;
    return Parse::Whole;
}

}  // namespace tembro::capture
