// The delivery road alone: an outlet and the client's own socket, no
// dispatcher.
#include "bridge/ClientOutlet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/WakeupEvent.h"
#include "tests/support/Frames.h"
#include "tests/support/LocalClientSocket.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"

namespace {

using tembro::capture::Outcome;
using tembro::test::LocalClientSocket;
using Kind = ClientOutlet::Kind;

constexpr int kWaitMs = 10000;

class ClientOutletTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(outlet.open(-1)); }

    // Frame `n` of a run: its number in the payload.
    static std::vector<uint8_t> numbered(uint32_t n) {
        return tembro::test::standingFrame(0x9401, n, 16);
    }
    Outcome deliver(const std::vector<uint8_t>& frame, Kind kind = Kind::Standing) {
        return outlet.deliver(frame.data(), frame.size(), kind);
    }

    tembro::test::TempDir dir{"outlet"};
    const std::string path = dir.file("tc_2_c1");
    ClientCounters counters;
    ClientOutlet outlet{path, counters};
};

TEST_F(ClientOutletTest, DeliversToTheClientsSocketAndCountsByKind) {
    LocalClientSocket client(path);
    EXPECT_EQ(deliver(numbered(1), Kind::Standing), Outcome::Delivered);
    EXPECT_EQ(deliver(numbered(2), Kind::Reply), Outcome::Delivered);
    EXPECT_EQ(deliver(numbered(3), Kind::LateReply), Outcome::Delivered);
    for (uint32_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(client.receive(kWaitMs), std::optional(numbered(n)));
    }
    EXPECT_EQ(counters.standingDelivered.read(), 1u);
    EXPECT_EQ(counters.repliesDelivered.read(), 1u);
    EXPECT_EQ(counters.repliesLate.read(), 1u);
}

// Another user could bind the client's path first: only a socket of the
// daemon's user, of root or of the trusted group is believed, and a symbolic
// link is not followed.
TEST_F(ClientOutletTest, OnlyATrustedSocketAtThePathGetsFrames) {
    EXPECT_EQ(deliver(numbered(1)), Outcome::ClientAbsent);
    LocalClientSocket elsewhere(dir.file("elsewhere"));
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(deliver(numbered(2)), Outcome::ClientAbsent);
    EXPECT_FALSE(elsewhere.receive(100).has_value());
    EXPECT_EQ(counters.droppedAbsent.read(), 2u);
    unlink(path.c_str());
    if (geteuid() != 0) {
        return;  // sockets of another user cannot be made here
    }
    LocalClientSocket client(path);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(deliver(numbered(3)), Outcome::ClientAbsent);
    ClientOutlet ofTheGroup{path, counters};
    ASSERT_TRUE(ofTheGroup.open(65534));
    const std::vector<uint8_t> frame = numbered(4);
    EXPECT_EQ(ofTheGroup.deliver(frame.data(), frame.size(), Kind::Standing), Outcome::Delivered);
    EXPECT_EQ(client.receive(kWaitMs), std::optional(frame));
}

// A client process that binds its path anew gets the next frame there:
// told by a recheck, or found when a send to the old socket fails.
TEST_F(ClientOutletTest, AClientThatBindsItsPathAnewGetsItsFramesThere) {
    // Each new socket is bound beside the path and renamed onto it, as the
    // old one still lives.
    auto bindAnew = [this](const std::string& name) {
        auto socket = std::make_unique<LocalClientSocket>(dir.file(name));
        EXPECT_EQ(rename(dir.file(name).c_str(), path.c_str()), 0);
        return socket;
    };
    LocalClientSocket first(path);
    ASSERT_EQ(deliver(numbered(1)), Outcome::Delivered);
    auto second = bindAnew("second");
    outlet.recheckDestination();
    ASSERT_EQ(deliver(numbered(2)), Outcome::Delivered);
    EXPECT_EQ(second->receive(kWaitMs), std::optional(numbered(2)));

    // No recheck this time: the send to the socket that is gone fails.
    auto third = bindAnew("third");
    second.reset();
    ASSERT_EQ(deliver(numbered(3)), Outcome::Delivered);
    EXPECT_EQ(third->receive(kWaitMs), std::optional(numbered(3)));
    EXPECT_EQ(first.receive(0), std::optional(numbered(1)));
    EXPECT_FALSE(first.receive(0).has_value());
    EXPECT_EQ(counters.socketChanges.read(), 2u);
}

// What the client's socket cannot take waits, in order, and goes out as it
// reads; beyond the queue's bound frames are dropped, said once a run.
TEST_F(ClientOutletTest, FramesTheSocketCannotTakeWaitInOrderUpToTheBound) {
    LocalClientSocket client(path);
    WakeupEvent wakeup;
    outlet.setQueueWakeup(&wakeup);
    uint32_t sent = 0;
    size_t queued = 0;
    tembro::test::StdoutCapture out;
    for (;; ++sent) {
        const Outcome outcome = deliver(numbered(sent));
        if (outcome == Outcome::ClientQueueFull) {
            break;
        }
        queued += outcome == Outcome::Queued;
        ASSERT_TRUE(outcome == Outcome::Delivered || outcome == Outcome::Queued);
    }
    EXPECT_EQ(deliver(numbered(sent + 1)), Outcome::ClientQueueFull);
    EXPECT_TRUE(out.lines().waitFor(path + ": " + std::to_string(queued) + " frames",
                                    std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(queued, tembro::limits::kClientQueueFrames);
    EXPECT_GE(outlet.queueDescriptor(), 0);

    for (uint32_t n = 0; n < sent; ++n) {
        std::optional<std::vector<uint8_t>> got = client.receive(0);
        if (!got) {
            outlet.sendQueued();
            got = client.receive(kWaitMs);
        }
        ASSERT_EQ(got, std::optional(numbered(n)));
    }
    EXPECT_EQ(outlet.queueDescriptor(), -1);
    EXPECT_EQ(counters.standingDelivered.read(), sent);
    EXPECT_EQ(counters.framesQueued.read(), queued);
    EXPECT_EQ(counters.queueHighWater.read(), queued);
    EXPECT_EQ(counters.droppedQueueFull.read(), 2u);
    out.sync();
    EXPECT_EQ(out.lines().count("wait for the client to read"), 1u);
}

// A client that goes away while frames wait loses them, counted.
TEST_F(ClientOutletTest, WaitingFramesGoWithAClientThatGoesAway) {
    auto client = std::make_unique<LocalClientSocket>(path);
    WakeupEvent wakeup;
    outlet.setQueueWakeup(&wakeup);
    uint32_t n = 0;
    while (deliver(numbered(n)) != Outcome::Queued) {
        ++n;
    }
    ASSERT_EQ(deliver(numbered(++n)), Outcome::Queued);
    client.reset();
    outlet.sendQueued();
    EXPECT_EQ(outlet.queueDescriptor(), -1);
    EXPECT_EQ(counters.droppedAbsent.read(), 2u);
}

}  // namespace
