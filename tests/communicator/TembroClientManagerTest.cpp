/*
 * Runs a TembroClientManager against real local sockets and the fixture's pty, and checks which
 * client it serves when. A datagram sent to a client's bind path is picked up on the manager's own
 * thread, passes through that client's receive and comes out on the pty, where the tests read the
 * order. The recording clients share one log with the test thread, so the log locks its list. The
 * last test instead calls start in a child process, because there it is expected to end the
 * process.
 */
#include "TembroClientManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientBridgeFixture.h"
#include "ForkedChild.h"
#include "LocalClientSocket.h"
#include "TempDir.h"

namespace {

// Notes each receive of the client before doing the real one.
class PollLog {
  public:
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }

  private:
    std::mutex mutex;
    std::vector<std::string> names;
};

// Holds a thread until the test opens it.
class Gate {
  public:
    // The flag, not the notification, decides: a release that comes before this call lets it
    // through at once, and a spurious wake-up goes back to waiting.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

class RecordingClient : public TembroClient {
  public:
    RecordingClient(std::string dest, std::string bind, TembroCommunicator& communicator,
                    std::string name, PollLog& log)
        : TembroClient(std::move(dest), std::move(bind), communicator),
          name(std::move(name)),
          log(log) {}

    // The name is logged before the gate is tried, so a test that sees the entry knows the thread
    // is inside this call and has not yet moved on to another client.
    int receive(unsigned char* buf, unsigned int size) override {
        log.add(name);
        // Taking the pointer out makes the hold good for one receive only; c1's second request
        // later passes straight through.
        if (Gate* held = gate.exchange(nullptr)) {
            held->pass();
        }
        return TembroClient::receive(buf, size);
    }

    // The next receive waits for `g` to open.
    void holdNextReceive(Gate& g) { gate = &g; }

  private:
    std::string name;
    PollLog& log;
    std::atomic<Gate*> gate{nullptr};
};

// Checks up to 1000 times, 10 ms apart, so a condition that never comes true costs about 10 s and
// a false instead of a hang.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

class TembroClientManagerTest : public ClientBridgeFixture {
  protected:
    // The fixture's list takes ownership; the reference stays good as the list grows, since the
    // client itself is on the heap and does not move.
    RecordingClient& recording(const std::string& name) {
        auto client = std::make_unique<RecordingClient>(destPath(name), bindPath(name),
                                                        communicator, name, log);
        RecordingClient& ref = *client;
        clients.push_back(std::move(client));
        return ref;
    }

    PollLog log;
};

TEST_F(TembroClientManagerTest, ServesWaitingClientsInRegistrationOrderUntilStopped) {
    const std::vector<std::string> order = {"c1", "kvp", "arq", "otbr", "sys"};
    TembroClientManager manager;
    std::vector<RecordingClient*> registered;
    for (const std::string& name : order) {
        registered.push_back(&recording(name));
        manager.registerClient(registered.back());
    }
    manager.start();

    // c1's first request holds the polling thread in its receive while the
    // others queue theirs in reverse order, c1 a second one last. One-byte
    // requests expect no reply, so nothing waits on the co-processor.
    Gate gate;
    registered[0]->holdNextReceive(gate);
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath("c1"), {0x01}));
    ASSERT_TRUE(waitFor([&] { return !log.snapshot().empty(); }));
    // Counts down, so sys sends 5 first and kvp 2 last: each byte is the client's place in the
    // registration order, while the arrival order is 1, 5, 4, 3, 2, 6.
    for (uint8_t i = 4; i >= 1; --i) {
        ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath(order[i]), {uint8_t(i + 1)}));
    }
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath("c1"), {0x06}));
    gate.release();

    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), pty.readBytes(6, 10000));
    manager.stop();
    EXPECT_EQ((std::vector<std::string>{"c1", "kvp", "arq", "otbr", "sys", "c1"}), log.snapshot());
    // After stop the thread has ended and the clients' sockets are closed.
    EXPECT_EQ(ECONNREFUSED,
              LocalClientSocket::sendFromAnywhere(bindPath("c1"), CoprocessorPty::frame(1, {})));
}

TEST_F(TembroClientManagerTest, IdleClientsAreNotPolledAndAStopEndsTheSleepingThread) {
    TembroClientManager manager;
    for (const char* name : {"c1", "kvp"}) {
        manager.registerClient(&recording(name));
    }
    manager.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    manager.stop();
    // Generous: the thread sleeps in its wait and must wake for the stop, not
    // for some period of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(log.snapshot().empty()) << "a client without a datagram was received from";

    TembroClientManager empty;
    empty.start();
    empty.stop();
}

TEST_F(TembroClientManagerTest, BusyClientGetsOneRequestPerPass) {
    TembroClientManager manager;
    manager.registerClient(&recording("busy"));
    manager.registerClient(&recording("calm"));
    LocalClientSocket busy(destPath("busy"));
    LocalClientSocket calm(destPath("calm"));
    manager.start();
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(0, busy.sendTo(bindPath("busy"), CoprocessorPty::frame(0x0100, {i})));
    }
    ASSERT_EQ(0, calm.sendTo(bindPath("calm"), CoprocessorPty::frame(0x0200, {0})));

    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> request = pty.readFrame(2000);
        // Two bytes of type, two of length and the one payload byte.
        ASSERT_EQ(5u, request.size());
        // Each request is answered with its type's top bit flipped, 0x0100 becoming 0x8100, and
        // the same payload byte, before the next one is read.
        pty.write(CoprocessorPty::frame(
            static_cast<uint16_t>((request[0] << 8 | request[1]) ^ 0x8000), {request[4]}));
        seen.push_back(request);
    }
    manager.stop();

    // The calm client's request comes no later than after one of the busy
    // client's: it is visited between any two of them.
    const std::vector<uint8_t> calmRequest = CoprocessorPty::frame(0x0200, {0});
    // Were the calm request missing, find would give the end, the index would be 4 and the check
    // below would fail.
    const auto at = std::find(seen.begin(), seen.end(), calmRequest) - seen.begin();
    EXPECT_LE(at, 1);
    EXPECT_EQ(std::vector<uint8_t>(CoprocessorPty::frame(0x0100, {3})), seen.back());
}

class TembroClientManagerStartTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }

    tembro::test::TempDir scratch{"tcb"};
};

TEST_F(TembroClientManagerStartTest, StartsClientsInOrderAndStopsAtTheFirstThatCannotBind) {
    // The clients and the manager live in the child, so a start that exits with status 1 leaves
    // the test running, and setenv changes only the child's environment.
    const ForkedResult result = ForkedChild::run([&] {
        setenv("STOWAGE_DIR", scratch.path().c_str(), 1);
        TembroCommunicator communicator("/nonexistent");
        TembroClient first(scratch.file("tc_2_a"), scratch.file("a_2_tc"), communicator);
        // The directory "missing" is never created, so this path cannot be bound.
        TembroClient broken(scratch.file("tc_2_b"), scratch.file("missing/b_2_tc"), communicator);
        TembroClient last(scratch.file("tc_2_c"), scratch.file("c_2_tc"), communicator);
        TembroClientManager manager;
        manager.registerClient(&first);
        manager.registerClient(&broken);
        manager.registerClient(&last);
        manager.start();
    });
    EXPECT_EQ(1, result.status);
    EXPECT_THAT(result.output, ::testing::HasSubstr("FATAL: unix domain socket bind failed"));
    struct stat st;
    // The first client's socket file shows that it was bound before the failure; the absence of
    // the third's shows that start went no further.
    EXPECT_EQ(0, lstat(scratch.file("a_2_tc").c_str(), &st));
    EXPECT_NE(0, lstat(scratch.file("c_2_tc").c_str(), &st));
}
