#include "link/LinkReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
    ScriptedPort port({{0, kHeader}, {5 * kMs, {}, 0, true}, {10 * kMs, kFrame}});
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

}  // namespace
