/*
 * Checks that SessionFile::read turns a pcap capture into records and refuses malformed ones with
 * a one-line reason. Captures are built in memory: fileHeader starts one, append adds records in
 * order, and the fixture's write puts the bytes in a temporary file whose path goes to read.
 * kDaemonSession is shared: it is the good capture, read back in both byte orders, and also the
 * base that several refusal cases alter.
 */
#include "tools/tembroreplay/SessionFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/CaptureCodec.h"
#include "tests/support/Frames.h"
#include "tests/support/TempDir.h"

namespace {

namespace capture = tembro::capture;
using capture::Direction;
using capture::Outcome;
using tembro::test::frame;
using Bytes = std::vector<uint8_t>;

// One record as a test wants it in the file. The same values serve as the expectation when the
// record is read back, so nothing here is derived, not even the length.
struct Written {
    uint64_t wallMicros;
    Direction direction;
    uint8_t client;
    Outcome outcome;
    Bytes bytes;
};

// The link type is copied over offset 20 in host byte order, so fileHeader(1) differs from a good
// header in that field alone.
Bytes fileHeader(uint32_t linkType = capture::kLinkType) {
    Bytes bytes(capture::kGlobalHeaderLength);
    capture::writeGlobalHeader(bytes.data());
    std::memcpy(bytes.data() + 20, &linkType, 4);
    return bytes;
}

// kRecordHeadLength covers the pcap record header and the pseudo-header behind it, while
// kRecordHeaderLength, used further down, is the pcap part alone. Mixing them up shifts every
// later offset.
void append(Bytes& file, const Written& w) {
    unsigned char head[capture::kRecordHeadLength];
    capture::writeRecordHead(head, w.wallMicros, w.direction, w.client, w.outcome,
                             static_cast<uint32_t>(w.bytes.size()));
    file.insert(file.end(), head, head + sizeof head);
    file.insert(file.end(), w.bytes.begin(), w.bytes.end());
}

// Each 32-bit and 16-bit field of a pcap file in the other byte order.
Bytes swapped(const Bytes& file) {
    Bytes out = file;
    auto swap = [&](size_t at, size_t width) {
        std::reverse(out.begin() + static_cast<ptrdiff_t>(at),
                     out.begin() + static_cast<ptrdiff_t>(at + width));
    };
    for (size_t at : {0, 8, 12, 16, 20}) {
        swap(at, 4);
    }
    // The two version numbers are 16 bits each. Reversing all four bytes at once would also
    // exchange major and minor.
    swap(4, 2);
    swap(6, 2);
    for (size_t at = capture::kGlobalHeaderLength; at < out.size();) {
        // The length is taken from the untouched input, as the copy's own field is about to be
        // reversed and could no longer be used to find the next record.
        uint32_t captured = 0;
        std::memcpy(&captured, file.data() + at + 8, 4);
        for (size_t field = 0; field < 16; field += 4) {
            swap(at + field, 4);
        }
        // The captured length counts the pseudo-header and the bytes after it. Both stay as they
        // are, since only pcap's own header fields depend on the byte order.
        at += capture::kRecordHeaderLength + captured;
    }
    return out;
}

class SessionFileTest : public ::testing::Test {
  protected:
    std::string write(const Bytes& bytes) {
        // The counter gives each call its own name, so a later capture never overwrites an earlier
        // one in the same test. The stream is a temporary, closed at the end of its statement, so
        // the file is complete before its path is returned.
        const std::string path = dir.file("session" + std::to_string(++files) + ".pcap");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    tembro::test::TempDir dir{"tembro-sf"};
    int files = 0;
};

// A session as seen from the daemon's end: Sent towards the coprocessor, Delivered from it. The
// line goes at .5 s and is back at .9 s, and the return note carries that gap in milliseconds,
// high byte first: 0x0190 is 400.
const std::vector<Written> kDaemonSession = {
    {1700000000123456, Direction::ToCoprocessor, 1, Outcome::Sent, frame(0x0201, {0xCA})},
    {1700000000124000, Direction::FromCoprocessor, 1, Outcome::Delivered, frame(0x8201, {0xCA})},
    {1700000000500000, Direction::Note, 0, Outcome::LineGone, {'h', 'u', 'n', 'g', ' ', 'u', 'p'}},
    {1700000000600000, Direction::ToCoprocessor, 1, Outcome::LinkDown, frame(0x0201, {0xCB})},
    {1700000000900000, Direction::Note, 0, Outcome::LineBack, {0, 0, 0x01, 0x90}},
    {1700000001000000, Direction::FromCoprocessor, 0, Outcome::CutShort, {0x94, 0x01}},
};

TEST_F(SessionFileTest, ReadsEveryRecordOfTheLineInEitherByteOrder) {
    Bytes file = fileHeader();
    for (const Written& w : kDaemonSession) {
        append(file, w);
    }
    // The note of lost records must show up in lostRecords only. The size check below would fail
    // if it were also counted as a record.
    unsigned char note[capture::kLostNoteLength];
    capture::writeLostNote(note, 1700000002000000, 7);
    file.insert(file.end(), note, note + sizeof note);
    for (const Bytes& bytes : {file, swapped(file)}) {
        const SessionFile::Contents read = SessionFile::read(write(bytes));
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.recordedAt, RecordedAt::Daemon);
        EXPECT_EQ(read.lostRecords, 7u);
        ASSERT_EQ(read.records.size(), kDaemonSession.size());
        for (size_t i = 0; i < kDaemonSession.size(); ++i) {
            EXPECT_EQ(read.records[i].wallMicros, kDaemonSession[i].wallMicros);
            EXPECT_EQ(read.records[i].direction, kDaemonSession[i].direction);
            EXPECT_EQ(read.records[i].client, kDaemonSession[i].client);
            EXPECT_EQ(read.records[i].outcome, kDaemonSession[i].outcome);
            EXPECT_EQ(read.records[i].bytes, kDaemonSession[i].bytes);
        }
    }
}

// Here the outcomes are the other way round from kDaemonSession: what goes to the coprocessor is
// Delivered and what comes from it is Sent. Nothing else in the file says which end recorded it.
TEST_F(SessionFileTest, TellsTheCoprocessorsEndByItsOutcomes) {
    Bytes file = fileHeader();
    append(file, {1, Direction::ToCoprocessor, 0, Outcome::Delivered, frame(0x0201)});
    append(file, {2, Direction::FromCoprocessor, 0, Outcome::Sent, frame(0x8201)});
    const SessionFile::Contents read = SessionFile::read(write(file));
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.recordedAt, RecordedAt::Coprocessor);
}

TEST_F(SessionFileTest, RefusesWhatNoWriterOfTheCaptureWrites) {
    Bytes good = fileHeader();
    for (const Written& w : kDaemonSession) {
        append(good, w);
    }
    // With a single record after a good header, the refusal can only come from that record, and
    // its message must name record 1.
    auto withRecord = [](const Written& w) {
        Bytes file = fileHeader();
        append(file, w);
        return file;
    };
    struct Case {
        const char* what;
        Bytes file;
        const char* says;
    };
    Bytes versioned = withRecord(kDaemonSession[0]);
    // The pseudo-header starts right after the pcap record header, and its first byte is the
    // version.
    versioned[capture::kGlobalHeaderLength + capture::kRecordHeaderLength] = 2;
    Bytes snapped = good;
    const uint32_t longer = 99;
    // Offset 12 of a record header is the original length. Making it larger than the captured
    // length at offset 8 marks the record as cut when it was taken.
    std::memcpy(snapped.data() + capture::kGlobalHeaderLength + 12, &longer, 4);
    Bytes bothEnds = good;
    append(bothEnds, {9, Direction::FromCoprocessor, 0, Outcome::Sent, frame(0x9401)});
    // Two bytes after the record's header: no room for a pseudo-header.
    Bytes shortRecord = fileHeader();
    // Seconds, microseconds, captured length and original length. The two lengths agree, so the
    // record is not refused as cut.
    const uint32_t head[4] = {1, 0, 2, 2};
    const auto* headBytes = reinterpret_cast<const uint8_t*>(head);
    shortRecord.insert(shortRecord.end(), headBytes, headBytes + sizeof head);
    shortRecord.insert(shortRecord.end(), {1, 0});
    const std::string text = "not a capture at all\n";
    // Taking 3 bytes off the good capture removes the last record's 2 bytes and one byte of its
    // head, so five records are whole and the sixth is named.
    const std::vector<Case> cases = {
        {"a text file", Bytes(text.begin(), text.end()), "not a capture that can be read"},
        {"an empty file", {}, "not a capture that can be read"},
        {"another link type", fileHeader(1), "not a capture of the link (link type 1, not 147)"},
        {"a file cut in the middle of a record", Bytes(good.begin(), good.end() - 3),
         "cut short in the middle of record 6"},
        {"a record cut to the snapshot length", snapped, "record 1: cut to the capture's snapshot"},
        {"a pseudo-header of another version", versioned, "another version"},
        {"a record shorter than its pseudo-header", shortRecord, "shorter than its pseudo-header"},
        {"an outcome its direction never has",
         withRecord({1, Direction::FromCoprocessor, 0, Outcome::LinkDown, frame(0x9401)}),
         "record 1: outcome 9 is none that a capture of the link gives for direction 0"},
        {"a client the daemon does not have",
         withRecord({1, Direction::FromCoprocessor, 9, Outcome::Delivered, frame(0x9401)}),
         "record 1: client 9 is none of the daemon's"},
        {"records of both ends", bothEnds, "records of both ends of the line"},
        {"a note of the line that names a client",
         withRecord({1, Direction::Note, 1, Outcome::LineGone, {'x'}}),
         "record 1: a note of the line's going or return that names a client"},
        {"a return without its time away",
         withRecord({1, Direction::Note, 0, Outcome::LineBack, {0, 1, 2}}),
         "record 1: a note of the line's return without its time away"},
        {"the line's going as bytes of the line",
         withRecord({1, Direction::FromCoprocessor, 0, Outcome::LineGone, {'x'}}),
         "record 1: outcome 12 is none that a capture of the link gives for direction 0"},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.file);
        const SessionFile::Contents read = SessionFile::read(path);
        EXPECT_EQ(read.error.find(path + ": "), 0u) << c.what << ": " << read.error;
        EXPECT_NE(read.error.find(c.says), std::string::npos) << c.what << ": " << read.error;
        EXPECT_EQ(read.error.find('\n'), std::string::npos) << c.what;
        // A refusal leaves no partial result, even when the fault is in the last record and the
        // ones before it were good.
        EXPECT_TRUE(read.records.empty()) << c.what;
    }
}

}  // namespace
