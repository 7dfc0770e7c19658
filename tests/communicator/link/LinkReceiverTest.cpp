#include "link/LinkReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/CaptureCodec.h"
#include "protocol/FrameCodec.h"
#include "tests/communicator/support/ScriptedPort.h"
#include "tests/support/Frames.h"
#include "tests/support/StdoutCapture.h"

namespace {

using Event = FrameReader::Event;
using tembro::test::counting;
using tembro::test::frame;
using tembro::test::ScriptedPort;
using Arrival = ScriptedPort::Arrival;
using What = ScriptedPort::What;

constexpr LinkPort::Micros kMs = 1000;
// Where the silence settles a partial frame: more than the link's read
// timeout in whole milliseconds after its last byte.
constexpr LinkPort::Micros kSettles = (tembro::limits::kLinkReadTimeout.count() + 1) * kMs;

std::vector<uint8_t> bytes(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Returned {
    Event event;
    LinkPort::Micros at;
    uint16_t length;  // of a frame; of the bytes cut short
    bool operator==(const Returned& o) const {
        return event == o.event && at == o.at && length == o.length;
    }
};

std::ostream& operator<<(std::ostream& out, const Returned& r) {
    return out << "{event " << static_cast<int>(r.event) << " at " << r.at << " us, length "
               << r.length << "}";
}

struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Returned> returns;
    // The deadline of every wait, in order (0: none).
    std::vector<LinkPort::Micros> waits;
};

// Everything the receiver returns until the table is played out.
std::vector<Returned> playOut(LinkReceiver& receiver, ScriptedPort& port) {
    std::atomic<bool> stop{false};
    std::vector<Returned> returned;
    while (!port.playedOut()) {
        const Event event = receiver.receive(port, stop);
        if (event == Event::None) {
            continue;
        }
        const FrameReader& reader = receiver.reader();
        uint16_t length = 0;
        if (event == Event::Frame) {
            length = reader.frameLength();
        } else if (event == Event::HeaderCutShort || event == Event::PayloadCutShort) {
            length = reader.bytesCutShort();
        }
        returned.push_back({event, port.now(), length});
    }
    return returned;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The next event but None, or None once the table is played out.
Event nextEvent(LinkReceiver& receiver, ScriptedPort& port) {
    std::atomic<bool> stop{false};
    Event event = Event::None;
    while (event == Event::None && !port.playedOut()) {
        event = receiver.receive(port, stop);
    }
    return event;
}

class ReceiverTiming : public testing::TestWithParam<Case> {};

TEST_P(ReceiverTiming, ReturnsWhatTheLineBringsWhenItCanBeKnown) {
    const Case& c = GetParam();
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr);
    ScriptedPort port(c.arrivals);
    EXPECT_EQ(playOut(receiver, port), c.returns);
    EXPECT_EQ(port.waits(), c.waits);
}

const std::vector<uint8_t> kHeader = {0x12, 0x34, 0x00, 0x03};
const std::vector<uint8_t> kFrame = frame(0x1234, {1, 2, 3});

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverTiming,
    testing::Values(
        // A quiet line: one wait, with no deadline at all.
        Case{"QuietLineWaitsWithoutADeadline", {}, {}, {0}},
        Case{"WholeFrameInOneRead", {{0, kFrame}}, {{Event::Frame, 0, 7}}, {0, 0}},
        // The payload 60 ms after the header: in time, and the wait between
        // has the header's deadline.
        Case{"FrameSplitWithinTheTimeout",
             {{0, kHeader}, {60 * kMs, {1, 2, 3}}},
             {{Event::Frame, 60 * kMs, 7}},
             {0, kSettles, 0}},
        // The payload never comes: dropped at the deadline, not before.
        Case{"PayloadCutShortAtTheDeadline",
             {{0, bytes(kHeader, {1})}},
             {{Event::PayloadCutShort, kSettles, 5}},
             {0, kSettles, 0}},
        Case{"PartialHeaderCutShortAtTheDeadline",
             {{10 * kMs, {0x12, 0x34}}},
             {{Event::HeaderCutShort, 10 * kMs + kSettles, 2}},
             {0, 10 * kMs + kSettles, 0}},
        // Every byte restarts the time.
        Case{"EachByteRestartsTheTime",
             {{0, {0x12}}, {90 * kMs, {0x34}}, {180 * kMs, {0x00}}, {270 * kMs, {0x03, 1}}},
             {{Event::PayloadCutShort, 270 * kMs + kSettles, 5}},
             {0, kSettles, 90 * kMs + kSettles, 180 * kMs + kSettles, 270 * kMs + kSettles, 0}},
        // Where the line goes on after a rejected header shows only once
        // more bytes or the silence come: the wait keeps the deadline.
        Case{"RejectedHeaderToldAtTheSilence",
             {{0, {0x12, 0x34, 0x05, 0x01}}},
             {{Event::HeaderRejected, kSettles, 0}},
             {0, kSettles, 0}},
        // The reading thread ran 150 ms after the payload came, past the
        // header's deadline: the bytes came in time and make the frame.
        Case{"ALateReaderDropsNothingThatCameInTime",
             {{0, kHeader}, {50 * kMs, {1, 2, 3}, 150 * kMs}},
             {{Event::Frame, 150 * kMs, 7}},
             {0, kSettles, 0}},
        // 6,420 bytes at once: a full chunk is read on without a wait.
        Case{"AFullChunkIsReadOnWithoutAWait",
             {{0, bytes(bytes(bytes(bytes(frame(1, counting(1280)), frame(2, counting(1280))),
                                    frame(3, counting(1280))),
                              frame(4, counting(1280))),
                        frame(5, counting(1280)))}},
             {{Event::Frame, 0, 1284},
              {Event::Frame, 0, 1284},
              {Event::Frame, 0, 1284},
              {Event::Frame, 0, 1284},
              {Event::Frame, 0, 1284}},
             {0, 0}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The line's going and coming: what is returned, when the line is tried
// again, and that it is there in the end.
struct LineCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Returned> returns;
    std::vector<LinkPort::Micros> opensTried;
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

class ReceiverLine : public testing::TestWithParam<LineCase> {};

TEST_P(ReceiverLine, AGoneLineIsLookedForWithItsBackOffUntilItIsBack) {
    const LineCase& c = GetParam();
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr);
    ScriptedPort port(c.arrivals);
    EXPECT_EQ(playOut(receiver, port), c.returns);
    EXPECT_EQ(port.opensTried(), c.opensTried);
    EXPECT_TRUE(receiver.lineThere());
}

// After a line went at G, the tries come at G + 50, + 100, + 150, and then
// every 150 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverLine,
    testing::Values(
        LineCase{"HungUpLineIsFoundAgainAndReadAsBefore",
                 {{0, kFrame},
                  {1000 * kMs, {}, 0, What::HangUp},
                  {2000 * kMs, {}, 0, What::Back},
                  {2100 * kMs, kFrame}},
                 {{Event::Frame, 0, 7}, {Event::Frame, 2100 * kMs, 7}},
                 {1050 * kMs, 1150 * kMs, 1300 * kMs, 1450 * kMs, 1600 * kMs, 1750 * kMs,
                  1900 * kMs, 2050 * kMs}},
        // What was half-read is settled as a frame cut short, at once.
        LineCase{"HalfAFrameIsDroppedWhenTheLineGoes",
                 {{0, bytes(kHeader, {1})},
                  {10 * kMs, {}, 0, What::HangUp},
                  {20 * kMs, {}, 0, What::Back}},
                 {{Event::PayloadCutShort, 10 * kMs, 5}},
                 {60 * kMs}},
        // A device without poll shows its going only by failing reads: the
        // third in a row (looked at 20 ms apart) makes it gone.
        LineCase{"ThreeFailedReadsInARowMakeItGone",
                 {{0, kFrame}, {100 * kMs, {}, 0, What::Fail}, {300 * kMs, {}, 0, What::Back}},
                 {{Event::Frame, 0, 7}},
                 {190 * kMs, 290 * kMs, 440 * kMs}},
        // A driver in reset opens but fails its reads: not back until one
        // works.
        LineCase{"ALineThatOpensButFailsIsNotBack",
                 {{0, kFrame},
                  {100 * kMs, {}, 0, What::HangUp},
                  {200 * kMs, {}, 0, What::OpensFailing},
                  {500 * kMs, {}, 0, What::Back}},
                 {{Event::Frame, 0, 7}},
                 {150 * kMs, 250 * kMs, 400 * kMs, 550 * kMs}},
        // Ten minutes without a byte: quiet, never gone.
        LineCase{"ALongQuietLineIsNeverGone",
                 {{0, kFrame}, {600000 * kMs, kFrame}},
                 {{Event::Frame, 0, 7}, {Event::Frame, 600000 * kMs, 7}},
                 {}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// A stop ends the search; the search goes on from where a resume starts it.
TEST(Receiver, AStopEndsTheSearchAndAResumeLooksAgainAtOnce) {
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr);
    ScriptedPort port({{0, kFrame},
                       {100 * kMs, {}, 0, What::HangUp},
                       {300 * kMs, {}, 0, What::Interrupt},
                       {350 * kMs, {}, 0, What::Back},
                       {500 * kMs, kFrame}});
    std::atomic<bool> stop{false};
    ASSERT_EQ(receiver.receive(port, stop), Event::Frame);
    EXPECT_EQ(receiver.receive(port, stop), Event::None);
    EXPECT_FALSE(receiver.lineThere());
    EXPECT_EQ(port.opensTried(), (std::vector<LinkPort::Micros>{150 * kMs, 250 * kMs}));
    EXPECT_EQ(port.now(), 300 * kMs);

    // Resumed at 400 ms, with the line still gone as far as the receiver
    // knows: the first try comes at once.
    receiver.reset();
    port.waitForInput(400 * kMs, 0);
    receiver.lineCouldNotBeOpened(port.now(), "");
    EXPECT_EQ(nextEvent(receiver, port), Event::Frame);
    EXPECT_EQ(port.opensTried(), (std::vector<LinkPort::Micros>{150 * kMs, 250 * kMs, 400 * kMs}));
    EXPECT_TRUE(receiver.lineThere());
}

// A port that looks on a timer needs not look for a frame's rest before the
// line can have brought it: the receiver says how much of it is due.
TEST(Receiver, EachWaitSaysWhatTheFrameInHandStillNeeds) {
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr);
    ScriptedPort port({{0, {0x12, 0x34}},
                       {1 * kMs, {0x05, 0x00}},
                       {2 * kMs, counting(1000)},
                       {3 * kMs, counting(280)}});
    EXPECT_EQ(playOut(receiver, port), (std::vector<Returned>{{Event::Frame, 3 * kMs, 1284}}));
    // Nothing in hand, the header's rest, the payload, its rest, nothing.
    EXPECT_EQ(port.bytesDue(), (std::vector<size_t>{0, 2, 1280, 280, 0}));
}

TEST(Receiver, AStopIsSeenBeforeAnyWait) {
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr);
    ScriptedPort port({{0, kFrame}});
    std::atomic<bool> stop{true};
    EXPECT_EQ(receiver.receive(port, stop), Event::None);
    EXPECT_TRUE(port.waits().empty());
}

// The line a half-read frame came from is closed: after a reset the next
// frame is read from its first byte, and nothing of the half is reported.
TEST(Receiver, ResetDropsWhatWasHalfRead) {
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr);
    ScriptedPort port({{0, kHeader}, {5 * kMs, {}, 0, What::Interrupt}, {10 * kMs, kFrame}});
    std::atomic<bool> stop{false};
    ASSERT_EQ(receiver.receive(port, stop), Event::None);  // stopped with the header held
    receiver.reset();
    ASSERT_EQ(receiver.receive(port, stop), Event::Frame);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + receiver.reader().frameLength()), kFrame);
}

// The daemon's receiver counts what came, reports a fault in one line and is
// idle only while it waits.
TEST(Receiver, TheDaemonsReceiverKeepsItsAccounts) {
    LinkCounters counters;
    CaptureQueue capture;
    ThreadProgress progress;
    LinkReceiver::Accounts accounts{counters, capture, progress};
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr, &accounts);
    ScriptedPort port({{0, bytes(kFrame, {0x12, 0x34, 0x05, 0x01})}});
    std::vector<bool> idleInWaits;
    port.onWait([&] { idleInWaits.push_back(ThreadProgress::idle(progress.mark())); });
    progress.idleEnds();  // the thread runs

    std::atomic<bool> stop{false};
    std::vector<Event> events;
    std::optional<size_t> reported;
    {
        // gtest's own output goes to standard output too: nothing is
        // asserted while it is captured.
        tembro::test::StdoutCapture out;
        events.push_back(receiver.receive(port, stop));
        events.push_back(receiver.receive(port, stop));
        reported = out.lines().waitFor("TC-HEADER: 12 34 05 01 - dataLen: 1281 - type 4660",
                                       std::chrono::seconds(5));
    }
    EXPECT_EQ(events, (std::vector<Event>{Event::Frame, Event::HeaderRejected}));
    EXPECT_TRUE(reported.has_value());
    EXPECT_FALSE(ThreadProgress::idle(progress.mark()));
    EXPECT_EQ(counters.framesReceived.read(), 1u);
    EXPECT_EQ(counters.bytesReceived.read(), kFrame.size() + 4);
    EXPECT_EQ(counters.headersRejected.read(), 1u);
    EXPECT_EQ(idleInWaits, (std::vector<bool>{true, true}));
}

// The daemon's receiver says when the line goes and when it is back, in one
// line each, counts both and how long it was away, and records both in the
// capture.
TEST(Receiver, TheLinesGoingAndComingIsReportedCountedAndCaptured) {
    LinkCounters counters;
    CaptureQueue capture;
    capture.subscribe(true);
    ThreadProgress progress;
    LinkReceiver::Accounts accounts{counters, capture, progress};
    unsigned char buffer[tembro::frame::kMaxLength];
    LinkReceiver receiver(buffer, nullptr, &accounts);
    ScriptedPort port({{0, kFrame},
                       {100 * kMs, {}, 0, What::HangUp},
                       {200 * kMs, {}, 0, What::OpensFailing},
                       {320 * kMs, {}, 0, What::Back},
                       {450 * kMs, kFrame}});
    std::atomic<bool> stop{false};
    std::vector<std::string> lines;
    bool goneMeanwhile = false;
    {
        tembro::test::StdoutCapture out;
        EXPECT_EQ(receiver.receive(port, stop), Event::Frame);
        port.onWait([&] { goneMeanwhile = goneMeanwhile || counters.lineGone.load(); });
        EXPECT_EQ(nextEvent(receiver, port), Event::Frame);
        out.lines().waitFor("TC-LINE: the line is back", std::chrono::seconds(5));
        lines = out.lines().lines();
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"TC-LINE: the line is gone (hung up); looking for it again",
                                        "TC-LINE: the line is back after 300 ms"}));
    EXPECT_TRUE(goneMeanwhile);
    EXPECT_FALSE(counters.lineGone.load());
    EXPECT_EQ(counters.lineLost.read(), 1u);
    EXPECT_EQ(counters.lineBack.read(), 1u);
    EXPECT_EQ(counters.lineAwayMs.read(), 300u);
    EXPECT_EQ(counters.lineGoneAt_ms.load(), 100u);

    std::vector<unsigned char> records;
    capture.take(records);
    std::vector<std::pair<tembro::capture::Outcome, std::string>> notes;
    tembro::capture::Record record;
    const char* fault = nullptr;
    for (size_t at = 0, used = 0; at < records.size(); at += used) {
        ASSERT_EQ(tembro::capture::parseRecord(records.data() + at, records.size() - at, &record,
                                               &used, &fault),
                  tembro::capture::Parse::Whole);
        if (record.direction == tembro::capture::Direction::Note) {
            notes.emplace_back(record.outcome,
                               std::string(record.bytes, record.bytes + record.length));
        }
    }
    using tembro::capture::Outcome;
    EXPECT_EQ(notes, (std::vector<std::pair<Outcome, std::string>>{
                         {Outcome::LineGone, "hung up"},
                         {Outcome::LineBack, std::string("\0\0\x01\x2c", 4)}}));
}

}  // namespace
