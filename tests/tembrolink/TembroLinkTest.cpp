// libtembrolink as a client process uses it: the real daemon, the simulated
// co-processor, the built-in socket directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tembrolink.h>
#include "base/TembroConfig.h"
#include "tests/support/TempDir.h"
#include "tests/tembrolink/LinkFixture.h"

using namespace std::chrono_literals;
using tembro::test::TempDir;

namespace {

constexpr int kWaitMs = tembro::test::kLinkWaitMs;
using tembro::test::Link;
using tembro::test::payloadOf;
using TembroLinkTest = tembro::test::LinkFixture;

// The plain round trip: the simulator answers with the same payload and the request's type with
// its top bit set, so 0x0210 comes back as 0x8210.
TEST_F(TembroLinkTest, RequestGetsItsReply) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    struct stat st;
    ASSERT_EQ(0, lstat((std::string(kTembroSocketDir) + "/tc_2_c1").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so an extra
    // bit of those would fail the test too.
    EXPECT_EQ(0660u, st.st_mode & 07777);

    const uint8_t payload[] = {0x11, 0x22, 0x33};
    tembrolink_message reply{};
    ASSERT_EQ(0, tembrolink_request(*c1, 0x0210, payload, sizeof payload, kWaitMs, &reply));
    EXPECT_EQ(TEMBROLINK_REPLY, reply.kind);
    EXPECT_EQ(0x8210, reply.type);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 3), payloadOf(reply));
    // The reply went straight to its request, so nothing is left for a later receive.
    EXPECT_EQ(0u, tembrolink_kept(*c1));
}

// A frame of the client's standing type that comes while its request waits
// is kept for the next receive, and the reply after it still answers.
TEST_F(TembroLinkTest, StandingFrameBeforeTheReplyIsKeptInOrder) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    // Silent, so that the test alone decides what comes before the reply.
    sim->setSilent(true);
    tembrolink_message reply{};
    int result = -1;
    std::thread requester([&] {
        const uint8_t asked[] = {0x05};
        result = tembrolink_request(*kvp, 0x1402, asked, sizeof asked, kWaitMs, &reply);
    });
    // Once the request has reached the simulator the requester has sent it and is owed a reply, so
    // the frames below arrive ahead of its answer.
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0xA1}));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0xA2}));
    ASSERT_TRUE(sim->sendFrame(0x9402, {0x05}));
    // The other thread writes result and reply, so they are read only after the join.
    requester.join();
    ASSERT_EQ(0, result) << tembrolink_strerror(result);
    EXPECT_EQ(TEMBROLINK_REPLY, reply.kind);
    EXPECT_EQ(0x9402, reply.type);
    EXPECT_EQ(std::vector<uint8_t>{0x05}, payloadOf(reply));

    EXPECT_EQ(2u, tembrolink_kept(*kvp));
    for (uint8_t expected : {0xA1, 0xA2}) {
        tembrolink_message standing{};
        // With a timeout of 0 this cannot wait for the line: the two frames must already be kept,
        // and must come out in the order they were sent, A1 before A2.
        ASSERT_EQ(0, tembrolink_receive(*kvp, 0, &standing));
        EXPECT_EQ(TEMBROLINK_STANDING, standing.kind);
        EXPECT_EQ(0x9401, standing.type);
        EXPECT_EQ(std::vector<uint8_t>{expected}, payloadOf(standing));
    }
    tembrolink_message none{};
    EXPECT_EQ(-EAGAIN, tembrolink_receive(*kvp, 0, &none));
}

// A request that gives up has still gone out. Its answer, 0x8230 for 0x0230, must then come
// through receive, marked as late and not as a standing frame.
TEST_F(TembroLinkTest, ReplyAfterTheTimeoutIsToldApart) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    sim->setSilent(true);
    tembrolink_message reply{};
    const uint8_t asked[] = {0x42};
    // The simulator is silent, so the 100 ms always run out; the frame sent further down is the
    // only answer there is.
    EXPECT_EQ(-ETIMEDOUT, tembrolink_request(*c1, 0x0230, asked, sizeof asked, 100, &reply));
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    // The daemon forwards a reply that comes after its own wait, too.
    ASSERT_TRUE(sim->sendFrame(0x8230, {0x42}));
    tembrolink_message late{};
    ASSERT_EQ(0, tembrolink_receive(*c1, kWaitMs, &late));
    EXPECT_EQ(TEMBROLINK_LATE_REPLY, late.kind);
    EXPECT_EQ(0x8230, late.type);
    EXPECT_EQ(std::vector<uint8_t>{0x42}, payloadOf(late));

    // Told apart once: the same type again is no longer awaited by anyone.
    sim->setSilent(false);
    // A late reply must not disturb what follows: the next request, of another type, gets its own
    // answer.
    ASSERT_EQ(0, tembrolink_request(*c1, 0x0231, asked, sizeof asked, kWaitMs, &reply));
    EXPECT_EQ(0x8231, reply.type);
}

// This client gives no type with its payload. The frame the simulator sees must carry 0x0900 all
// the same, and what comes back is the payload without a header.
TEST_F(TembroLinkTest, BorderRouterSpeaksBarePayloads) {
    Link otbr("otbr");
    startDaemonFor({&otbr});
    ASSERT_FALSE(HasFatalFailure());
    const uint8_t payload[] = {0x01, 0x02, 0x03};
    // Sent only: the daemon never forwards the border router's own reply.
    ASSERT_EQ(0, tembrolink_request_datagram(*otbr, payload, sizeof payload, 0, nullptr));
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    const SimFrame sent = sim->receivedFrames().at(0);
    EXPECT_EQ(0x0900, sent.type);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 3), sent.payload);

    ASSERT_TRUE(sim->sendFrame(0x8901, {0x07, 0x08, 0x09}));
    tembrolink_message standing{};
    ASSERT_EQ(0, tembrolink_receive(*otbr, kWaitMs, &standing));
    EXPECT_EQ(TEMBROLINK_STANDING, standing.kind);
    EXPECT_EQ(0x8901, standing.type);
    EXPECT_EQ((std::vector<uint8_t>{0x07, 0x08, 0x09}), payloadOf(standing));

    // Waiting: the next payload answers.
    sim->setReplyType(0x0900, 0x8901);
    tembrolink_message reply{};
    ASSERT_EQ(0, tembrolink_request_datagram(*otbr, payload, sizeof payload, kWaitMs, &reply));
    EXPECT_EQ(TEMBROLINK_REPLY, reply.kind);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 3), payloadOf(reply));
}

// No daemon is started here, so -EINVAL can only come from the library's own look at the
// arguments. A request that got as far as sending would end like the last one, with -ENOENT or
// -ECONNREFUSED.
TEST_F(TembroLinkTest, EachClientSpeaksOnlyItsOwnKindOfRequest) {
    Link otbr("otbr");
    Link c1("c1");
    ASSERT_EQ(0, otbr.opened);
    ASSERT_EQ(0, c1.opened);
    tembrolink_message reply{};
    // One byte over the limit, the smallest payload that must be refused.
    const uint8_t big[TEMBROLINK_MAX_PAYLOAD + 1] = {};
    EXPECT_EQ(-EINVAL, tembrolink_request(*otbr, 0x0210, nullptr, 0, 10, &reply));
    EXPECT_EQ(-EINVAL, tembrolink_request_datagram(*c1, nullptr, 0, 10, &reply));
    EXPECT_EQ(-EINVAL, tembrolink_request(*c1, 0x0210, big, sizeof big, 10, &reply));
    EXPECT_EQ(-EINVAL, tembrolink_request_datagram(*otbr, big, sizeof big, 10, &reply));
    // Nothing listens yet: the daemon is not running.
    const int absent = tembrolink_request(*c1, 0x0210, nullptr, 0, 10, &reply);
    // The first when there is no socket file, the second when an earlier daemon left its file
    // behind with nothing bound to it.
    EXPECT_TRUE(absent == -ENOENT || absent == -ECONNREFUSED) << tembrolink_strerror(absent);
}

TEST_F(TembroLinkTest, ReceiveOnAQuietLineWaitsItsTimeout) {
    Link arq("arq");
    startDaemonFor({&arq});
    ASSERT_FALSE(HasFatalFailure());
    tembrolink_message message{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-EAGAIN, tembrolink_receive(*arq, 200, &message));
    // Only the lower bound is checked, since a loaded machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(-EAGAIN, tembrolink_receive(*arq, 0, &message));
}

// For a client that runs its own poll loop: the descriptor is quiet while nothing has come and
// readable once a frame has.
TEST_F(TembroLinkTest, DescriptorShowsAFrameToPoll) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    pollfd readable{tembrolink_descriptor(*kvp), POLLIN, 0};
    ASSERT_GE(readable.fd, 0);
    EXPECT_EQ(0, poll(&readable, 1, 0));
    ASSERT_TRUE(sim->sendFrame(0x9401, {0x99}));
    ASSERT_EQ(1, poll(&readable, 1, kWaitMs));
    tembrolink_message standing{};
    // Poll has said there is a frame, so a receive that does not wait must find it.
    ASSERT_EQ(0, tembrolink_receive(*kvp, 0, &standing));
    EXPECT_EQ(TEMBROLINK_STANDING, standing.kind);
    EXPECT_EQ(std::vector<uint8_t>{0x99}, payloadOf(standing));
}

// One thread receives the standing frames while two others make requests on
// the same client, as the header allows: every reply reaches its request and
// every standing frame the receiver, in order.
TEST_F(TembroLinkTest, TwoThreadsShareOneClient) {
    Link kvp("kvp");
    startDaemonFor({&kvp});
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kStanding = 40;
    constexpr int kRequests = 20;
    // Touched by the receiver alone until it is joined, so it needs no lock.
    std::vector<int> received;
    std::thread receiver([&] {
        while (static_cast<int>(received.size()) < kStanding) {
            tembrolink_message message{};
            const int result = tembrolink_receive(*kvp, kWaitMs, &message);
            if (result != 0) {
                ADD_FAILURE() << tembrolink_strerror(result);
                // Ends the thread instead of trying again, so that a lost frame fails the test and
                // does not keep the join below waiting for ever.
                return;
            }
            EXPECT_EQ(TEMBROLINK_STANDING, message.kind);
            received.push_back(message.payload[0]);
        }
    });
    auto requests = [&](uint16_t firstType) {
        for (int i = 0; i < kRequests; ++i) {
            const uint8_t asked[] = {static_cast<uint8_t>(i)};
            // The two requesters use 0x0300 to 0x0313 and 0x0400 to 0x0413. No type is used twice,
            // so a reply handed to the wrong thread shows in its type.
            const uint16_t type = static_cast<uint16_t>(firstType + i);
            tembrolink_message reply{};
            const int result = tembrolink_request(*kvp, type, asked, 1, kWaitMs, &reply);
            ASSERT_EQ(0, result) << tembrolink_strerror(result);
            EXPECT_EQ(type ^ 0x8000, reply.type);
            EXPECT_EQ(std::vector<uint8_t>{asked[0]}, payloadOf(reply));
        }
    };
    std::thread requester(requests, 0x0300);
    std::thread otherRequester(requests, 0x0400);
    // Sent while both requesters are at work, so that standing frames and replies mix on the one
    // socket.
    for (int i = 0; i < kStanding; ++i) {
        EXPECT_TRUE(sim->sendFrame(0x9401, {static_cast<uint8_t>(i)}));
    }
    requester.join();
    otherRequester.join();
    receiver.join();
    std::vector<int> expected;
    for (int i = 0; i < kStanding; ++i) {
        expected.push_back(i);
    }
    // Each payload is its frame's number, 0 to 39, so this one comparison finds a frame lost,
    // doubled or out of order.
    EXPECT_EQ(expected, received);
}

TEST_F(TembroLinkTest, CountersComeFromTheMonitor) {
    Link c1("c1");
    startDaemonFor({&c1});
    ASSERT_FALSE(HasFatalFailure());
    tembrolink_message reply{};
    ASSERT_EQ(0, tembrolink_request(*c1, 0x0210, nullptr, 0, kWaitMs, &reply));
    std::vector<tembrolink_counter> counters(256);
    const int count = tembrolink_counters(nullptr, counters.data(), counters.size());
    ASSERT_GT(count, 0) << tembrolink_strerror(count);
    // The count is checked against the room given before it is used as an index.
    ASSERT_LE(static_cast<size_t>(count), counters.size());
    // A counter missing from the list leaves -2, which a failure message tells apart from a
    // counter that stands at 0.
    int64_t forwarded = -2;
    for (int i = 0; i < count; ++i) {
        if (std::string(counters[i].name) == "c1.requests_forwarded") {
            forwarded = counters[i].value;
        }
    }
    // The daemon was started for this test and has had one request from this client.
    EXPECT_EQ(1, forwarded);
    // Asking for none tells how many there are.
    EXPECT_EQ(count, tembrolink_counters(nullptr, nullptr, 0));
}

TEST_F(TembroLinkTest, OpenRefusesANameNotInTheTable) {
    Link unknown("c2");
    EXPECT_EQ(-EINVAL, unknown.opened);
    // A refused open leaves no handle behind, and its error text has to name the client as the
    // trouble.
    EXPECT_EQ(nullptr, unknown.handle);
    EXPECT_NE(nullptr, std::strstr(tembrolink_strerror(unknown.opened), "client"));
}

TEST_F(TembroLinkTest, ALiveClientIsNotTakenOverAndCloseRemovesOnlyItsOwnSocket) {
    const std::string path = std::string(kTembroSocketDir) + "/tc_2_sys";
    {
        Link first("sys");
        ASSERT_EQ(0, first.opened);
        Link second("sys");
        // The first client is still open, so its socket file must stay where it is and the second
        // open must fail.
        EXPECT_EQ(-EADDRINUSE, second.opened);
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st));
    }
    struct stat st;
    // Both have been closed at the end of the block, and the file has gone with them.
    EXPECT_NE(0, lstat(path.c_str(), &st));
    // A file left by a process that died is replaced.
    {
        Link first("sys");
        ASSERT_EQ(0, first.opened);
        // A second hard link keeps the socket's file when close removes the first name. Renamed
        // back, it is what a killed process leaves: a socket file with nothing bound to it.
        ASSERT_EQ(0, link(path.c_str(), (path + ".kept").c_str()));
    }
    ASSERT_EQ(0, rename((path + ".kept").c_str(), path.c_str()));
    Link again("sys");
    EXPECT_EQ(0, again.opened) << tembrolink_strerror(again.opened);
}

// Directories the client would not know its sockets are safe in.
TEST(TembroLinkDirectory, RefusesADirectoryAnotherUserCouldHaveFilled) {
    TempDir dir("tl-dir");
    Link ownedByMe("c1", dir.path().c_str());
    EXPECT_EQ(0, ownedByMe.opened) << tembrolink_strerror(ownedByMe.opened);

    // Anyone may now add, remove or rename files here, so another user could put a socket under a
    // client's name.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    Link worldWritable("arq", dir.path().c_str());
    EXPECT_EQ(-EPERM, worldWritable.opened);

    // Still writable by all, but the sticky bit lets only a file's owner, the directory's owner or
    // root remove or rename it, and that is enough for open to accept.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 01777));
    Link sticky("arq", dir.path().c_str());
    EXPECT_EQ(0, sticky.opened) << tembrolink_strerror(sticky.opened);

    // Back to a mode that is accepted, so that the owner alone can be the reason for the refusal
    // below.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    if (chown(dir.path().c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot give a directory to another user here (not root): "
                     << std::strerror(errno);
    }
    Link othersDirectory("sys", dir.path().c_str());
    EXPECT_EQ(-EPERM, othersDirectory.opened);
    // A directory that is not there is told apart from one that is refused.
    EXPECT_EQ(-ENOENT, Link("sys", (dir.path() + "/none").c_str()).opened);
}

}  // namespace
