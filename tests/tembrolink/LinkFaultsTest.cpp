// What libtembrolink must hold to where it once did not: each case as a
// client process meets it, against the real daemon and the simulated
// co-processor (silent, stopped, flooding), with threads and fork.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tembrolink.h>
#include "base/TembroConfig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LocalClientSocket.h"
#include "tests/support/TempDir.h"
#include "tests/tembrolink/LinkFixture.h"

using namespace std::chrono_literals;
using tembro::test::ChildProcess;
using tembro::test::kLinkWaitMs;
using tembro::test::Link;
using tembro::test::payloadOf;
using tembro::test::TempDir;
using tembro::test::WaitingRequest;

namespace {

using Clock = std::chrono::steady_clock;
// The most any call here may take beyond its own timeout, on a loaded
// machine under a sanitizer or an emulator: a bound, not a measure.
constexpr auto kSlack = 10s;

class LinkFaultsTest : public tembro::test::LinkFixture {};

// Datagrams the daemon's socket holds before a send to it would block.
size_t daemonSocketQueue() {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    size_t length = 10;
    in >> length;
    return length;
}

// A retry of a request that timed out is held while the first try's reply
// may still come: held past its own timeout it is not sent at all, and the
// late reply, when it comes, is told apart; then the retry goes out and gets
// its own reply, which the daemon delivers (it had one route for the type).
TEST_F(LinkFaultsTest, ARetryIsHeldUntilTheFirstTrysLateReplyHasCome) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    tembrolink_message reply{};
    const uint8_t first[] = {0x01};
    const uint8_t retry[] = {0x02};
    ASSERT_EQ(-ETIMEDOUT, tembrolink_request(*c1, 0x0221, first, 1, 100, &reply));
    EXPECT_EQ(-EAGAIN, tembrolink_request(*c1, 0x0221, retry, 1, 100, &reply));
    EXPECT_EQ(1u, tembrolink_get_count(*c1, TEMBROLINK_COUNT_NOT_SENT));
    // Another type is not held.
    EXPECT_EQ(-ETIMEDOUT, tembrolink_request(*c1, 0x0222, retry, 1, 100, &reply));
    ASSERT_TRUE(sim->waitForFrames(2, kWait));

    ASSERT_TRUE(sim->sendFrame(0x8221, {0x01}));
    sim->setSilent(false);
    ASSERT_EQ(0, tembrolink_request(*c1, 0x0221, retry, 1, kLinkWaitMs, &reply));
    EXPECT_EQ(0x8221, reply.type);
    EXPECT_EQ(std::vector<uint8_t>{0x02}, payloadOf(reply));
    tembrolink_message late{};
    ASSERT_EQ(0, tembrolink_receive(*c1, 0, &late));
    EXPECT_EQ(TEMBROLINK_LATE_REPLY, late.kind);
    EXPECT_EQ(std::vector<uint8_t>{0x01}, payloadOf(late));
    EXPECT_EQ(1u, tembrolink_get_count(*c1, TEMBROLINK_COUNT_LATE_REPLIES));

    // Only the first try and the retry that was let go reached the line.
    const std::vector<SimFrame> frames = sim->receivedFrames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(std::vector<uint8_t>{0x02}, frames[2].payload);
    EXPECT_EQ(0u, out().count("no callback for type 8221"));
}

// A retry that waits in its hold goes out the moment the late reply comes,
// and without one, once the hold has run out.
TEST_F(LinkFaultsTest, AHeldRetryGoesOutWhenTheLateReplyComesOrTheHoldRunsOut) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    tembrolink_message reply{};
    const uint8_t asked[] = {0x07};
    ASSERT_EQ(-ETIMEDOUT, tembrolink_request(*c1, 0x0231, asked, 1, 50, &reply));
    ASSERT_EQ(-ETIMEDOUT, tembrolink_request(*c1, 0x0232, asked, 1, 50, &reply));
    const Clock::time_point gaveUp = Clock::now();
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    sim->setSilent(false);

    WaitingRequest retry(*c1, 0x0231, {0x07});
    ASSERT_TRUE(sim->sendFrame(0x8231, {0x07}));
    EXPECT_EQ(0, retry.result()) << tembrolink_strerror(retry.result());
    tembrolink_message late{};
    ASSERT_EQ(0, tembrolink_receive(*c1, kLinkWaitMs, &late));
    EXPECT_EQ(TEMBROLINK_LATE_REPLY, late.kind);
    EXPECT_EQ(0x8231, late.type);

    // 0x0232's reply never comes: its retry waits out the hold, then goes.
    ASSERT_EQ(0, tembrolink_request(*c1, 0x0232, asked, 1, kLinkWaitMs, &reply));
    EXPECT_EQ(0x8232, reply.type);
    EXPECT_GE(Clock::now() - gaveUp, std::chrono::milliseconds(TEMBROLINK_LATE_HOLD_MS));
}

// The daemon's one route per type: the first frame of a standing type after
// such a request answers it. The reply says so; kvp then receives the real
// reply as a standing frame.
TEST_F(LinkFaultsTest, AReplyOfAStandingTypeIsFlagged) {
    Link kvp("kvp");
    Link c1("c1");
    startDaemonFor({&kvp, &c1});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, tembrolink_set_options(*kvp, TEMBROLINK_OPTION_FLAGS));
    ASSERT_EQ(0, tembrolink_set_options(*c1, TEMBROLINK_OPTION_FLAGS));
    sim->setSilent(true);
    WaitingRequest requester(*kvp, 0x1401, {0x33});
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0xA1}));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0x33}));
    const int result = requester.result();
    ASSERT_GE(result, 0) << tembrolink_strerror(result);
    EXPECT_EQ(TEMBROLINK_FLAG_STANDING_TYPE, result);
    EXPECT_EQ(std::vector<uint8_t>{0xA1}, payloadOf(requester.reply()));
    tembrolink_message reply{};
    tembrolink_message standing{};
    ASSERT_GE(tembrolink_receive(*kvp, kLinkWaitMs, &standing), 0);
    EXPECT_EQ(TEMBROLINK_STANDING, standing.kind);
    EXPECT_EQ(std::vector<uint8_t>{0x33}, payloadOf(standing));

    sim->setSilent(false);
    struct Case {
        tembrolink* link;
        uint16_t type;
        int flags;
    };
    // 0x0901 is answered by the border router's standing type (whose frames
    // carry at least 3 bytes).
    const uint8_t three[] = {1, 2, 3};
    for (const Case& asked :
         {Case{*kvp, 0x1402, 0}, Case{*c1, 0x0901, TEMBROLINK_FLAG_STANDING_TYPE},
          Case{*c1, 0x0210, 0}}) {
        EXPECT_EQ(asked.flags,
                  tembrolink_request(asked.link, asked.type, three, 3, kLinkWaitMs, &reply))
            << std::hex << asked.type;
    }
}

// Requests never block past their timeouts once the daemon's socket is
// full: what cannot go out in time is not sent, and says so; and no request
// is left holding the turn for the others. `takesNothing`: the daemon
// takes no request at all any more, rather than one now and then.
void expectTimeoutsKept(tembrolink* link, bool takesNothing) {
    int notSent = 0;
    const size_t requests = daemonSocketQueue() + 8;
    for (size_t i = 0; i < requests; ++i) {
        tembrolink_message reply{};
        const Clock::time_point start = Clock::now();
        const int result =
            tembrolink_request(link, static_cast<uint16_t>(0x0300 + i), nullptr, 0, 20, &reply);
        EXPECT_LT(Clock::now() - start, kSlack);
        EXPECT_TRUE(result == -ETIMEDOUT || result == -EAGAIN) << tembrolink_strerror(result);
        notSent += result == -EAGAIN;
    }
    EXPECT_GT(notSent, 0);
    EXPECT_EQ(static_cast<uint64_t>(notSent),
              tembrolink_get_count(link, TEMBROLINK_COUNT_NOT_SENT));
    const Clock::time_point start = Clock::now();
    const int sent = tembrolink_send(link, 0x0400, nullptr, 0, 20);
    EXPECT_TRUE(sent == -EAGAIN || (sent == 0 && !takesNothing)) << tembrolink_strerror(sent);
    int other = 0;
    std::thread thread([&] {
        tembrolink_message reply{};
        other = tembrolink_request(link, 0x0401, nullptr, 0, 20, &reply);
    });
    thread.join();
    EXPECT_LT(Clock::now() - start, 2 * kSlack);
    EXPECT_TRUE(other == -EAGAIN || (other == -ETIMEDOUT && !takesNothing))
        << tembrolink_strerror(other);
}

TEST_F(LinkFaultsTest, RequestsKeepTheirTimeoutsWhenTheDaemonIsStopped) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    stopDaemon();
    expectTimeoutsKept(*c1, true);
    EXPECT_TRUE(daemonIsStopped()) << "continued from outside: the figures say nothing";
}

// A silent co-processor holds the daemon 300 ms on each request, so it takes
// them more slowly than they come.
TEST_F(LinkFaultsTest, RequestsKeepTheirTimeoutsWhenTheDaemonIsSlowToTakeThem) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    expectTimeoutsKept(*c1, false);
}

// The monitor's backlog fills while the daemon is stopped: a connect would
// wait for it without end.
TEST_F(LinkFaultsTest, CountersKeepTheirTimeoutWhenTheDaemonIsStopped) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    stopDaemon();
    tembrolink_counter counters[8];
    for (int i = 0; i < 2 * 4 + 2; ++i) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(-ETIMEDOUT, tembrolink_counters_timed(nullptr, counters, 8, 200)) << i;
        EXPECT_LT(Clock::now() - start, kSlack) << i;
    }
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(-ETIMEDOUT, tembrolink_counters(nullptr, counters, 8));
    EXPECT_LT(Clock::now() - start, 5s + kSlack);
    EXPECT_TRUE(daemonIsStopped()) << "continued from outside: the figures say nothing";
}

// The border router's send-only datagram goes out at once beside another
// thread's request that waits for the next payload.
TEST_F(LinkFaultsTest, ASendOnlyDatagramGoesOutBesideAWaitingRequest) {
    Link otbr("otbr");
    startDaemonFor({&otbr});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    int result = -1;
    tembrolink_message reply{};
    std::thread requester([&] {
        const uint8_t asked[] = {0x01};
        result = tembrolink_request_datagram(*otbr, asked, 1, kLinkWaitMs, &reply);
    });
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    const uint8_t sendOnly[] = {0x02};
    EXPECT_EQ(0, tembrolink_request_datagram(*otbr, sendOnly, 1, 0, nullptr));
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    EXPECT_EQ(std::vector<uint8_t>{0x02}, sim->receivedFrames().at(1).payload);
    ASSERT_TRUE(sim->sendFrame(0x8901, {0x0a, 0x0b, 0x0c}));
    requester.join();
    EXPECT_EQ(0, result) << tembrolink_strerror(result);
    EXPECT_EQ((std::vector<uint8_t>{0x0a, 0x0b, 0x0c}), payloadOf(reply));
}

// A request that never had its turn (another thread's was out all along)
// was not sent, and says so.
TEST_F(LinkFaultsTest, ARequestThatNeverHadItsTurnIsNotSent) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    WaitingRequest first(*c1, 0x0250);
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    tembrolink_message reply{};
    EXPECT_EQ(-EAGAIN, tembrolink_request(*c1, 0x0251, nullptr, 0, 50, &reply));
    // A send of another type does not wait for the turn; one of the type
    // that is out does, as a request would.
    EXPECT_EQ(0, tembrolink_send(*c1, 0x0260, nullptr, 0, 0));
    EXPECT_EQ(-EAGAIN, tembrolink_send(*c1, 0x0250, nullptr, 0, 50));
    EXPECT_EQ(2u, tembrolink_get_count(*c1, TEMBROLINK_COUNT_NOT_SENT));
    ASSERT_TRUE(sim->sendFrame(0x8250, {}));
    EXPECT_EQ(0, first.result()) << tembrolink_strerror(first.result());
    // 0x0251 never reached the line.
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    for (const SimFrame& frame : sim->receivedFrames()) {
        EXPECT_NE(0x0251, frame.type);
    }
}

void onSignal(int) {}

// A signal to a thread that waits for a frame, while another thread reads
// the socket for its request, ends that wait.
TEST_F(LinkFaultsTest, ASignalEndsAReceiveWhileAnotherThreadReadsTheSocket) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &before));
    sim->setSilent(true);
    WaitingRequest requester(*kvp, 0x1402);
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    std::atomic<int> received{1};
    std::thread receiver([&] {
        tembrolink_message message{};
        received = tembrolink_receive(*kvp, -1, &message);
    });
    // Until it has ended: a signal that comes before the wait begins is
    // taken by a thread that then waits on.
    const Clock::time_point deadline = Clock::now() + kSlack;
    while (received == 1 && Clock::now() < deadline) {
        pthread_kill(receiver.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(-EINTR, received);
    receiver.join();
    ASSERT_TRUE(sim->sendFrame(0x9402, {}));
    EXPECT_EQ(0, requester.result()) << tembrolink_strerror(requester.result());
    sigaction(SIGUSR1, &before, nullptr);
}

// Frames kept while a request reads past them toward its reply are bound;
// what goes beyond the bound is counted, the newest kept in order.
TEST_F(LinkFaultsTest, FramesKeptBeyondTheBoundAreCounted) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    WaitingRequest requester(*kvp, 0x1402);
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    constexpr int kFrames = TEMBROLINK_MAX_KEPT + 476;
    // In steps the daemon's queue for kvp always holds, however late the
    // library's thread runs on a loaded machine: a frame dropped there
    // (the reply among them) is not what this test is about.
    constexpr int kStep = 256;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(
            sim->sendFrame(0x9401, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
        if ((i + 1) % kStep == 0) {
            ASSERT_TRUE(waitForCounter("kvp.standing_delivered", i + 1));
        }
    }
    ASSERT_TRUE(sim->sendFrame(0x9402, {}));
    ASSERT_EQ(0, requester.result()) << tembrolink_strerror(requester.result());
    // The daemon forwards in order, and counts a frame as it forwards it:
    // every standing frame it gave kvp came before the reply.
    const long long delivered = stats()["kvp.standing_delivered"];
    ASSERT_GT(delivered, TEMBROLINK_MAX_KEPT);
    EXPECT_EQ(static_cast<size_t>(TEMBROLINK_MAX_KEPT), tembrolink_kept(*kvp));
    EXPECT_EQ(static_cast<uint64_t>(delivered - TEMBROLINK_MAX_KEPT),
              tembrolink_get_count(*kvp, TEMBROLINK_COUNT_KEPT_DROPPED));
    int previous = -1;
    bool inOrder = true;
    tembrolink_message standing{};
    while (tembrolink_receive(*kvp, 0, &standing) == 0) {
        const int index = standing.payload[0] << 8 | standing.payload[1];
        inOrder = inOrder && index > previous;
        previous = index;
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(kFrames - 1, previous);
}

// Context switches of the calling thread so far: each time it slept.
long sleepsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A second thread that waits while the first's request reads the socket
// sleeps until something comes, not a slice at a time.
TEST_F(LinkFaultsTest, AnIdleSecondWaiterSleepsThrough) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    WaitingRequest requester(*kvp, 0x1402);
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    long sleeps = 0;
    int received = 1;
    std::thread receiver([&] {
        tembrolink_message message{};
        const long before = sleepsOfThisThread();
        received = tembrolink_receive(*kvp, 3000, &message);
        sleeps = sleepsOfThisThread() - before;
    });
    receiver.join();
    EXPECT_EQ(-EAGAIN, received);
    // One wait is a sleep or two (an emulator's own work adds a few); a wait
    // in slices of 50 ms was 60.
    EXPECT_LT(sleeps, 20);
    ASSERT_TRUE(sim->sendFrame(0x9402, {}));
    EXPECT_EQ(0, requester.result()) << tembrolink_strerror(requester.result());
}

// A child that inherited a handle and closes it leaves the client's socket
// to the parent, whose requests the daemon still answers.
TEST_F(LinkFaultsTest, AForkedChildsCloseLeavesTheParentsSocket) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tembrolink_close(c1.handle);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    EXPECT_EQ(0, lstat(ownPath("c1").c_str(), &st));
    tembrolink_message reply{};
    EXPECT_EQ(0, tembrolink_request(*c1, 0x0240, nullptr, 0, kLinkWaitMs, &reply));
}

// Every result has words, INT_MIN (whose negation is no int) too; the two
// results of 1.1 say what they mean.
TEST(LinkErrors, EveryResultHasWords) {
    EXPECT_STREQ("unknown error", tembrolink_strerror(INT_MIN));
    EXPECT_STREQ("success", tembrolink_strerror(TEMBROLINK_FLAG_RESTARTED));
    EXPECT_NE(nullptr, std::strstr(tembrolink_strerror(-EAGAIN), "not sent"));
    EXPECT_NE(nullptr, std::strstr(tembrolink_strerror(-ECANCELED), "tembrolink_wake"));
    EXPECT_NE(nullptr, std::strstr(tembrolink_strerror(-ETIMEDOUT), "went out"));
    EXPECT_NE(nullptr, tembrolink_strerror(-EMFILE));
}

// -1 is the only timeout without a limit.
TEST(LinkTimeouts, OnlyMinusOneMeansNoLimit) {
    TempDir dir("tl-to");
    Link c1("c1", dir.path().c_str());
    Link otbr("otbr", dir.path().c_str());
    ASSERT_EQ(0, c1.opened) << tembrolink_strerror(c1.opened);
    ASSERT_EQ(0, otbr.opened) << tembrolink_strerror(otbr.opened);
    tembrolink_message message{};
    tembrolink_counter counter{};
    int64_t started = 0;
    for (const int timeout : {-2, -1000, INT_MIN}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(-EINVAL, tembrolink_request(*c1, 0x0210, nullptr, 0, timeout, &message));
        EXPECT_EQ(-EINVAL, tembrolink_request_datagram(*otbr, nullptr, 0, timeout, &message));
        EXPECT_EQ(-EINVAL, tembrolink_send(*c1, 0x0210, nullptr, 0, timeout));
        EXPECT_EQ(-EINVAL, tembrolink_receive(*c1, timeout, &message));
        EXPECT_EQ(-EINVAL, tembrolink_counters_timed(dir.path().c_str(), &counter, 1, timeout));
        EXPECT_EQ(-EINVAL, tembrolink_presence(*c1, dir.path().c_str(), timeout, &started));
    }
}

// Socket directories as long as a socket address allows for the client's
// path are served, by the library and the client tool alike; one character
// more is refused as too long, in words that say so.
TEST(LinkSocketDirectory, AsLongAsAnAddressHolds) {
    TempDir dir("tl-long");
    // c1's paths are "/tc_2_c1" and "/c1_2_tc" under the directory.
    const size_t suffix = std::strlen("/tc_2_c1");
    for (const size_t length : {89, 98, 99, 100}) {
        SCOPED_TRACE(length);
        std::string longDir = dir.path() + "/";
        longDir += std::string(length - longDir.size(), 'd');
        ASSERT_EQ(0, mkdir(longDir.c_str(), 0700)) << longDir;
        const bool fits = length + suffix <= 107;
        ChildProcess tool;
        ASSERT_TRUE(tool.start("tembroclient", {"-d", longDir, "-w", "0", "c1", "0001 0000"}, {},
                               ChildProcess::Collect::OutputAndErrors));
        EXPECT_EQ(1, tool.waitForExit(std::chrono::seconds(60)));
        const bool refusedAsLong =
            tool.output().count("socket path too long (a socket address holds at most 107") == 1;
        EXPECT_EQ(!fits, refusedAsLong);

        Link c1("c1", longDir.c_str());
        if (!fits) {
            EXPECT_EQ(-ENAMETOOLONG, c1.opened);
            continue;
        }
        ASSERT_EQ(0, c1.opened) << tembrolink_strerror(c1.opened);
        const std::string own = longDir + "/tc_2_c1";
        struct stat st;
        ASSERT_EQ(0, lstat(own.c_str(), &st)) << own;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0660u, st.st_mode & 07777);
        // Bound at its path: a frame sent there is received.
        ASSERT_EQ(0, tembro::test::LocalClientSocket::sendFromAnywhere(own, {0x7a, 0, 0, 1, 0x5a}));
        tembrolink_message message{};
        ASSERT_EQ(0, tembrolink_receive(*c1, kLinkWaitMs, &message));
        EXPECT_EQ(0x7a00, message.type);
        EXPECT_EQ(std::vector<uint8_t>{0x5a}, payloadOf(message));
        // Closed, it leaves nothing behind, of its socket or of the private
        // directory it was bound in.
        tembrolink_close(c1.handle);
        c1.handle = nullptr;
        EXPECT_EQ(0, rmdir(longDir.c_str())) << std::strerror(errno);
    }
}

}  // namespace
