/*
 * Checks how a recorded session becomes a plan: which frames are written to the line and when,
 * which requests the clients send, when clients stop reading and when the line goes away. Each
 * test builds a few records with times in milliseconds from a common start, makes a plan from them
 * and compares its due times, indexes and gaps with values worked out by hand. The order of the
 * records matters as much as their times, since replies are tied to earlier requests and requests
 * to the writes and line events before them. Frames come first, then speeds and windows, slow
 * readers, and absences of the line.
 */
#include "tools/tembroreplay/ReplayPlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "protocol/LinkCapture.h"
#include "tests/support/Frames.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using tembro::capture::Direction;
using tembro::capture::Outcome;
using tembro::test::frame;

constexpr uint8_t kC1 = 1;
constexpr uint8_t kKvp = 2;
constexpr uint8_t kArq = 3;
constexpr uint8_t kOtbr = 4;
// The plan counts its times from the first record it plays, so this base cancels out of the values
// checked below.
constexpr uint64_t kWallStart = 1700000000000000;

// Milliseconds may have fractions, as 13.5 for 13500 us; what is smaller than a microsecond is cut
// off.
SessionRecord at(double ms, Direction direction, uint8_t client, Outcome outcome,
                 std::vector<uint8_t> bytes) {
    SessionRecord record;
    record.wallMicros = kWallStart + static_cast<uint64_t>(ms * 1000);
    record.direction = direction;
    record.client = client;
    record.outcome = outcome;
    record.bytes = std::move(bytes);
    return record;
}

SessionRecord request(double ms, uint8_t client, uint16_t type) {
    return at(ms, Direction::ToCoprocessor, client, Outcome::Sent, frame(type, {0xCA, 0xFE}));
}

// Client 0 stands for a frame that no client took. The payload is the same as a request's, so
// frames of one type are equal in bytes.
SessionRecord came(double ms, uint8_t client, Outcome outcome, uint16_t type) {
    return at(ms, Direction::FromCoprocessor, client, outcome, frame(type, {0xCA, 0xFE}));
}

SessionRecord lineGone(double ms) {
    const std::string why = "hung up";
    return at(ms, Direction::Note, 0, Outcome::LineGone, {why.begin(), why.end()});
}

// Only the low 16 bits are stored and the upper two bytes are zero, so `awayMs` must stay below
// 65536. 1000 becomes 00 00 03 E8.
SessionRecord lineBack(double ms, uint32_t awayMs) {
    return at(ms, Direction::Note, 0, Outcome::LineBack,
              {0, 0, static_cast<uint8_t>(awayMs >> 8), static_cast<uint8_t>(awayMs)});
}

// A request c1 made while the line was away, recorded with the outcome LinkDown instead of Sent.
SessionRecord notSent(double ms) {
    return at(ms, Direction::ToCoprocessor, kC1, Outcome::LinkDown, frame(0x0201, {0xCA, 0xFE}));
}

// Plans a capture taken at the daemon, where records name their clients. Without settings it
// covers the whole capture.
ReplayPlan daemonPlan(const std::vector<SessionRecord>& records,
                      ReplayPlan::Settings settings = {}) {
    return ReplayPlan::make(records, RecordedAt::Daemon, settings);
}

// A reply is found by its type, that of the request with the top bit set: 0x0201 is answered by
// 0x8201. Its time then counts from the request and not from the start of the session.
TEST(ReplayPlanTest, AReplyWaitsForItsRequestAndKeepsItsDelay) {
    const std::vector<SessionRecord> records = {
        came(0, kKvp, Outcome::Delivered, 0x9401),
        request(10, kC1, 0x0201),
        came(13.5, kC1, Outcome::Delivered, 0x8201),
    };
    const ReplayPlan plan = daemonPlan(records);
    ASSERT_EQ(plan.writes().size(), 2u);
    // -1 marks a frame that answers nothing and is written at its own time.
    EXPECT_EQ(plan.writes()[0].request, -1);
    // The number is an index into requests(), not into the records.
    EXPECT_EQ(plan.writes()[1].request, 0);
    // Recorded at 13.5 ms for a request at 10 ms, which leaves 3.5 ms.
    EXPECT_EQ(plan.writes()[1].delay, microseconds{3500});
    ASSERT_EQ(plan.requests().size(), 1u);
    EXPECT_EQ(plan.requests()[0].client, kC1);
    // c1 sends the recorded frame whole, header included.
    EXPECT_EQ(plan.requests()[0].datagram, records[1].bytes);
    EXPECT_EQ(plan.requests()[0].due, milliseconds{10});
    // Sent once the frame recorded before it is out.
    EXPECT_EQ(plan.requests()[0].afterWrites, 1u);
    // In order of client number, although the records name kvp first.
    EXPECT_EQ(plan.clients(), (std::vector<uint8_t>{kC1, kKvp}));
}

TEST(ReplayPlanTest, AReplyAnswersTheLatestRequestOfItsTypeStillUnanswered) {
    // The first request's reply never came; the daemon's entry is the
    // second's by then.
    const std::vector<SessionRecord> records = {
        request(0, kC1, 0x0201),
        request(400, kC1, 0x0201),
        came(401, kC1, Outcome::Delivered, 0x8201),
        came(500, kArq, Outcome::Delivered, 0x8201),
    };
    const ReplayPlan plan = daemonPlan(records);
    ASSERT_EQ(plan.writes().size(), 2u);
    // Request 1 was made at 400 ms and is the nearer one, so the reply at 401 ms belongs to it
    // with a delay of 1 ms. Tied to request 0 it would wait 401 ms.
    EXPECT_EQ(plan.writes()[0].request, 1);
    EXPECT_EQ(plan.writes()[0].delay, milliseconds{1});
    // Delivered to a client that asked for nothing of the type: no reply of
    // a request in the window, so written at its time.
    EXPECT_EQ(plan.writes()[1].request, -1);
    // Counted because its type is a reply's, though no request of that client fits it.
    EXPECT_EQ(plan.repliesWithoutRequest(), 1u);
}

// The daemon gives up on some bytes only after a silence of 100 ms, so their record is that much
// later than their arrival. The plan takes the wait off again; otherwise the replayed daemon would
// wait once more and settle them 100 ms late.
TEST(ReplayPlanTest, WhatTheSilenceSettledIsWrittenTheInterByteTimeBefore) {
    struct Case {
        const char* what;
        std::vector<SessionRecord> records;
        microseconds written;  // the second record's due time
    };
    // A record at 150 ms settled by silence was written at 50. If another frame follows 0.2 ms
    // later, there was no silence and 150 stands. A cut at 60 ms would give -40, so it is held at
    // the time of the frame before it, 0.
    const std::vector<Case> cases = {
        {"a frame cut short",
         {came(0, kKvp, Outcome::Delivered, 0x9401),
          at(150, Direction::FromCoprocessor, 0, Outcome::CutShort, {0x94, 0x01, 0x00, 0x08})},
         milliseconds{50}},
        {"a frame nobody takes, the line silent after it",
         {came(0, kKvp, Outcome::Delivered, 0x9401), came(150, 0, Outcome::NoCallback, 0x7401),
          came(400, kKvp, Outcome::Delivered, 0x9401)},
         milliseconds{50}},
        {"a frame nobody takes, settled by the header after it",
         {came(0, kKvp, Outcome::Delivered, 0x9401), came(150, 0, Outcome::NoCallback, 0x7401),
          came(150.2, kKvp, Outcome::Delivered, 0x9401)},
         milliseconds{150}},
        {"the mode selection, which the daemon takes at once",
         {came(0, kKvp, Outcome::Delivered, 0x9401), came(150, 0, Outcome::NoCallback, 0xFEED)},
         milliseconds{150}},
        {"never before the bytes ahead of it",
         {came(0, kKvp, Outcome::Delivered, 0x9401),
          at(60, Direction::FromCoprocessor, 0, Outcome::CutShort, {0x94})},
         milliseconds{0}},
    };
    for (const Case& c : cases) {
        const ReplayPlan plan = daemonPlan(c.records);
        ASSERT_GE(plan.writes().size(), 2u) << c.what;
        EXPECT_EQ(plan.writes()[1].due, c.written) << c.what;
        // `settled` is the time from writing to the record: 100 ms after a full silence, 0 if the
        // frame was settled at once, and 60 ms in the last case, where the due time was held at 0.
        EXPECT_EQ(
            plan.writes()[1].settled,
            microseconds{static_cast<int64_t>(c.records[1].wallMicros - kWallStart)} - c.written)
            << c.what;
    }
}

// The reader treats a gap over 100 ms as silence, so scaling must not move a gap across that
// limit. A margin of 10 ms is kept on either side: long gaps never shrink below 110 ms, and short
// ones never grow beyond 90.
TEST(ReplayPlanTest, GapsScaleWithTheSpeedButKeepTheirSideOfTheInterByteTime) {
    // Gaps of 40 ms, 60 ms and 300 ms.
    const std::vector<SessionRecord> records = {
        came(0, kKvp, Outcome::Delivered, 0x9401),
        came(40, kKvp, Outcome::Delivered, 0x9401),
        came(100, kKvp, Outcome::Delivered, 0x9401),
        came(400, kKvp, Outcome::Delivered, 0x9401),
    };
    struct Case {
        double speed;
        std::vector<int64_t> dueMs;
    };
    // At infinite speed each gap becomes zero, except where a silence has to be kept.
    const double max = std::numeric_limits<double>::infinity();
    // At speed 10 the gaps 40, 60 and 300 become 4, 6 and 30, and the last is raised to 110: 4,
    // 10, 120. At 0.5 they become 80, 120 and 600, and the middle one is lowered to 90: 80, 170,
    // 770.
    const std::vector<Case> cases = {
        {1, {0, 40, 100, 400}},
        {2, {0, 20, 50, 200}},
        // The silence stays longer than the reader waits.
        {10, {0, 4, 10, 120}},
        {max, {0, 0, 0, 110}},
        // A gap the reader saw as none stays shorter than its wait.
        {0.5, {0, 80, 170, 770}},
    };
    for (const Case& c : cases) {
        ReplayPlan::Settings settings;
        settings.speed = c.speed;
        const ReplayPlan plan = daemonPlan(records, settings);
        // The loop below indexes the writes by the expected times, so a differing size must end
        // the test here.
        ASSERT_EQ(plan.writes().size(), c.dueMs.size());
        for (size_t i = 0; i < c.dueMs.size(); ++i) {
            EXPECT_EQ(plan.writes()[i].due, milliseconds{c.dueMs[i]})
                << "speed " << c.speed << ", write " << i;
        }
    }
    const ReplayPlan plan = daemonPlan(records);
    // The gap before write 3 was 300 ms and has a lower limit; the one before write 2 was 60 ms
    // and has an upper limit.
    EXPECT_EQ(plan.writes()[3].minGap, ReplayPlan::kInterByteTime + ReplayPlan::kSilenceMargin);
    EXPECT_EQ(plan.writes()[2].maxGap, ReplayPlan::kInterByteTime - ReplayPlan::kSilenceMargin);
}

// The edges 900 and 1500 ms count from the capture's first record, but the plan's times count from
// the first record inside, which is at 1000 ms.
TEST(ReplayPlanTest, AWindowPlaysItsRecordsFromTheFirstOfThem) {
    const std::vector<SessionRecord> records = {
        came(0, kKvp, Outcome::Delivered, 0x9401),
        came(1000, kKvp, Outcome::Delivered, 0x9401),
        request(1010, kC1, 0x0201),
        came(1011, kC1, Outcome::Delivered, 0x8201),
        came(2000, kKvp, Outcome::Delivered, 0x9401),
    };
    ReplayPlan::Settings settings;
    settings.from = milliseconds{900};
    settings.to = milliseconds{1500};
    const ReplayPlan plan = daemonPlan(records, settings);
    // These are indexes into the whole capture, so the first is 1 and not 0.
    EXPECT_EQ(plan.window(), (std::vector<size_t>{1, 2, 3}));
    ASSERT_EQ(plan.writes().size(), 2u);
    EXPECT_EQ(plan.writes()[0].due, microseconds{0});
    ASSERT_EQ(plan.requests().size(), 1u);
    // Recorded at 1010 ms, 10 ms after the window's first record.
    EXPECT_EQ(plan.requests()[0].due, milliseconds{10});
}

// This client hands over bare payload, so the frame header must be taken off; with it the datagram
// would be longer than what the client really sent.
TEST(ReplayPlanTest, TheBorderRouterSendsItsPayload) {
    const std::vector<SessionRecord> records = {
        at(0, Direction::ToCoprocessor, kOtbr, Outcome::Sent, frame(0x0900, {0xBE, 0xEF})),
    };
    const ReplayPlan plan = daemonPlan(records);
    ASSERT_EQ(plan.requests().size(), 1u);
    EXPECT_EQ(plan.requests()[0].client, kOtbr);
    EXPECT_EQ(plan.requests()[0].datagram, (std::vector<uint8_t>{0xBE, 0xEF}));
}

TEST(ReplayPlanTest, ACaptureAtTheCoprocessorsEndPlaysEveryClient) {
    // It names no client: the border router's requests are its own, the
    // others go out from c1; what the co-processor could not read as a
    // frame nobody asks for.
    const std::vector<SessionRecord> records = {
        at(0, Direction::ToCoprocessor, 0, Outcome::Delivered, frame(0x0900, {0x01})),
        at(0.2, Direction::FromCoprocessor, 0, Outcome::Sent, frame(0x8900, {0x01})),
        at(10, Direction::ToCoprocessor, 0, Outcome::Delivered, frame(0x0301, {0x02})),
        at(20, Direction::ToCoprocessor, 0, Outcome::HeaderRejected, {0x03, 0x01, 0x05, 0x01}),
    };
    // Seen from this end, a request that arrived is recorded as Delivered and a reply as Sent, the
    // reverse of the daemon's view. The plan must be told which end it has.
    const ReplayPlan plan = ReplayPlan::make(records, RecordedAt::Coprocessor, {});
    ASSERT_EQ(plan.requests().size(), 2u);
    // The client follows from the message type: 0x0900 gives the border router, 0x0301 gives c1.
    EXPECT_EQ(plan.requests()[0].client, kOtbr);
    EXPECT_EQ(plan.requests()[1].client, kC1);
    ASSERT_EQ(plan.writes().size(), 1u);
    EXPECT_EQ(plan.writes()[0].request, 0);
    // The record with the rejected header is not turned into a request, but it is counted.
    EXPECT_EQ(plan.writesNotAsked(), 1u);
    // Since the capture cannot say who was connected, all five clients are played, though only two
    // of them have requests here.
    EXPECT_EQ(plan.clients().size(), 5u);
}

TEST(ReplayPlanTest, AClientRecordedBehindStopsReadingWhereItsSocketFilled) {
    // kvp's socket holds 2: frames 1 and 2 reached it and stayed unread,
    // so it stopped after frame 0.
    std::vector<SessionRecord> records = {
        came(0, kKvp, Outcome::Delivered, 0x9401),  came(1, kKvp, Outcome::Delivered, 0x9401),
        came(2, kKvp, Outcome::Delivered, 0x9401),  came(3, kKvp, Outcome::Queued, 0x9401),
        came(4, kKvp, Outcome::Queued, 0x9401),     came(5, kKvp, Outcome::ClientQueueFull, 0x9401),
        came(50, kKvp, Outcome::Delivered, 0x9401),
    };
    ReplayPlan::Settings settings;
    // The plan cannot read this from the records. It decides how many of the delivered frames were
    // still unread when the first one had to be queued.
    settings.socketHolds = 2;
    const ReplayPlan plan = daemonPlan(records, settings);
    ASSERT_EQ(plan.pauses().size(), 1u);
    EXPECT_EQ(plan.pauses()[0].client, kKvp);
    // Three frames were delivered before the first was queued. Two of them still lay in the
    // socket, so one had been read.
    EXPECT_EQ(plan.pauses()[0].afterReads, 1u);
    // The delivery at 50 ms shows the client reading again; six records come before it.
    EXPECT_EQ(plan.pauses()[0].untilRecords, 6u);

    settings.readsAsRecorded = false;
    // With the setting off, clients read without stopping, whatever the outcomes show.
    EXPECT_TRUE(daemonPlan(records, settings).pauses().empty());
}

TEST(ReplayPlanTest, AClientTheRecordingFoundAbsentIsNotPlayed) {
    const std::vector<SessionRecord> records = {
        came(0, kKvp, Outcome::ClientAbsent, 0x9401),
        came(1, kOtbr, Outcome::Delivered, 0x8901),
    };
    // kvp appears in the records, but with ClientAbsent as its only outcome. Connecting it would
    // let the daemon deliver a frame it could not deliver then.
    EXPECT_EQ(daemonPlan(records).clients(), (std::vector<uint8_t>{kOtbr}));
}

// c1 answered, then the line away for a second while c1 asks twice, then
// c1 answered again and a standing frame to kvp.
const std::vector<SessionRecord> kLineAway = {
    came(0, kKvp, Outcome::Delivered, 0x9401),
    request(10, kC1, 0x0201),
    came(11, kC1, Outcome::Delivered, 0x8201),
    lineGone(100),
    // What was half read when it went, settled then, though it came before.
    at(100.1, Direction::FromCoprocessor, 0, Outcome::CutShort, {0x94, 0x01}),
    notSent(300),
    notSent(600),
    lineBack(1100, 1000),
    request(1110, kC1, 0x0201),
    came(1111, kC1, Outcome::Delivered, 0x8201),
    came(1150, kKvp, Outcome::Delivered, 0x9401),
};

// An absence is described both by time and by position: it must wait for the writes and requests
// recorded before it, even if these run late in the replay.
TEST(ReplayPlanTest, TheLineGoesAtItsTimeForItsTimeAndComesBackAfterTheRequestsMeanwhile) {
    const ReplayPlan plan = daemonPlan(kLineAway);
    ASSERT_EQ(plan.absences().size(), 1u);
    const ReplayPlan::Absence& absence = plan.absences()[0];
    // `gone` and `back` are the indexes of the two notes among the records.
    EXPECT_EQ(absence.gone, 3u);
    EXPECT_EQ(absence.back, 7u);
    EXPECT_EQ(absence.recordedAt, milliseconds{100});
    EXPECT_EQ(absence.due, milliseconds{100});
    EXPECT_EQ(absence.away, milliseconds{1000});
    // After the frame before it and the half-read one, which came before.
    EXPECT_EQ(absence.afterWrites, 2u);
    // One request, at 10 ms, was made before the line went. The two at 300 and 600 ms came before
    // the return, which makes three.
    EXPECT_EQ(absence.requestsBeforeGoing, 1u);
    EXPECT_EQ(absence.requestsBeforeReturn, 3u);

    // The requests made while it was away wait for its going, are sent as
    // any request, and no reply pairs with them; the one after, for its return.
    ASSERT_EQ(plan.requests().size(), 4u);
    // The number of line events, goings and returns together, that must have happened before each
    // request: none for the first, the going for the next two, both for the last.
    const std::vector<size_t> events = {0, 1, 1, 2};
    // False for the requests recorded as LinkDown. Such a request must not take a reply meant for
    // a later one of the same type.
    const std::vector<bool> reached = {true, false, false, true};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(plan.requests()[i].afterLineEvents, events[i]) << "request " << i;
        EXPECT_EQ(plan.requests()[i].reachedLine, reached[i]) << "request " << i;
    }
    EXPECT_EQ(plan.requests()[1].due, milliseconds{300});
    // The five records that came from the co-processor, the half-read one among them; the notes
    // are no writes.
    ASSERT_EQ(plan.writes().size(), 5u);
    // Requests 1 to 3 have the same type, and only the last reached the line, so the reply at 1111
    // ms is its own.
    EXPECT_EQ(plan.writes()[3].request, 3);
    // Across the return no gap is kept or measured: the reader starts afresh.
    EXPECT_EQ(plan.writes()[3].minGap, microseconds{0});
    // Zero as the lower limit and -1 as the upper one leave the gap free.
    EXPECT_EQ(plan.writes()[3].maxGap, microseconds{-1});
    EXPECT_EQ(plan.writes()[4].intendedGap, microseconds{-1});

    ReplayPlan::Settings faster;
    faster.speed = 10;
    const ReplayPlan scaled = daemonPlan(kLineAway, faster);
    // Both the time of going and the time away are divided by the speed: 100 ms becomes 10 and
    // 1000 ms becomes 100.
    EXPECT_EQ(scaled.absences()[0].due, milliseconds{10});
    EXPECT_EQ(scaled.absences()[0].away, milliseconds{100});
}

TEST(ReplayPlanTest, AnAbsenceTheWindowCutsPlaysAsFarAsTheWindowHoldsIt) {
    constexpr size_t kNone = ReplayPlan::Absence::kNone;
    struct Case {
        const char* what;
        std::vector<SessionRecord> records;
        double fromMs;
        double toMs;
        // Both are indexes into all the records, also when a window is set; kNone means that the
        // note is not inside the window.
        size_t gone;
        size_t back;
        microseconds due;
        microseconds away;
        std::vector<size_t> events;  // of the window's requests
    };
    // In milliseconds, far beyond any record here, so the window has no end in practice.
    const double end = 1e9;
    // If the going is not in the window, the line is away from the first record played, and the
    // time runs from there to the return: with a window from 200 ms that record is at 300, and
    // 1100 - 300 = 800. The durations of 3000 and 40 ms stated in the return notes do not change
    // this; both cases give 50 ms.
    const std::vector<Case> cases = {
        {"the window begins while the line is away",
         kLineAway,
         200,
         end,
         kNone,
         7,
         microseconds{0},
         milliseconds{800},
         {1, 1, 2}},
        {"the window ends while the line is away",
         kLineAway,
         0,
         700,
         3,
         kNone,
         milliseconds{100},
         ReplayPlan::kUntilTheEnd,
         {0, 1, 1}},
        {"the window lies inside the absence",
         kLineAway,
         200,
         700,
         kNone,
         kNone,
         microseconds{0},
         ReplayPlan::kUntilTheEnd,
         {1, 1}},
        {"the capture began while the line was away",
         {notSent(0), lineBack(50, 3000), request(60, kC1, 0x0201)},
         0,
         end,
         kNone,
         1,
         microseconds{0},
         milliseconds{50},
         {1, 2}},
        {"its going is among records the monitor dropped",
         {came(0, kKvp, Outcome::Delivered, 0x9401), notSent(20), lineBack(50, 40)},
         0,
         end,
         kNone,
         2,
         microseconds{0},
         milliseconds{50},
         {1}},
    };
    for (const Case& c : cases) {
        ReplayPlan::Settings settings;
        settings.from = microseconds{static_cast<int64_t>(c.fromMs * 1000)};
        settings.to = microseconds{static_cast<int64_t>(c.toMs * 1000)};
        const ReplayPlan plan = daemonPlan(c.records, settings);
        // Even an absence with neither end in the window must appear, or its requests would be
        // sent over a working line.
        ASSERT_EQ(plan.absences().size(), 1u) << c.what;
        const ReplayPlan::Absence& absence = plan.absences()[0];
        EXPECT_EQ(absence.gone, c.gone) << c.what;
        EXPECT_EQ(absence.back, c.back) << c.what;
        EXPECT_EQ(absence.due, c.due) << c.what;
        EXPECT_EQ(absence.away, c.away) << c.what;
        // A line already away at the start counts as one event, so the requests after it begin at
        // 1 although no going was recorded in the window.
        std::vector<size_t> events;
        for (const ReplayPlan::Request& r : plan.requests()) {
            events.push_back(r.afterLineEvents);
        }
        EXPECT_EQ(events, c.events) << c.what;
    }
}

}  // namespace
