// The line that goes away and comes back: the simulator takes its side of the
// line away (a new pseudo-terminal, or the driver stand-in mounted again, at
// the same path), and the daemon finds it again on its own, while its
// clients stay where they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <stowage.h>
#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/ClientsFixture.h"
#include "tests/support/Frames.h"
#include "tools/tembrosim/TembroSim.h"

using namespace std::chrono_literals;
using tembro::frame::kReplyBit;
using tembro::test::frame;
using tembro::test::seqOf;
using tembro::test::standingFrame;
namespace clients = tembro::clients;
namespace message = tembro::message;

namespace {

constexpr int kWaitMs = 30000;
constexpr const char* kGone = "TC-LINE: the line is gone";
constexpr const char* kBack = "TC-LINE: the line is back after ";

class LineLifecycle : public tembro::test::ClientsFixture {
  protected:
    // The line taken away for `away` on a thread of its own, for what the
    // test does meanwhile; join() brings it back.
    class Unplugged {
      public:
        Unplugged(TembroSim& sim, std::chrono::milliseconds away)
            : thread([&sim, away] { sim.unplug(away, nullptr); }) {}
        ~Unplugged() { join(); }
        void join() {
            if (thread.joinable()) {
                thread.join();
            }
        }

      private:
        std::thread thread;
    };

    // c1's request and its reply, through the line there is now.
    void c1IsAnswered(uint8_t tag) {
        ASSERT_EQ(0, request(clients::kC1.name, frame(0x0230, {tag})));
        EXPECT_EQ(std::optional(frame(0x0230 ^ kReplyBit, {tag})),
                  client(clients::kC1.name).receive(kWaitMs));
    }

    // `count` standing frames to kvp, numbered from `first`: all of them come,
    // whole and in order.
    void kvpGetsItsFrames(uint32_t first, uint32_t count) {
        for (uint32_t seq = first; seq < first + count; ++seq) {
            const std::vector<uint8_t> f = standingFrame(message::kKvpEvent, seq, 16);
            ASSERT_TRUE(sim->sendFrame(message::kKvpEvent, {f.begin() + 4, f.end()}));
        }
        for (uint32_t seq = first; seq < first + count; ++seq) {
            const auto got = client(clients::kKvp.name).receive(kWaitMs);
            ASSERT_TRUE(got.has_value()) << "frame " << seq;
            EXPECT_EQ(*got, standingFrame(message::kKvpEvent, seq, 16));
        }
    }

    // The line away for each of `absences` in turn: each time the daemon
    // says it is gone and back, c1's next request goes out on the new line
    // and is answered, and kvp's standing frames come whole again.
    void goesAndComesBack(const std::vector<std::chrono::milliseconds>& absences) {
        startDaemon();
        c1IsAnswered(0);
        uint32_t seq = 0;
        kvpGetsItsFrames(seq, 20);
        seq += 20;
        uint8_t tag = 1;
        long long away = 0;
        for (const auto absence : absences) {
            SCOPED_TRACE("away for " + std::to_string(absence.count()) + " ms");
            const size_t from = out().size();
            {
                Unplugged unplugged(*sim, absence);
                ASSERT_TRUE(out().waitFor(kGone, kWait, from));
            }
            ASSERT_TRUE(out().waitFor(kBack, kWait, from));
            c1IsAnswered(tag++);
            kvpGetsItsFrames(seq, 20);
            seq += 20;
            away += absence.count();
        }
        const Counters counters = stats();
        const long long returns = static_cast<long long>(absences.size());
        EXPECT_EQ(counters.at("link.line_lost"), returns);
        EXPECT_EQ(counters.at("link.line_back"), returns);
        EXPECT_GE(counters.at("link.line_away_ms"), away);
        EXPECT_EQ(counters.at("link.line_gone_for_ms"), -1);
        EXPECT_EQ(out().count("timeout waiting for response"), 0u);
    }
};

TEST_F(LineLifecycle, TheLineGoesForASecondTwiceAndEveryClientIsServedAsBefore) {
    goesAndComesBack({1000ms, 1000ms});
}

TEST_F(LineLifecycle, TheLineGoesForTenSecondsTwiceAndEveryClientIsServedAsBefore) {
    goesAndComesBack({10000ms, 10000ms});
}

// While the line is gone a request is dropped at once and counted, the first
// of the run says so, and none waits for a reply that cannot come.
TEST_F(LineLifecycle, RequestsWhileTheLineIsGoneEndAtOnce) {
    startDaemon();
    const size_t from = out().size();
    Unplugged unplugged(*sim, 3000ms);
    ASSERT_TRUE(out().waitFor(kGone, kWait, from));
    const std::vector<std::string> frameClients = {clients::kC1.name, clients::kKvp.name,
                                                   clients::kArq.name, clients::kSys.name};
    long long sent = 0;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& name : frameClients) {
            ASSERT_EQ(0, request(name, frame(0x0240, {static_cast<uint8_t>(round)})));
            ++sent;
        }
    }
    ASSERT_EQ(0, request(clients::kOtbr.name, {0xB0}));
    ++sent;
    ASSERT_TRUE(waitForCounter("link.requests_while_gone", sent));
    const Counters counters = stats();
    EXPECT_EQ(counters.at("link.requests_while_gone"), sent);
    EXPECT_GT(counters.at("link.line_gone_for_ms"), 0);
    EXPECT_EQ(out().count("TC-LINE: the line is gone; requests are dropped until it is back "
                          "(the first: type 0240)",
                          from),
              1u);
    EXPECT_EQ(out().count("timeout waiting for response", from), 0u);
    unplugged.join();
    ASSERT_TRUE(out().waitFor(kBack, kWait, from));
    c1IsAnswered(7);
}

// A pause while the line is gone pauses; a resume looks again, also when the
// line went during the pause: the daemon does not end for want of a device.
TEST_F(LineLifecycle, PauseAndResumeWhileTheLineIsGone) {
    startDaemon();
    {
        const size_t from = out().size();
        Unplugged unplugged(*sim, 3000ms);
        ASSERT_TRUE(out().waitFor(kGone, kWait, from));
        ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
        ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 1));
        ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE), 0);
        ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 0));
        unplugged.join();
        ASSERT_TRUE(out().waitFor(kBack, kWait, from));
        c1IsAnswered(1);
    }
    {
        // Paused with the line there; it goes meanwhile; resumed while it is
        // still gone.
        const size_t from = out().size();
        ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
        ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 1));
        Unplugged unplugged(*sim, 3000ms);
        ASSERT_TRUE(simLines.waitFor("line-unplugged", kWait));
        ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE), 0);
        ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 0));
        ASSERT_TRUE(out().waitFor(kGone, kWait, from));
        unplugged.join();
        ASSERT_TRUE(out().waitFor(kBack, kWait, from));
        c1IsAnswered(2);
    }
    EXPECT_FALSE(daemon.waitForExit(0ms).has_value());
}

// A driver whose device was reset fails its reads, writes and opens for a
// while: the line is gone until it opens and reads again. A request that
// meets the failing driver (written into it, on a driver without poll, before
// the reads tell that the line went) is not waited for: no reply can come.
// Nor is its reply looked for: c1's key-value request, whose reply type is
// kvp's standing type, leaves kvp's standing frames to kvp.
TEST_F(LineLifecycle, ADriverThatFailsForAWhileIsFoundAgain) {
    if (!onDriver()) {
        GTEST_SKIP() << "the pseudo-terminal has no driver to fail";
    }
    startDaemon();
    const size_t from = out().size();
    const size_t simFrom = simLines.size();
    std::thread failing([this] { sim->failDriver(1500ms); });
    ASSERT_TRUE(simLines.waitFor("driver-failing", kWait, simFrom));
    ASSERT_EQ(0, request(clients::kC1.name, frame(message::kKvpRequest, {3})));
    EXPECT_TRUE(out().waitForExact(
        "TC-LINE: the line is gone (" + std::string(strerror(EIO)) + "); looking for it again",
        kWait, from));
    failing.join();
    ASSERT_TRUE(out().waitFor(kBack, kWait, from));
    c1IsAnswered(4);
    kvpGetsItsFrames(0, 20);
    EXPECT_EQ(out().count("timeout waiting for response", from), 0u);
}

// A line that only stays quiet is never taken for gone, whatever the device
// gives for a read of nothing.
TEST_F(LineLifecycle, AQuietLineIsNeverTakenForGone) {
    startDaemon();
    const size_t from = out().size();
    std::this_thread::sleep_for(5s);
    c1IsAnswered(3);
    EXPECT_EQ(out().count("TC-LINE", from), 0u);
    EXPECT_EQ(stats().at("link.line_lost"), 0);
}

}  // namespace
