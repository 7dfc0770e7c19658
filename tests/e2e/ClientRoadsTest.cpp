// The real daemon with its five clients: local processes on the built-in
// socket pairs, the simulated co-processor on the built-in device path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DaemonFixture.h"
#include "Frames.h"
#include "LocalClientSocket.h"
#include "TembroConfig.h"
#include "TembroSim.h"
#include "stowage.h"

using namespace std::chrono_literals;
using tembro::test::ChildProcess;
using tembro::test::counting;
using tembro::test::frame;
using tembro::test::LocalClientSocket;
using testing::HasSubstr;

namespace {

// How long to watch for something that must not arrive.
constexpr int kQuietMs = 400;

const std::vector<std::string> kClients = {"c1", "kvp", "arq", "otbr", "sys"};

std::string ownPath(const std::string& client) {
    return std::string(kTembroSocketDir) + "/tc_2_" + client;
}
std::string daemonPath(const std::string& client) {
    return std::string(kTembroSocketDir) + "/" + client + "_2_tc";
}

class ClientRoads : public tembro::test::DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const std::string& client : kClients) {
            unlink(ownPath(client).c_str());
            unlink(daemonPath(client).c_str());
        }
        startSim();
    }

    // Starts the daemon and waits until its receive thread reads frames and
    // its clients are bound.
    void startDaemon() {
        DaemonFixture::startDaemon();
        ASSERT_FALSE(HasFatalFailure());
        syncLink();
        ASSERT_FALSE(HasFatalFailure());
        for (const std::string& client : kClients) {
            struct stat st;
            ASSERT_EQ(0, lstat(daemonPath(client).c_str(), &st)) << client;
        }
    }

    LocalClientSocket& client(const std::string& name) {
        auto& socket = sockets[name];
        if (!socket) {
            socket = std::make_unique<LocalClientSocket>(ownPath(name));
        }
        return *socket;
    }

    // The frames the co-processor has received, waiting for at least `count`.
    std::vector<SimFrame> coprocessorGot(size_t count) {
        EXPECT_TRUE(sim->waitForFrames(count, kWait)) << "expected " << count << " frames";
        return sim->receivedFrames();
    }

    std::map<std::string, std::unique_ptr<LocalClientSocket>> sockets;
};

TEST_F(ClientRoads, EveryClientsRequestIsAnsweredToThatClientAlone) {
    startDaemon();
    for (const std::string& name : kClients) {
        struct stat st;
        ASSERT_EQ(0, lstat(daemonPath(name).c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
        EXPECT_EQ(0660u, st.st_mode & 07777) << name;
        client(name);
    }
    const std::vector<std::string> framed = {"c1", "kvp", "arq", "sys"};
    for (size_t i = 0; i < framed.size(); ++i) {
        const uint16_t type = static_cast<uint16_t>(0x0210 + i);
        ASSERT_EQ(0, client(framed[i]).sendTo(daemonPath(framed[i]), frame(type, {uint8_t(i)})));
        // The simulator echoes the payload with the reply type.
        EXPECT_EQ(std::optional(frame(type ^ 0x8000, {uint8_t(i)})),
                  client(framed[i]).receive(30000))
            << framed[i];
    }
    // The border router's payload goes out as a 0x0900 frame; the 0x8900
    // reply ends the exchange but is not the router's to see.
    ASSERT_EQ(0, client("otbr").sendTo(daemonPath("otbr"), {0xB0, 0xB1}));
    const std::vector<SimFrame> got = coprocessorGot(5);
    EXPECT_EQ(0x0900, got.back().type);
    EXPECT_EQ((std::vector<uint8_t>{0xB0, 0xB1}), got.back().payload);
    for (const std::string& name : kClients) {
        EXPECT_EQ(std::nullopt, client(name).receive(kQuietMs)) << name << " got a stray frame";
    }
    EXPECT_EQ(0u, out().count("timeout waiting for response"));
}

TEST_F(ClientRoads, StandingFramesReachKvpWholeAndTheRouterAsPayload) {
    startDaemon();
    for (const std::string& name : kClients)
        client(name);

    sim->sendFrame(0x9401, {1, 2, 3, 4});
    sim->sendFrame(0x8901, {7, 8, 9});
    EXPECT_EQ(std::optional(frame(0x9401, {1, 2, 3, 4})), client("kvp").receive(30000));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{7, 8, 9}), client("otbr").receive(30000));
    for (const char* name : {"c1", "arq", "sys", "kvp", "otbr"}) {
        EXPECT_EQ(std::nullopt, client(name).receive(kQuietMs)) << name;
    }
}

TEST_F(ClientRoads, DatagramSizesAtTheEdges) {
    startDaemon();
    // Border router: an empty datagram is a request of its own, and 1280
    // bytes are a full frame.
    ASSERT_EQ(0, client("otbr").sendTo(daemonPath("otbr"), {}));
    ASSERT_EQ(0, client("otbr").sendTo(daemonPath("otbr"), counting(1280)));
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    // Plain client: an empty datagram is ignored; one over 1284 bytes is cut
    // to its first 1284, which here are a whole frame.
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), {}));
    std::vector<uint8_t> oversized = frame(0x0301, counting(1280));
    oversized.insert(oversized.end(), 16, 0xEE);
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), oversized));
    // Had the cut-off bytes gone out, this frame would not be read as one.
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0302, {0x42})));

    const std::vector<SimFrame> got = coprocessorGot(4);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(0x0900, got[0].type);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(0x0900, got[1].type);
    EXPECT_EQ(counting(1280), got[1].payload);
    EXPECT_EQ(0x0301, got[2].type);
    EXPECT_EQ(counting(1280), got[2].payload);
    EXPECT_EQ(0x0302, got[3].type);
    EXPECT_EQ(std::optional(frame(0x8301, counting(1280))), client("c1").receive(30000));
    EXPECT_EQ(std::optional(frame(0x8302, {0x42})), client("c1").receive(30000));
    EXPECT_EQ(0u, simLines.count("rx-"));
}

TEST_F(ClientRoads, LateReplyIsForwardedAndAnAbsentClientCostsNothing) {
    startDaemon();
    sim->setSilent(true);
    ASSERT_EQ(0, client("arq").sendTo(daemonPath("arq"), frame(0x0404, {4})));
    ASSERT_TRUE(out().waitFor("timeout waiting for response", kWait));
    sim->sendFrame(0x8404, {4});
    EXPECT_EQ(std::optional(frame(0x8404, {4})), client("arq").receive(30000));

    // sys has no process behind its path: its reply is dropped silently and
    // the daemon serves the next client as before.
    sim->setSilent(false);
    const size_t before = out().size();
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(daemonPath("sys"), frame(0x0505, {})));
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0606, {})));
    EXPECT_EQ(std::optional(frame(0x8606, {})), client("c1").receive(30000));
    EXPECT_EQ(0u, out().count("timeout waiting for response", before));
    EXPECT_FALSE(daemon.waitForExit(0ms).has_value());
}

TEST_F(ClientRoads, A1401RequestTakesOverKvpsStandingEntry) {
    startDaemon();
    client("kvp");
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x1401, {0x11})));
    EXPECT_EQ(std::optional(frame(0x9401, {0x11})), client("c1").receive(30000));
    EXPECT_EQ(std::nullopt, client("kvp").receive(kQuietMs));

    // Once the reply has been delivered, 0x9401 has no callback at all.
    const size_t before = out().size();
    sim->sendFrame(0x9401, {0x22});
    EXPECT_TRUE(out().waitForExact("no callback for type 9401", kWait, before));
    EXPECT_EQ(std::nullopt, client("kvp").receive(kQuietMs));
}

TEST_F(ClientRoads, ClientsArePolledInRegistrationOrder) {
    startDaemon();
    for (const std::string& name : kClients)
        client(name);
    sim->setSilent(true);
    // c1's request holds the polling thread in its 300 ms wait while the
    // others queue theirs in reverse order; they are then served in the
    // fixed order, c1 last again.
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0701, {})));
    ASSERT_TRUE(sim->waitForFrames(1, kWait));
    ASSERT_EQ(0, client("sys").sendTo(daemonPath("sys"), frame(0x0705, {})));
    ASSERT_EQ(0, client("otbr").sendTo(daemonPath("otbr"), {0x04}));
    ASSERT_EQ(0, client("arq").sendTo(daemonPath("arq"), frame(0x0703, {})));
    ASSERT_EQ(0, client("kvp").sendTo(daemonPath("kvp"), frame(0x0702, {})));
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0706, {})));

    const std::vector<SimFrame> got = coprocessorGot(6);
    std::vector<uint16_t> types;
    for (const SimFrame& f : got)
        types.push_back(f.type);
    EXPECT_EQ((std::vector<uint16_t>{0x0701, 0x0702, 0x0703, 0x0900, 0x0705, 0x0706}), types);
}

TEST_F(ClientRoads, PauseDuringTrafficKeepsClientsAndRegistrations) {
    startDaemon();
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0801, {})));
    EXPECT_EQ(std::optional(frame(0x8801, {})), client("c1").receive(30000));

    ASSERT_EQ(0, storeFlag("SYS_TC_PAUSE", 1, STOWAGE_VOLATILE));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (retrieveFlag("SYS_TC_PAUSED", STOWAGE_VOLATILE) != 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(10ms);
    }
    // While paused a request gets no reply, and the daemon says so.
    const size_t pausedAt = out().size();
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0802, {})));
    EXPECT_TRUE(out().waitFor("timeout waiting for response", kWait, pausedAt));

    ASSERT_EQ(0, storeFlag("SYS_TC_PAUSE", 0, STOWAGE_VOLATILE));
    const auto reopened = out().waitFor("opening ", kWait, pausedAt);
    ASSERT_TRUE(reopened.has_value());
    syncLink(*reopened);
    ASSERT_EQ(0, client("c1").sendTo(daemonPath("c1"), frame(0x0803, {3})));
    EXPECT_EQ(std::optional(frame(0x8803, {3})), client("c1").receive(30000));
    sim->sendFrame(0x9401, {9});
    EXPECT_EQ(std::optional(frame(0x9401, {9})), client("kvp").receive(30000));
}

TEST_F(ClientRoads, StaleSocketFilesFromAnEarlierRunAreReplaced) {
    for (const std::string& name : kClients) {
        // Bound, then left behind without a process.
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", daemonPath(name).c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        close(fd);
    }
    startDaemon();
    ASSERT_EQ(0, client("sys").sendTo(daemonPath("sys"), frame(0x0A01, {})));
    EXPECT_EQ(std::optional(frame(0x8A01, {})), client("sys").receive(30000));
}

TEST_F(ClientRoads, CommandLineToolSpeaksForAClient) {
    auto run = [](const std::vector<std::string>& args, ChildProcess& tool) {
        EXPECT_TRUE(tool.start("tembroclient", args));
        return tool.waitForExit(kWait).value_or(-1);
    };
    {
        ChildProcess tool;
        EXPECT_EQ(1, run({"c1", "0001 0000"}, tool)) << "no daemon yet";
    }
    startDaemon();
    {
        ChildProcess tool;
        EXPECT_EQ(0, run({"-w", "20000", "c1", "0001 0001 ab"}, tool));
        EXPECT_TRUE(tool.output().waitForExact("reply type 0x8001, payload 1 bytes: 80 01 00 01 ab",
                                               kWait));
    }
    {
        ChildProcess tool;
        // The 0x8900 reply is not the router's: no payload comes back.
        EXPECT_EQ(2, run({"-w", "1000", "otbr", "c0ffee"}, tool));
        EXPECT_EQ(0x0900, coprocessorGot(2).back().type);
        EXPECT_TRUE(tool.output().waitForExact("no reply within 1000 ms", kWait));
    }
    {
        ChildProcess listener;
        ASSERT_TRUE(listener.start("tembroclient", {"-l", "kvp"}));
        struct stat st;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (lstat(ownPath("kvp").c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(10ms);
        }
        sim->sendFrame(0x9401, {0x5A});
        EXPECT_TRUE(listener.output().waitForExact(
            "frame type 0x9401, payload 1 bytes: 94 01 00 01 5a", kWait));
    }
}

}  // namespace
