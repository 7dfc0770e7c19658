// What libtembrolink 1.1 adds for a client process's own loop: the dispatch
// helper, a descriptor that shows kept frames, waking a handle, the daemon's
// presence across a restart, sends without a reply, and its version.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tembrolink.h>
#include "base/TembroConfig.h"
#include "tests/support/LocalClientSocket.h"
#include "tests/tembrolink/LinkFixture.h"

using namespace std::chrono_literals;
using tembro::test::kLinkWaitMs;
using tembro::test::Link;
using tembro::test::payloadOf;
using tembro::test::WaitingRequest;

namespace {

class LinkAdditionsTest : public tembro::test::LinkFixture {};

// What the handlers of a dispatch were handed, kind by kind.
struct Seen {
    std::vector<int> standing;
    std::vector<uint16_t> lateReplies;
    std::vector<uint16_t> others;
    int malformed = 0;
};

void onStanding(tembrolink*, const tembrolink_message* message, int, void* context) {
    static_cast<Seen*>(context)->standing.push_back(message->payload[0] << 8 | message->payload[1]);
}
void onLateReply(tembrolink*, const tembrolink_message* message, int, void* context) {
    static_cast<Seen*>(context)->lateReplies.push_back(message->type);
}
void onOther(tembrolink*, const tembrolink_message* message, int, void* context) {
    static_cast<Seen*>(context)->others.push_back(message->type);
}
void onMalformed(tembrolink*, const tembrolink_message*, int, void* context) {
    ++static_cast<Seen*>(context)->malformed;
}

bool readable(tembrolink* link, int timeoutMs) {
    pollfd ready{tembrolink_descriptor(link), POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

// A poll loop on the descriptor with dispatch, while another thread makes
// requests on the same handle between bursts of standing frames: every
// standing frame reaches the standing handler in order, whether the loop
// read it or a request kept it, and every other kind its own handler.
TEST_F(LinkAdditionsTest, DispatchHandsEveryKindToItsHandlerBesideRequests) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kBursts = 8;
    constexpr int kPerBurst = 50;
    constexpr int kStanding = kBursts * kPerBurst;
    Seen seen;
    const tembrolink_handlers handlers{onStanding, onLateReply, onOther, onMalformed, &seen};
    // Until everything sent has been handled (or the wait is over).
    std::thread loop([&] {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline &&
               (seen.standing.size() < kStanding + 1 || seen.lateReplies.empty() ||
                seen.others.empty() || seen.malformed == 0)) {
            if (readable(*kvp, 100)) {
                const int taken = tembrolink_dispatch(*kvp, &handlers);
                EXPECT_GE(taken, 0) << tembrolink_strerror(taken);
            }
        }
    });
    // A request that gave up, whose reply then comes late.
    sim->setSilent(true);
    tembrolink_message reply{};
    ASSERT_EQ(-ETIMEDOUT, tembrolink_request(*kvp, 0x1470, nullptr, 0, 50, &reply));
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    sim->setSilent(false);
    ASSERT_TRUE(sim->sendFrame(0x9470, {}));
    int next = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kPerBurst; ++i, ++next) {
            ASSERT_TRUE(sim->sendFrame(
                0x9401, {static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)}));
        }
        const uint16_t type = static_cast<uint16_t>(0x1480 + burst);
        const int result = tembrolink_request(*kvp, type, nullptr, 0, kLinkWaitMs, &reply);
        ASSERT_EQ(0, result) << tembrolink_strerror(result);
        EXPECT_EQ(type ^ TEMBROLINK_REPLY_BIT, reply.type);
    }
    // Sent without awaiting its reply, which then is another frame.
    ASSERT_EQ(0, tembrolink_send(*kvp, 0x0777, nullptr, 0, kLinkWaitMs));
    // No whole frame: a datagram of two bytes.
    ASSERT_EQ(0, tembro::test::LocalClientSocket::sendFromAnywhere(ownPath("kvp"), {0x94, 0x01}));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0xff, 0xff}));
    loop.join();
    std::vector<int> expected;
    for (int i = 0; i < kStanding; ++i) {
        expected.push_back(i);
    }
    expected.push_back(0xffff);
    EXPECT_EQ(expected, seen.standing);
    EXPECT_EQ(std::vector<uint16_t>{0x9470}, seen.lateReplies);
    EXPECT_EQ(std::vector<uint16_t>{0x8777}, seen.others);
    EXPECT_EQ(1, seen.malformed);
    EXPECT_EQ(0u, tembrolink_get_count(*kvp, TEMBROLINK_COUNT_KEPT_DROPPED));
}

// Frames a request kept show on the descriptor, which a poll loop then
// need not ask tembrolink_kept about.
TEST_F(LinkAdditionsTest, TheDescriptorShowsKeptFrames) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(readable(*kvp, 0));
    sim->setSilent(true);
    WaitingRequest requester(*kvp, 0x1402);
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0x01}));
    ASSERT_TRUE(sim->sendFrame(0x9402, {}));
    ASSERT_EQ(0, requester.result()) << tembrolink_strerror(requester.result());
    ASSERT_EQ(1u, tembrolink_kept(*kvp));
    EXPECT_TRUE(readable(*kvp, 0));
    tembrolink_message standing{};
    ASSERT_EQ(0, tembrolink_receive(*kvp, 0, &standing));
    EXPECT_EQ(std::vector<uint8_t>{0x01}, payloadOf(standing));
    EXPECT_FALSE(readable(*kvp, 0));
}

// A wake ends the waits of every thread on the handle, a request's and a
// receive's without limit, and every wait after it; the descriptor shows it.
TEST_F(LinkAdditionsTest, AWakeEndsEveryWaitOnTheHandle) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    WaitingRequest requester(*c1, 0x0270, {}, -1);
    std::atomic<int> received{1};
    std::thread receiver([&] {
        tembrolink_message message{};
        received = tembrolink_receive(*c1, -1, &message);
    });
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    EXPECT_FALSE(readable(*c1, 0));
    ASSERT_EQ(0, tembrolink_wake(*c1));
    receiver.join();
    EXPECT_EQ(-ECANCELED, requester.result());
    EXPECT_EQ(-ECANCELED, received);
    EXPECT_TRUE(readable(*c1, 0));
    tembrolink_message message{};
    EXPECT_EQ(-ECANCELED, tembrolink_receive(*c1, -1, &message));
    EXPECT_EQ(-ECANCELED, tembrolink_request(*c1, 0x0271, nullptr, 0, -1, &message));
    EXPECT_EQ(-ECANCELED, tembrolink_send(*c1, 0x0272, nullptr, 0, -1));
    const tembrolink_handlers none{};
    EXPECT_EQ(-ECANCELED, tembrolink_dispatch(*c1, &none));
    // Nothing more went out after the wake.
    EXPECT_FALSE(sim->waitForFrames(2, 200ms));
}

// The daemon comes and goes: presence says so, with its start from the
// monitor; a daemon started again is seen by the next request, or by
// presence, whichever comes first, and flagged once on the next result.
TEST_F(LinkAdditionsTest, PresenceFollowsTheDaemonAcrossRestarts) {
    Link c1("c1");
    ASSERT_EQ(0, c1.opened);
    ASSERT_EQ(0, tembrolink_set_options(*c1, TEMBROLINK_OPTION_FLAGS));
    int64_t started = 0;
    EXPECT_EQ(0, tembrolink_presence(*c1, nullptr, kLinkWaitMs, &started));
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    int64_t first = -1;
    ASSERT_EQ(1, tembrolink_presence(*c1, nullptr, kLinkWaitMs, &first));
    ASSERT_GT(first, 0);
    tembrolink_message reply{};
    EXPECT_EQ(0, tembrolink_request(*c1, 0x0280, nullptr, 0, kLinkWaitMs, &reply));
    int64_t same = -1;
    ASSERT_EQ(1, tembrolink_presence(*c1, nullptr, kLinkWaitMs, &same));
    EXPECT_LE(std::abs(same - first), 1000) << "one start, read twice";
    EXPECT_EQ(0, tembrolink_request(*c1, 0x0281, nullptr, 0, kLinkWaitMs, &reply));

    // Seen by a request.
    endDaemon();
    EXPECT_EQ(0, tembrolink_presence(*c1, nullptr, kLinkWaitMs, &started));
    const int absent = tembrolink_request(*c1, 0x0282, nullptr, 0, kLinkWaitMs, &reply);
    EXPECT_TRUE(absent == -ECONNREFUSED || absent == -ENOENT) << tembrolink_strerror(absent);
    startAgain();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(TEMBROLINK_FLAG_RESTARTED,
              tembrolink_request(*c1, 0x0283, nullptr, 0, kLinkWaitMs, &reply));
    int64_t second = -1;
    ASSERT_EQ(1, tembrolink_presence(*c1, nullptr, kLinkWaitMs, &second));
    EXPECT_GT(second, first);
    EXPECT_EQ(0, tembrolink_request(*c1, 0x0284, nullptr, 0, kLinkWaitMs, &reply));

    // Seen by presence, which the next result then tells.
    endDaemon();
    startAgain();
    ASSERT_FALSE(HasFatalFailure());
    int64_t third = -1;
    ASSERT_EQ(1, tembrolink_presence(*c1, nullptr, kLinkWaitMs, &third));
    EXPECT_GT(third, second);
    EXPECT_EQ(TEMBROLINK_FLAG_RESTARTED,
              tembrolink_request(*c1, 0x0285, nullptr, 0, kLinkWaitMs, &reply));
    EXPECT_EQ(0, tembrolink_request(*c1, 0x0286, nullptr, 0, kLinkWaitMs, &reply));
}

// A send goes out and awaits nothing; the reply the co-processor gives
// anyway is received as another frame, not as a late reply.
TEST_F(LinkAdditionsTest, ASendAwaitsNoReply) {
    Link c1("c1");
    Link otbr("otbr");
    startDaemonFor({&c1, &otbr});
    ASSERT_FALSE(HasFatalFailure());
    const uint8_t payload[] = {0x0d, 0x0e};
    ASSERT_EQ(0, tembrolink_send(*c1, 0x0290, payload, sizeof payload, kLinkWaitMs));
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    EXPECT_EQ(0x0290, sim->receivedFrames().at(0).type);
    tembrolink_message message{};
    ASSERT_EQ(0, tembrolink_receive(*c1, kLinkWaitMs, &message));
    EXPECT_EQ(TEMBROLINK_OTHER, message.kind);
    EXPECT_EQ(0x8290, message.type);
    EXPECT_EQ(0u, tembrolink_get_count(*c1, TEMBROLINK_COUNT_LATE_REPLIES));
    EXPECT_EQ(-EINVAL, tembrolink_send(*otbr, 0x0900, payload, sizeof payload, 0));
}

// The header's version is the library's, and the one its pkg-config file
// gives (of this build).
TEST(LinkVersion, HeaderLibraryAndPkgConfigAgree) {
    EXPECT_EQ(TEMBROLINK_VERSION_NUMBER(TEMBROLINK_VERSION_MAJOR, TEMBROLINK_VERSION_MINOR,
                                        TEMBROLINK_VERSION_PATCH),
              tembrolink_version());
    EXPECT_TRUE(TEMBROLINK_CHECK_VERSION(1, 0, 0));
    EXPECT_TRUE(TEMBROLINK_CHECK_VERSION(1, 1, 0));
    EXPECT_FALSE(TEMBROLINK_CHECK_VERSION(1, TEMBROLINK_VERSION_MINOR + 1, 0));
    EXPECT_FALSE(TEMBROLINK_CHECK_VERSION(TEMBROLINK_VERSION_MAJOR + 1, 0, 0));
    EXPECT_LT(TEMBROLINK_VERSION_NUMBER(1, 9, 9), TEMBROLINK_VERSION_NUMBER(1, 10, 0));
    std::ifstream pc(TEMBROLINK_PC_FILE);
    ASSERT_TRUE(pc) << TEMBROLINK_PC_FILE;
    std::string line;
    std::string version;
    while (std::getline(pc, line)) {
        if (line.rfind("Version: ", 0) == 0) {
            version = line.substr(9);
        }
    }
    EXPECT_EQ(std::to_string(TEMBROLINK_VERSION_MAJOR) + "." +
                  std::to_string(TEMBROLINK_VERSION_MINOR) + "." +
                  std::to_string(TEMBROLINK_VERSION_PATCH),
              version);
}

}  // namespace
