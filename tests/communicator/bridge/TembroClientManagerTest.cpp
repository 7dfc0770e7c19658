#include "bridge/TembroClientManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "tests/communicator/support/ClientBridgeFixture.h"
#include "tests/communicator/support/ForkedChild.h"
#include "tests/support/Frames.h"
#include "tests/support/LineLog.h"
#include "tests/support/LocalClientSocket.h"
#include "tests/support/TempDir.h"

using tembro::LocalClient;
using tembro::test::frame;
using tembro::test::LineLog;
using tembro::test::LocalClientSocket;
namespace clients = tembro::clients;

namespace {

// Notes each poll of the client, by name, before doing the real one. With a
// gate, every poll first waits for the gate to open.
class RecordingClient : public TembroClient {
  public:
    RecordingClient(std::string dest, std::string bind, TembroCommunicator& communicator,
                    std::string name, LineLog& polls, std::shared_future<void> gate)
        : TembroClient(std::move(dest), std::move(bind), communicator),
          name(std::move(name)),
          polls(polls),
          gate(std::move(gate)) {}

    int receive(unsigned char* buf, unsigned int size) override {
        if (gate.valid()) {
            gate.wait();
        }
        polls.add(name);
        return TembroClient::receive(buf, size);
    }

  private:
    std::string name;
    LineLog& polls;
    std::shared_future<void> gate;
};

}  // namespace

class TembroClientManagerTest : public ClientBridgeFixture {
  protected:
    RecordingClient& recording(const LocalClient& client, std::shared_future<void> gate = {}) {
        auto endpoint = std::make_unique<RecordingClient>(destPath(client), bindPath(client),
                                                          communicator, client.name, polls, gate);
        RecordingClient& ref = *endpoint;
        endpoints.push_back(std::move(endpoint));
        return ref;
    }

    LineLog polls;
};

TEST_F(TembroClientManagerTest, ServesWaitingClientsInRegistrationOrderUntilStopped) {
    // c1's first request holds the polling thread at the gate while the
    // others queue theirs in reverse order, c1 a second one last. One-byte
    // requests expect no reply, so nothing waits on the co-processor.
    std::promise<void> open;
    TembroClientManager manager;
    for (const LocalClient& client : clients::kAll) {
        std::shared_future<void> gate;
        if (&client == &clients::kAll[0]) {
            gate = open.get_future().share();
        }
        manager.registerClient(&recording(client, gate));
    }
    manager.start();
    const size_t count = std::size(clients::kAll);
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath(clients::kAll[0]), {0x01}));
    for (size_t i = count - 1; i >= 1; --i) {
        ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath(clients::kAll[i]),
                                                         {static_cast<uint8_t>(i + 1)}));
    }
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath(clients::kAll[0]),
                                                     {static_cast<uint8_t>(count + 1)}));
    open.set_value();

    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), pty.readBytes(count + 1, kWaitMs));
    manager.stop();
    std::vector<std::string> expected;
    for (const LocalClient& client : clients::kAll) {
        expected.push_back(client.name);
    }
    expected.push_back(clients::kAll[0].name);
    EXPECT_EQ(expected, polls.lines());
    // After stop the thread has ended and the clients' sockets are closed.
    EXPECT_EQ(ECONNREFUSED,
              LocalClientSocket::sendFromAnywhere(bindPath(clients::kC1), frame(0x0001, {})));
}

TEST_F(TembroClientManagerTest, IdleClientsAreNotPolledAndAStopEndsTheSleepingThread) {
    TembroClientManager manager;
    for (const LocalClient& client : clients::kAll) {
        manager.registerClient(&recording(client));
    }
    manager.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    manager.stop();
    // Generous: the thread sleeps in its wait and must wake for the stop, not
    // for some period of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(0u, polls.size()) << "a client without a datagram was received from";

    TembroClientManager empty;
    empty.start();
    empty.stop();
}

TEST_F(TembroClientManagerTest, BusyClientGetsOneRequestPerPass) {
    const LocalClient busyClient = otherClient("busy");
    const LocalClient calmClient = otherClient("calm");
    // The polling thread waits at the gate until every request is queued,
    // so what it does next does not depend on how fast the test is.
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    TembroClientManager manager;
    manager.registerClient(&recording(busyClient, gate));
    manager.registerClient(&recording(calmClient, gate));
    LocalClientSocket busy(destPath(busyClient));
    LocalClientSocket calm(destPath(calmClient));
    manager.start();
    for (uint8_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(0, busy.sendTo(bindPath(busyClient), frame(0x0100, {i})));
    }
    EXPECT_EQ(0, calm.sendTo(bindPath(calmClient), frame(0x0200, {0})));
    open.set_value();

    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> request = pty.readFrame(kWaitMs);
        ASSERT_EQ(5u, request.size());
        pty.write(frame(static_cast<uint16_t>(tembro::frame::readType(request.data()) ^
                                              tembro::frame::kReplyBit),
                        {request[4]}));
        seen.push_back(request);
    }
    manager.stop();

    // The calm client's request comes no later than after one of the busy
    // client's: it is visited between any two of them.
    const auto at = std::find(seen.begin(), seen.end(), frame(0x0200, {0})) - seen.begin();
    EXPECT_LE(at, 1);
    EXPECT_EQ(frame(0x0100, {3}), seen.back());
}

class TembroClientManagerStartTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }

    tembro::test::TempDir scratch{"tcb"};
};

TEST_F(TembroClientManagerStartTest, StartsClientsInOrderAndStopsAtTheFirstThatCannotBind) {
    const std::string dir = scratch.path();
    const ForkedResult result = ForkedChild::run([&] {
        setenv("STOWAGE_DIR", dir.c_str(), 1);
        TembroCommunicator communicator("/nonexistent");
        TembroClient first(clients::kC1.ownSocketPath(dir), clients::kC1.daemonSocketPath(dir),
                           communicator);
        TembroClient broken(clients::kKvp.ownSocketPath(dir),
                            clients::kKvp.daemonSocketPath(dir + "/missing"), communicator);
        TembroClient last(clients::kArq.ownSocketPath(dir), clients::kArq.daemonSocketPath(dir),
                          communicator);
        TembroClientManager manager;
        manager.registerClient(&first);
        manager.registerClient(&broken);
        manager.registerClient(&last);
        manager.start();
    });
    EXPECT_EQ(1, result.status);
    EXPECT_THAT(result.output, ::testing::HasSubstr("FATAL: unix domain socket bind failed"));
    struct stat st;
    EXPECT_EQ(0, lstat(clients::kC1.daemonSocketPath(dir).c_str(), &st));
    EXPECT_NE(0, lstat(clients::kArq.daemonSocketPath(dir).c_str(), &st));
}
