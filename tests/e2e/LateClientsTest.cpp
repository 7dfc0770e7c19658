// Clients that are a moment behind, or far behind, or whose socket changes
// under the daemon: the real daemon, its clients' processes played by the
// test, the simulated co-processor. As on the controller, where one core
// runs the daemon and every client, a client does not read while frames
// for it come.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "counts/CounterNames.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/ClientsFixture.h"
#include "tests/support/Frames.h"
#include "tests/support/LocalClientSocket.h"

namespace counters = tembro::counters;

using namespace std::chrono_literals;
using tembro::test::frame;
using tembro::test::LocalClientSocket;
namespace message = tembro::message;
namespace limits = tembro::limits;

namespace {

constexpr int kWaitMs = 30000;
// How long to watch for something that must not arrive.
constexpr int kQuietMs = 400;
constexpr const char* kTimeoutLine = "timeout waiting for response";
// The daemon's line at the start of a run of drops at a client's full queue.
constexpr const char* kDroppingLine = "wait for the client to read";

// kvp's standing frame number `n`: the number in the first two bytes of its
// payload of `payload` bytes (at least 2) shows order.
std::vector<uint8_t> numbered(size_t n, size_t payload = 2) {
    std::vector<uint8_t> bytes = tembro::test::counting(payload);
    bytes[0] = static_cast<uint8_t>(n >> 8);
    bytes[1] = static_cast<uint8_t>(n & 0xFF);
    return frame(message::kKvpEvent, bytes);
}

// Frames `first` to `first + count - 1`, back to back.
std::vector<uint8_t> numberedRun(size_t first, size_t count, size_t payload = 2) {
    std::vector<uint8_t> bytes;
    for (size_t n = first; n < first + count; ++n) {
        const std::vector<uint8_t> one = numbered(n, payload);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// Reads numbered frames from `socket` until `count` came or none comes for
// `quietMs`; the numbers, in the order they came.
std::vector<size_t> readNumbered(LocalClientSocket& socket, size_t count, int quietMs) {
    std::vector<size_t> got;
    while (got.size() < count) {
        const std::optional<std::vector<uint8_t>> datagram = socket.receive(quietMs);
        if (!datagram) {
            break;
        }
        const std::vector<uint8_t>& d = *datagram;
        got.push_back(d.size() >= 6 ? size_t{d[4]} << 8 | d[5] : SIZE_MAX);
    }
    return got;
}

// 0, 1, ... count - 1.
std::vector<size_t> upTo(size_t count) {
    std::vector<size_t> numbers(count);
    for (size_t n = 0; n < count; ++n) {
        numbers[n] = n;
    }
    return numbers;
}

class LateClients : public tembro::test::ClientsFixture {
  protected:
    // Numbered frames from `first` on, in parts that the driver stand-in's
    // receive buffer holds, each dispatched before the next is sent: these
    // tests are about the way to the client, not about how soon the daemon
    // reads the line.
    void sendInParts(size_t first, size_t count) {
        constexpr size_t kPart = 500;  // 3000 bytes
        for (size_t sent = 0; sent < count; sent += kPart) {
            const size_t from = out().size();
            sim->sendRaw(numberedRun(first + sent, std::min(kPart, count - sent)));
            syncLink(from);
        }
    }

    // A socket of the client `name` made beside its path and renamed onto
    // it, so that the path names the new socket in one step, while the old
    // one stays open: a process that binds its path anew.
    std::unique_ptr<LocalClientSocket> bindAnew(
        const std::string& name, const std::function<void(const std::string&)>& beforeRename = {}) {
        const std::string path = ownPath(name);
        const std::string aside = path + ".new";
        auto socket = std::make_unique<LocalClientSocket>(aside);
        if (beforeRename) {
            beforeRename(aside);
        }
        EXPECT_EQ(0, rename(aside.c_str(), path.c_str()));
        return socket;
    }
};

TEST_F(LateClients, AReaderThatIsLateGetsEveryFrameOfABurstInOrder) {
    startDaemon();
    constexpr size_t kFrames = 500;
    sim->sendRaw(numberedRun(0, kFrames));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(upTo(kFrames), readNumbered(client("kvp"), kFrames, kWaitMs));
    const Counters counted = stats();
    EXPECT_EQ(0, counted.at(counters::client("kvp", &ClientCounters::droppedQueueFull)));
    EXPECT_EQ(static_cast<long long>(kFrames),
              counted.at(counters::client("kvp", &ClientCounters::standingDelivered)));
}

TEST_F(LateClients, AReaderThatNeverReadsKeepsTheBoundAndTheOthersAreServed) {
    startDaemon();
    constexpr size_t kFrames = limits::kClientQueueFrames + 300;
    const size_t from = out().size();
    sendInParts(0, kFrames);

    // kvp's queue is at its bound; c1's requests are answered within their
    // wait all the same.
    for (uint8_t i = 0; i < 5; ++i) {
        const uint16_t type = static_cast<uint16_t>(0x0230 + i);
        ASSERT_EQ(0, request("c1", frame(type, {i})));
        EXPECT_EQ(std::optional(frame(type ^ tembro::frame::kReplyBit, {i})),
                  client("c1").receive(kWaitMs));
    }
    EXPECT_EQ(0u, out().count(kTimeoutLine, from));
    const Counters whileFull = stats();
    EXPECT_EQ(static_cast<long long>(limits::kClientQueueFrames),
              whileFull.at(counters::client("kvp", &ClientCounters::queueHighWater)));

    // What kvp's socket held and the queue kept come, the first frames of
    // the burst in order; the rest were dropped and counted, with one line.
    const std::vector<size_t> got = readNumbered(client("kvp"), kFrames, kQuietMs);
    ASSERT_GE(got.size(), limits::kClientQueueFrames);
    EXPECT_EQ(upTo(got.size()), got);
    const Counters after = stats();
    EXPECT_EQ(static_cast<long long>(got.size()),
              after.at(counters::client("kvp", &ClientCounters::standingDelivered)));
    EXPECT_EQ(static_cast<long long>(kFrames - got.size()),
              after.at(counters::client("kvp", &ClientCounters::droppedQueueFull)));
    EXPECT_EQ(static_cast<long long>(limits::kClientQueueFrames),
              after.at(counters::client("kvp", &ClientCounters::queueHighWater)));
    EXPECT_EQ(1u, out().count(kDroppingLine, from));
}

TEST_F(LateClients, AReplyComesAfterTheStandingFramesQueuedBeforeIt) {
    startDaemon();
    constexpr size_t kFrames = 100;
    size_t from = out().size();
    sim->sendRaw(numberedRun(0, kFrames));
    syncLink(from);

    // kvp asks while it is behind: the reply ends its request's wait, and
    // waits behind the frames that came first.
    from = out().size();
    const std::vector<uint8_t> request = frame(0x0110, {0xAA});
    ASSERT_EQ(0, this->request("kvp", request));
    ASSERT_TRUE(simLines.waitFor("tx 8110", kWait));
    syncLink(from);

    EXPECT_EQ(upTo(kFrames), readNumbered(client("kvp"), kFrames, kWaitMs));
    EXPECT_EQ(std::optional(frame(0x8110, {0xAA})), client("kvp").receive(kWaitMs));
    EXPECT_EQ(0u, out().count(kTimeoutLine, from));
    EXPECT_EQ(1, stats().at(counters::client("kvp", &ClientCounters::repliesDelivered)));
}

TEST_F(LateClients, AClientThatGoesAwayHasItsWaitingFramesDroppedAndCounted) {
    startDaemon();
    constexpr size_t kFrames = 200;
    const size_t from = out().size();
    sim->sendRaw(numberedRun(0, kFrames));
    syncLink(from);
    const long long waiting = stats().at(counters::client("kvp", &ClientCounters::framesQueued));
    ASSERT_GT(waiting, 0);

    // The process ends: its socket closes and its file goes.
    sockets.erase("kvp");
    ASSERT_TRUE(waitForCounter(counters::client("kvp", &ClientCounters::droppedAbsent), waiting));
    const Counters after = stats();
    EXPECT_EQ(waiting, after.at(counters::client("kvp", &ClientCounters::droppedAbsent)));
    EXPECT_EQ(static_cast<long long>(kFrames),
              after.at(counters::client("kvp", &ClientCounters::standingDelivered)) +
                  after.at(counters::client("kvp", &ClientCounters::droppedAbsent)));
    EXPECT_EQ(0, after.at(counters::client("kvp", &ClientCounters::droppedQueueFull)));
}

TEST_F(LateClients, AClientThatBindsItsPathAnewGetsItsNextFramesThere) {
    startDaemon();
    sim->sendFrame(message::kKvpEvent, {1});
    ASSERT_EQ(std::optional(frame(message::kKvpEvent, {1})), client("kvp").receive(kWaitMs));
    const long long changes = stats().at(counters::client("kvp", &ClientCounters::socketChanges));

    // kvp's process binds its path anew; its old socket stays open.
    const std::unique_ptr<LocalClientSocket> renewed = bindAnew("kvp");
    ASSERT_TRUE(
        waitForCounter(counters::client("kvp", &ClientCounters::socketChanges), changes + 1));
    sim->sendFrame(message::kKvpEvent, {2});
    EXPECT_EQ(std::optional(frame(message::kKvpEvent, {2})), renewed->receive(kWaitMs));
    EXPECT_EQ(std::nullopt, client("kvp").receive(kQuietMs));
}

TEST_F(LateClients, AnOutsidersSocketAtThePathGetsNothingAlsoAfterARebinding) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a socket to another user";
    }
    startDaemon();
    sim->sendFrame(message::kKvpEvent, {1});
    ASSERT_EQ(std::optional(frame(message::kKvpEvent, {1})), client("kvp").receive(kWaitMs));
    const long long changes = stats().at(counters::client("kvp", &ClientCounters::socketChanges));

    // A socket of another user's takes the path, kvp's own socket still open.
    const std::unique_ptr<LocalClientSocket> outsider = bindAnew(
        "kvp", [](const std::string& path) { ASSERT_EQ(0, chown(path.c_str(), 65534, 65534)); });
    ASSERT_TRUE(
        waitForCounter(counters::client("kvp", &ClientCounters::socketChanges), changes + 1));
    const size_t from = out().size();
    sim->sendFrame(message::kKvpEvent, {2});
    syncLink(from);
    EXPECT_EQ(std::nullopt, outsider->receive(kQuietMs)) << "a frame reached another user's socket";
    EXPECT_EQ(std::nullopt, client("kvp").receive(0)) << "a frame went to a socket off the path";
    EXPECT_EQ(1, stats().at(counters::client("kvp", &ClientCounters::droppedAbsent)));

    // kvp binds its path anew: frames reach it there, none the outsider.
    const std::unique_ptr<LocalClientSocket> renewed = bindAnew("kvp");
    ASSERT_TRUE(
        waitForCounter(counters::client("kvp", &ClientCounters::socketChanges), changes + 2));
    sim->sendFrame(message::kKvpEvent, {3});
    EXPECT_EQ(std::optional(frame(message::kKvpEvent, {3})), renewed->receive(kWaitMs));
    EXPECT_EQ(std::nullopt, outsider->receive(0));
}

// The controller has one core: the daemon, the co-processor's side and the
// client processes take turns on it. Everything this test starts runs on
// one CPU, and ahead of whatever else this machine runs (a lower nice value,
// where allowed), which the controller does not have to share its core with.
class LateClientsOnOneCore : public LateClients {
  protected:
    void SetUp() override {
#ifdef TEMBRO_E2E_SLOWER_THAN_THE_LINE
        GTEST_SKIP() << TEMBRO_E2E_SLOWER_THAN_THE_LINE;
#endif
        ASSERT_EQ(0, sched_getaffinity(0, sizeof everyCpu, &everyCpu));
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &everyCpu)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Threads and processes started from here on inherit both.
        if (first == CPU_SETSIZE || sched_setaffinity(0, sizeof one, &one) != 0) {
            GTEST_SKIP() << "this test cannot be held to one CPU here";
        }
        pinned = true;
        niceBefore = getpriority(PRIO_PROCESS, 0);
        setpriority(PRIO_PROCESS, 0, kAheadOfTheRest);
        LateClients::SetUp();
    }
    void TearDown() override {
        LateClients::TearDown();
        if (pinned) {
            setpriority(PRIO_PROCESS, 0, niceBefore);
            sched_setaffinity(0, sizeof everyCpu, &everyCpu);
        }
    }

    static constexpr int kAheadOfTheRest = -10;
    cpu_set_t everyCpu{};
    bool pinned = false;
    int niceBefore = 0;
};

TEST_F(LateClientsOnOneCore, StandingFramesPacedAtTheLineRateReachTheClientWhole) {
    startDaemon();
    // kvp's usual 16 payload bytes: 4608 frames a second at 921600 bit/s.
    constexpr size_t kFrames = 2000;
    constexpr size_t kPayload = 16;
    // Each frame is written when a line at its rate would have carried it;
    // the driver stand-in carries bytes at the line rate itself.
    const double frameSeconds =
        10.0 * static_cast<double>(numbered(0, kPayload).size()) / lineRate();
    std::thread coprocessor([&] {
        const auto start = std::chrono::steady_clock::now();
        size_t written = 0;
        while (written < kFrames) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const size_t due =
                onDriver() ? kFrames
                           : std::min(kFrames, static_cast<size_t>(elapsed / frameSeconds) + 1);
            if (due > written) {
                sim->sendRaw(numberedRun(written, due - written, kPayload));
                written = due;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // kvp's process reads as it is given the CPU.
    const std::vector<size_t> got = readNumbered(client("kvp"), kFrames, kWaitMs);
    coprocessor.join();
    EXPECT_EQ(upTo(kFrames), got);
    EXPECT_EQ(0, stats().at(counters::client("kvp", &ClientCounters::droppedQueueFull)));
}

}  // namespace
