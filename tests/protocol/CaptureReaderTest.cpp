/*
 * Writes captures with the codec's own functions and reads them back through CaptureReader,
 * checking that records survive being split at different points and that bad input ends the
 * reading. All tests but one build a stream with fileHeader and append, hand it to readInChunks
 * and check the Outcomes it returns. The remaining one calls read on records with no file header,
 * which needs a reader started at Start::Record.
 */
#include "protocol/CaptureReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/CaptureCodec.h"
#include "protocol/FrameCodec.h"

namespace {

namespace capture = tembro::capture;
using Bytes = std::vector<uint8_t>;
using capture::Direction;
using capture::Outcome;

// What a reader makes of a record, owned.
struct Read {
    uint64_t wallMicros;
    Direction direction;
    uint8_t client;
    Outcome outcome;
    Bytes bytes;
    // Both ties must list the same fields in the same order; a field left out would differ
    // unnoticed.
    bool operator==(const Read& o) const {
        return std::tie(wallMicros, direction, client, outcome, bytes) ==
               std::tie(o.wallMicros, o.direction, o.client, o.outcome, o.bytes);
    }
};

// GoogleTest prints failed comparisons through this. The casts keep client, a uint8_t, from coming
// out as a character, and giving only the byte count keeps the largest record from flooding the
// message.
std::ostream& operator<<(std::ostream& out, const Read& r) {
    return out << "{" << r.wallMicros << " d" << int(r.direction) << " c" << int(r.client) << " o"
               << int(r.outcome) << " " << r.bytes.size() << " bytes}";
}

void append(Bytes& stream, const Read& r) {
    unsigned char head[capture::kRecordHeadLength];
    // Takes the length of the data alone, while the captured length stored in the record counts
    // the pseudo-header too.
    capture::writeRecordHead(head, r.wallMicros, r.direction, r.client, r.outcome,
                             static_cast<uint32_t>(r.bytes.size()));
    stream.insert(stream.end(), head, head + sizeof head);
    stream.insert(stream.end(), r.bytes.begin(), r.bytes.end());
}

Bytes fileHeader() {
    Bytes bytes(capture::kGlobalHeaderLength);
    capture::writeGlobalHeader(bytes.data());
    return bytes;
}

// Must stand before kRecords, which copies it: constants of one file are initialised in the order
// they are defined.
const Bytes kLargest = tembro::frame::encode(0x9401, Bytes(tembro::frame::kMaxPayloadLength, 0x5A));

// Tests pick records by index, so their order matters: [0] is short, [1] the largest, [4] the one
// expected before a malformed record. The times include a whole second (1700000001000000) and the
// last microsecond before another (1700000002999999).
const std::vector<Read> kRecords = {
    {1700000000123456, Direction::ToCoprocessor, 1, Outcome::Sent, {0x02, 0x01, 0x00, 0x01, 0xAB}},
    {1700000000123999, Direction::FromCoprocessor, 2, Outcome::Delivered, kLargest},
    {1700000001000000, Direction::FromCoprocessor, 0, Outcome::CutShort, {}},
    {1700000001000001, Direction::Note, 0, Outcome::LostRecords, {0x00, 0x01, 0x02, 0x03}},
    {1700000002999999, Direction::FromCoprocessor, 0, Outcome::HeaderRejected, {1, 2, 3, 4}},
};

// Feeds `stream` `chunk` bytes at a time and collects what comes.
struct Outcomes {
    std::vector<Read> records;
    Bytes header;
    bool malformed = false;
    bool midRecord = false;
};
// A chunk of zero would never advance; the last chunk may be shorter than the others.
Outcomes readInChunks(const Bytes& stream, size_t chunk,
                      CaptureReader::Start start = CaptureReader::Start::FileHeader) {
    CaptureReader reader(start);
    Outcomes out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const unsigned char* data = stream.data() + at;
        const size_t length = std::min(chunk, stream.size() - at);
        size_t taken = 0;
        // Each consume call answers with one event, so the chunk is offered again from where the
        // last call stopped until None comes. The five kRecords fed whole give six events before
        // that: the file header, then each record.
        for (;;) {
            size_t used = 0;
            const auto event = reader.consume(data + taken, length - taken, &used);
            taken += used;
            if (event == CaptureReader::Event::None) {
                break;
            }
            // Returns at the first fault with the rest of the stream unread, so midRecord keeps
            // its false and says nothing here.
            if (event == CaptureReader::Event::Malformed) {
                out.malformed = true;
                EXPECT_NE(nullptr, reader.fault());
                return out;
            }
            if (event == CaptureReader::Event::FileHeader) {
                out.header.assign(reader.fileHeader(),
                                  reader.fileHeader() + capture::kGlobalHeaderLength);
                continue;
            }
            const capture::Record& r = reader.record();
            EXPECT_EQ(capture::kRecordHeadLength + r.length, r.wholeLength);
            EXPECT_EQ(0, std::memcmp(r.whole + capture::kRecordHeadLength, r.bytes, r.length));
            // Copies the data before the next consume, so the result does not depend on how long
            // the reader's pointers stay good.
            out.records.push_back({r.wallMicros, r.direction, r.client, r.outcome,
                                   Bytes(r.bytes, r.bytes + r.length)});
        }
        // None must mean the chunk is used up: its bytes are not offered again, so the reader has
        // to keep a partial record itself.
        EXPECT_EQ(length, taken);
    }
    out.midRecord = reader.midRecord();
    return out;
}

TEST(CaptureReader, ReadsBackWhatWasWrittenHoweverTheBytesAreSplit) {
    Bytes stream = fileHeader();
    for (const Read& r : kRecords) {
        append(stream, r);
    }
    // Chunks of one byte put a split at every offset. Even 1000 is less than the largest record,
    // which therefore always spans several calls, except when the stream goes in whole.
    for (size_t chunk :
         {size_t{1}, size_t{3}, size_t{16}, size_t{21}, size_t{1000}, stream.size()}) {
        const Outcomes out = readInChunks(stream, chunk);
        EXPECT_FALSE(out.malformed) << chunk;
        EXPECT_FALSE(out.midRecord) << chunk;
        EXPECT_EQ(fileHeader(), out.header) << chunk;
        EXPECT_EQ(kRecords, out.records) << "in chunks of " << chunk;
    }
}

TEST(CaptureReader, RecordsAloneAndTheLostCountOfANote) {
    Bytes stream;
    unsigned char bytes[capture::kLostNoteLength];
    capture::writeLostNote(bytes, 42, 0x01020304);
    stream.assign(bytes, bytes + sizeof bytes);
    append(stream, kRecords[0]);
    CaptureReader reader(CaptureReader::Start::Record);
    std::vector<uint32_t> lost;
    // lost is asked only of a lost note; the ordinary record after it adds 0, which also shows
    // that both records arrived in order.
    ASSERT_TRUE(reader.read(stream.data(), stream.size(), [&](const capture::Record& r) {
        lost.push_back(r.isLostNote() ? r.lost() : 0);
    }));
    EXPECT_EQ((std::vector<uint32_t>{0x01020304, 0}), lost);
}

TEST(CaptureReader, AStreamThatEndsInsideARecordIsToldSo) {
    Bytes stream = fileHeader();
    append(stream, kRecords[1]);
    // One missing byte must hold back the whole record, and running out of input is no fault.
    stream.resize(stream.size() - 1);
    const Outcomes out = readInChunks(stream, 100);
    EXPECT_FALSE(out.malformed);
    EXPECT_TRUE(out.records.empty());
    EXPECT_TRUE(out.midRecord);
}

// A record no writer of the format writes: the stream cannot be read on.
TEST(CaptureReader, AMalformedRecordEndsTheStream) {
    const auto withCaptured = [](uint32_t captured) {
        // The captured length sits at byte 8 of a record and is overwritten in the machine's own
        // byte order.
        return [captured](Bytes& record) { std::memcpy(record.data() + 8, &captured, 4); };
    };
    // The huge length, 0xFFFFFFF0, becomes 0 in 32 bits once 16 is added, so it catches a limit
    // checked after such a sum.
    const struct {
        const char* what;
        std::function<void(Bytes&)> spoil;
    } cases[] = {
        {"shorter than its pseudo-header", withCaptured(3)},
        {"one byte longer than the largest",
         withCaptured(capture::kMaxRecordLength - capture::kRecordHeaderLength + 1)},
        {"a huge length", withCaptured(0xFFFFFFF0)},
        {"another pseudo-header version", [](Bytes& record) { record[16] = 2; }},
        {"a note without its count",
         [](Bytes& record) {
             // Relabels a record that keeps its five data bytes, where the valid lost note in
             // kRecords has four.
             record[17] = static_cast<uint8_t>(Direction::Note);
             record[19] = static_cast<uint8_t>(Outcome::LostRecords);
         }},
    };
    for (const auto& c : cases) {
        Bytes bad;
        append(bad, kRecords[0]);
        c.spoil(bad);
        Bytes stream = fileHeader();
        // This record must still come out, while the good one appended after the bad must not.
        append(stream, kRecords[4]);
        stream.insert(stream.end(), bad.begin(), bad.end());
        append(stream, kRecords[0]);
        for (size_t chunk : {size_t{1}, stream.size()}) {
            const Outcomes out = readInChunks(stream, chunk);
            EXPECT_TRUE(out.malformed) << c.what << ", in chunks of " << chunk;
            EXPECT_EQ(std::vector<Read>{kRecords[4]}, out.records) << c.what;
        }
    }
    // The largest record is no fault.
    Bytes stream = fileHeader();
    append(stream, kRecords[1]);
    EXPECT_EQ(capture::kGlobalHeaderLength + capture::kMaxRecordLength, stream.size());
    EXPECT_FALSE(readInChunks(stream, 7).malformed);
}

TEST(CaptureReader, AFileHeaderOfAnotherLinkOrByteOrderIsMalformed) {
    for (size_t at : {size_t{0}, size_t{20}}) {
        Bytes stream = fileHeader();
        // Reverses one four-byte field in place, at 0 or at 20, and leaves the rest of the header
        // valid.
        std::reverse(stream.begin() + at, stream.begin() + at + 4);
        append(stream, kRecords[0]);
        EXPECT_TRUE(readInChunks(stream, 5).malformed) << at;
    }
}

}  // namespace
