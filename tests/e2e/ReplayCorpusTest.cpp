// The corpus of recorded sessions (tests/sessions) replayed with tembroreplay
// against today's daemon, both ends: each must give the outcomes it
// records, or where it records a fault mended since, the mended outcomes
// written beside it. And what the tool does with a capture saved again by a
// packet analyser, with a speed and with a window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "protocol/LinkCapture.h"
#include "tests/e2e/support/ReplayFixture.h"
#include "tests/support/TempDir.h"
#include "tools/tembroreplay/ReplayReport.h"
#include "tools/tembroreplay/SessionFile.h"

using tembro::test::ReplayFixture;
using tembro::test::TempDir;

namespace {

using Counts = std::map<std::string, size_t>;

Counts withoutZeros(Counts counts) {
    for (auto entry = counts.begin(); entry != counts.end();) {
        entry = entry->second == 0 ? counts.erase(entry) : std::next(entry);
    }
    return counts;
}

// The outcome counts of a capture file, as the report names them.
Counts countsOf(const SessionFile::Contents& contents) {
    Counts counts;
    for (const SessionRecord& record : contents.records) {
        ++counts[ReplayReport::clientName(record.client) + " " +
                 tembro::capture::describe(record.outcome)];
    }
    return counts;
}

// Records of a session from `from` to `to` seconds after its first, both included.
size_t recordsBetween(const SessionFile::Contents& contents, double from, double to) {
    size_t count = 0;
    for (const SessionRecord& record : contents.records) {
        const double at =
            static_cast<double>(record.wallMicros - contents.records.front().wallMicros) / 1e6;
        count += at >= from && at <= to ? 1 : 0;
    }
    return count;
}

class ReplayCorpusTest : public ReplayFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(ReplayCorpusTest, GivesTheOutcomesItRecords) {
    const std::string name = GetParam();
    const Replayed replayed = replay(session(name));
    ASSERT_FALSE(HasFailure());
    const std::optional<Counts> mendedCounts = mended(name);
    Counts expected = replayed.recorded;
    if (mendedCounts) {
        for (const auto& entry : *mendedCounts) {
            expected[entry.first] = entry.second;
        }
    }
    EXPECT_GT(replayed.records, 0u) << replayed.output;
    EXPECT_EQ(withoutZeros(replayed.now), withoutZeros(expected)) << replayed.output;
    EXPECT_EQ(replayed.status, mendedCounts ? 1 : 0) << replayed.output;
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReplayCorpusTest, ::testing::ValuesIn(ReplayFixture::sessions()),
                         testName);

using ReplayTest = ReplayFixture;

TEST_F(ReplayTest, FramesTheDaemonBeforeTheQueueDroppedAreNowQueued) {
    Replayed replayed = replay(session("burst-before-queue"));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(replayed.status, 1) << replayed.output;
    EXPECT_EQ(replayed.recorded["kvp dropped: client's queue full"], 29u) << replayed.output;
    EXPECT_EQ(replayed.now["kvp queued: the client's socket was full"], 29u) << replayed.output;
    ASSERT_FALSE(replayed.differences.empty()) << replayed.output;
    for (const std::string& difference : replayed.differences) {
        EXPECT_EQ(difference,
                  "9401 recorded: kvp: dropped: client's queue full now: kvp: queued: the "
                  "client's socket was full");
    }
}

TEST_F(ReplayTest, APcapngSavedByTsharkAfterFilteringReplaysLikeTheOriginal) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const TempDir scratch("tembro-ng");
    const std::string original = session("noisy-line");
    const std::string saved = scratch.file("noisy-line.pcapng");
    // What Wireshark's "Export specified packets" writes, with the dissector's
    // filter applied: every record of the link passes it.
    const std::string command = "tshark -X lua_script:" TEMBRO_TEST_SOURCE_DIR
                                "/tools/wireshark/tembro.lua -r '" +
                                original + "' -Y tembro -F pcapng -w '" + saved + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const SessionFile::Contents before = SessionFile::read(original);
    ASSERT_EQ(before.error, "");

    const Replayed replayed = replay(saved);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    EXPECT_EQ(replayed.records, before.records.size()) << replayed.output;
    EXPECT_EQ(withoutZeros(replayed.recorded), countsOf(before)) << replayed.output;
    EXPECT_EQ(withoutZeros(replayed.now), countsOf(before)) << replayed.output;
}

TEST_F(ReplayTest, AtSpeedTenTheSessionTakesATenth) {
    const std::string pause = session("pause-mid-traffic");
    const SessionFile::Contents recorded = SessionFile::read(pause);
    ASSERT_EQ(recorded.error, "");
    const double length = static_cast<double>(recorded.records.back().wallMicros -
                                              recorded.records.front().wallMicros) /
                          1e6;
    const Replayed replayed = replay(pause, {"--speed", "10"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    // Generous: the schedule is never early, and a loaded machine may be late.
    EXPECT_GE(replayed.playedSeconds, 0.9 * length / 10) << replayed.output;
    EXPECT_LT(replayed.playedSeconds, length / 2) << replayed.output;
}

TEST_F(ReplayTest, AWindowPlaysOnlyItsPart) {
    const std::string pause = session("pause-mid-traffic");
    const SessionFile::Contents recorded = SessionFile::read(pause);
    ASSERT_EQ(recorded.error, "");
    // After the pause: the second half of the traffic, less its last frames.
    const size_t inWindow = recordsBetween(recorded, 1.8, 2.0);
    ASSERT_GT(inWindow, 0u);
    const Replayed replayed = replay(pause, {"--from", "1.8", "--to", "2.0"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    EXPECT_EQ(replayed.records, inWindow) << replayed.output;
    EXPECT_EQ(withoutZeros(replayed.now), (Counts{{"kvp delivered", inWindow}})) << replayed.output;
    // The 1.8 s before the window are not waited out.
    EXPECT_LT(replayed.playedSeconds, 1.0) << replayed.output;
}

// The line's absence played as fast as the line allows, and in windows that
// begin or end while the line is away (in its middle): the requests made
// meanwhile are not sent again, and the notes the replay itself causes at
// the window's edge are not compared.
class LineAwayReplay : public ReplayFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(LineAwayReplay, GivesTheOutcomesItRecords) {
    const std::string away = session("line-away");
    const SessionFile::Contents recorded = SessionFile::read(away);
    ASSERT_EQ(recorded.error, "");
    double gone = -1;
    double back = -1;
    for (const SessionRecord& record : recorded.records) {
        const double at =
            static_cast<double>(record.wallMicros - recorded.records.front().wallMicros) / 1e6;
        if (record.isLineNote()) {
            (record.outcome == tembro::capture::Outcome::LineGone ? gone : back) = at;
        }
    }
    ASSERT_GE(gone, 0);
    ASSERT_GT(back, gone);
    char middle[32];
    std::snprintf(middle, sizeof middle, "%.3f", (gone + back) / 2);
    const std::string option = GetParam();
    const std::vector<std::string> options = {option, option == "--speed" ? "max" : middle};
    const double from = option == "--from" ? std::atof(middle) : 0;
    const double to = option == "--to" ? std::atof(middle) : 1e9;

    Replayed replayed = replay(away, options);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(replayed.status, 0) << replayed.output;
    EXPECT_EQ(replayed.records, recordsBetween(recorded, from, to)) << replayed.output;
    EXPECT_EQ(withoutZeros(replayed.now), withoutZeros(replayed.recorded)) << replayed.output;
    EXPECT_GT(replayed.now["c1 not sent: link down"], 0u) << replayed.output;
}

INSTANTIATE_TEST_SUITE_P(AtMaxAndCut, LineAwayReplay,
                         ::testing::Values("--speed", "--from", "--to"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param.substr(2);
                         });

}  // namespace
