// The real daemon with its five clients: local processes on the built-in
// socket pairs, the simulated co-processor on the built-in device path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <stowage.h>
#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/ClientsFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Frames.h"
#include "tests/support/LocalClientSocket.h"
#include "tools/tembrosim/TembroSim.h"

using namespace std::chrono_literals;
using tembro::LocalClient;
using tembro::frame::kReplyBit;
using tembro::test::ChildProcess;
using tembro::test::counting;
using tembro::test::frame;
using tembro::test::LocalClientSocket;
namespace clients = tembro::clients;
namespace message = tembro::message;

namespace {

// How long to watch for something that must not arrive.
constexpr int kQuietMs = 400;
// Generous bound for what must come: the daemon may run under an emulator or
// a sanitizer on a loaded machine.
constexpr int kWaitMs = 30000;

class ClientRoads : public tembro::test::ClientsFixture {
  protected:
    // The frames the co-processor has received, waiting for at least `count`.
    std::vector<SimFrame> coprocessorGot(size_t count) {
        EXPECT_TRUE(sim->waitForFrames(count, kWait)) << "expected " << count << " frames";
        return sim->receivedFrames();
    }
};

// "no callback for type TTTT" as the daemon reports a frame of `type`.
std::string unmatchedLine(uint16_t type) {
    char line[40];
    snprintf(line, sizeof line, "no callback for type %04X", type);
    return line;
}

TEST_F(ClientRoads, EveryClientsRequestIsAnsweredToThatClientAlone) {
    startDaemon();
    const size_t before = out().size();
    for (const LocalClient& c : clients::kAll) {
        struct stat st;
        ASSERT_EQ(0, lstat(daemonPath(c.name).c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
        EXPECT_EQ(0660u, st.st_mode & 07777) << c.name;
    }
    uint8_t framed = 0;
    for (const LocalClient& c : clients::kAll) {
        if (c.speaks != LocalClient::Speaks::Frames) {
            continue;
        }
        const uint16_t type = static_cast<uint16_t>(0x0210 + framed);
        ASSERT_EQ(0, request(c.name, frame(type, {framed})));
        // The simulator echoes the payload with the reply type.
        EXPECT_EQ(std::optional(frame(type ^ kReplyBit, {framed})), client(c.name).receive(kWaitMs))
            << c.name;
        ++framed;
    }
    // The border router's payload goes out as a frame of its request type;
    // the reply to that ends the exchange but is not the router's to see.
    ASSERT_EQ(0, request(clients::kOtbr.name, {0xB0, 0xB1}));
    const std::vector<SimFrame> got = coprocessorGot(framed + 1u);
    EXPECT_EQ(message::kBorderRouterRequest, got.back().type);
    EXPECT_EQ((std::vector<uint8_t>{0xB0, 0xB1}), got.back().payload);

    // Once the daemon has read past the last reply, everything it forwarded
    // is in the clients' sockets, and every reply has met the entry its
    // request made (an unmatched one would have been reported).
    char lastReply[8];
    snprintf(lastReply, sizeof lastReply, "tx %04X", message::kBorderRouterRequest ^ kReplyBit);
    ASSERT_TRUE(simLines.waitFor(lastReply, kWait));
    syncLink(before);
    EXPECT_EQ(0u, out().count(unmatchedLine(message::kBorderRouterRequest ^ kReplyBit), before));
    for (const LocalClient& c : clients::kAll) {
        EXPECT_EQ(std::nullopt, client(c.name).receive(kQuietMs)) << c.name << " got a stray frame";
    }
}

TEST_F(ClientRoads, StandingFramesReachKvpWholeAndTheRouterAsPayload) {
    startDaemon();
    sim->sendFrame(message::kKvpEvent, {1, 2, 3, 4});
    sim->sendFrame(message::kBorderRouterData, {7, 8, 9});
    EXPECT_EQ(std::optional(frame(message::kKvpEvent, {1, 2, 3, 4})),
              client(clients::kKvp.name).receive(kWaitMs));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{7, 8, 9}),
              client(clients::kOtbr.name).receive(kWaitMs));
    // Both frames have been dispatched once the daemon has read past them.
    syncLink();
    for (const LocalClient& c : clients::kAll) {
        EXPECT_EQ(std::nullopt, client(c.name).receive(kQuietMs)) << c.name;
    }
}

TEST_F(ClientRoads, DatagramSizesAtTheEdges) {
    using tembro::frame::kMaxLength;
    using tembro::frame::kMaxPayloadLength;
    startDaemon();
    // Border router: an empty datagram is a request of its own, and a payload
    // of the largest size makes a full frame.
    ASSERT_EQ(0, request("otbr", {}));
    ASSERT_EQ(0, request("otbr", counting(kMaxPayloadLength)));
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    // Plain client: an empty datagram is ignored; one longer than a frame is
    // cut to the largest frame, which here is a whole one.
    ASSERT_EQ(0, request("c1", {}));
    std::vector<uint8_t> oversized = frame(0x0301, counting(kMaxPayloadLength));
    oversized.insert(oversized.end(), 16, 0xEE);
    ASSERT_GT(oversized.size(), kMaxLength);
    ASSERT_EQ(0, request("c1", oversized));
    // Had the cut-off bytes gone out, this frame would not be read as one.
    ASSERT_EQ(0, request("c1", frame(0x0302, {0x42})));

    const std::vector<SimFrame> got = coprocessorGot(4);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(message::kBorderRouterRequest, got[0].type);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(message::kBorderRouterRequest, got[1].type);
    EXPECT_EQ(counting(kMaxPayloadLength), got[1].payload);
    EXPECT_EQ(0x0301, got[2].type);
    EXPECT_EQ(counting(kMaxPayloadLength), got[2].payload);
    EXPECT_EQ(0x0302, got[3].type);
    EXPECT_EQ(std::optional(frame(0x8301, counting(kMaxPayloadLength))),
              client("c1").receive(kWaitMs));
    EXPECT_EQ(std::optional(frame(0x8302, {0x42})), client("c1").receive(kWaitMs));
    EXPECT_EQ(0u, simLines.count("rx-"));
}

TEST_F(ClientRoads, LateReplyIsForwardedAndAnAbsentClientCostsNothing) {
    // sys has no process behind its path.
    startDaemon({"arq", "c1"});
    sim->setSilent(true);
    ASSERT_EQ(0, request("arq", frame(0x0404, {4})));
    ASSERT_TRUE(out().waitFor("timeout waiting for response", kWait));
    sim->sendFrame(0x8404, {4});
    EXPECT_EQ(std::optional(frame(0x8404, {4})), client("arq").receive(kWaitMs));

    // sys's reply is dropped without a word, and the daemon serves the next
    // client as before.
    sim->setSilent(false);
    const size_t before = out().size();
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(daemonPath("sys"), frame(0x0505, {})));
    ASSERT_TRUE(sim->waitForFrames(2, kWait));
    ASSERT_EQ(0, request("c1", frame(0x0606, {})));
    EXPECT_EQ(std::optional(frame(0x8606, {})), client("c1").receive(kWaitMs));
    syncLink(before);
    const std::vector<std::string> lines = out().lines();
    for (size_t i = before; i < lines.size(); ++i) {
        // Besides the probes' lines, only a reply wait that a loaded machine
        // let run out may be reported; that is not what this is about.
        if (lines[i].rfind("no callback for type 0F", 0) != 0 &&
            lines[i] != "timeout waiting for response") {
            ADD_FAILURE() << "unexpected line: " << lines[i];
        }
    }
    EXPECT_FALSE(daemon.waitForExit(0ms).has_value());
}

TEST_F(ClientRoads, AReplyOfAStandingTypeGoesToTheRequesterAndTheStandingRouteStays) {
    struct Case {
        const char* requester;
        uint16_t requestType;
        const char* standingClient;
        // What the standing client gets of a later unsolicited frame.
        bool bare;
    };
    // kvp's own request, another client's request of kvp's standing type, and
    // a request whose reply type is the border router's.
    const Case cases[] = {
        {"kvp", message::kKvpRequest, "kvp", false},
        {"c1", message::kKvpRequest, "kvp", false},
        {"c1", message::kBorderRouterData ^ kReplyBit, "otbr", true},
    };
    startDaemon();
    const size_t from = out().size();
    uint8_t mark = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requester) + " asks with type " + std::to_string(c.requestType));
        const uint16_t replyType = c.requestType ^ kReplyBit;
        const std::vector<uint8_t> payload = {++mark, 0xA1, 0xA2};
        ASSERT_EQ(0, request(c.requester, frame(c.requestType, payload)));
        EXPECT_EQ(std::optional(frame(replyType, payload)), client(c.requester).receive(kWaitMs));

        const std::vector<uint8_t> unsolicited = {++mark, 0xB1, 0xB2};
        sim->sendFrame(replyType, unsolicited);
        EXPECT_EQ(std::optional(c.bare ? unsolicited : frame(replyType, unsolicited)),
                  client(c.standingClient).receive(kWaitMs));
        for (const std::string& name : allClients()) {
            EXPECT_EQ(std::nullopt, client(name).receive(0)) << name << " got a stray frame";
        }
    }
    EXPECT_EQ(0u, out().count("no callback", from));
}

TEST_F(ClientRoads, ClientsArePolledInRegistrationOrder) {
    startDaemon();
    // c1's request holds the polling thread in its reply wait, the
    // co-processor keeping the reply back, while the others queue theirs in
    // reverse order and c1 a second one. The reply then ends the wait, and
    // the requests are served in the fixed order, one per client and pass,
    // c1's second last. Queueing must fit in the reply wait: should the test
    // be held up for longer, the wait runs out first (and the daemon says
    // so), the attempt shows nothing and is made again.
    for (uint16_t attempt = 0; attempt < 5; ++attempt) {
        const uint16_t base = static_cast<uint16_t>(0x0700 + 0x10 * attempt);
        const size_t framesBefore = sim->receivedFrames().size();
        const size_t linesBefore = out().size();
        sim->setSilent(true);
        ASSERT_EQ(0, request("c1", frame(base + 1)));
        ASSERT_TRUE(sim->waitForFrames(framesBefore + 1, kWait));
        ASSERT_EQ(0, request("sys", frame(base + 5)));
        ASSERT_EQ(0, request("otbr", {static_cast<uint8_t>(attempt)}));
        ASSERT_EQ(0, request("arq", frame(base + 3)));
        ASSERT_EQ(0, request("kvp", frame(base + 2)));
        ASSERT_EQ(0, request("c1", frame(base + 6)));
        sim->setSilent(false);
        sim->sendFrame((base + 1) ^ kReplyBit, {});

        const std::vector<SimFrame> got = coprocessorGot(framesBefore + 6);
        ASSERT_EQ(framesBefore + 6, got.size());
        // A reply wait that ran out was reported before the next request
        // went out, so before the probe's line.
        syncLink(linesBefore);
        if (out().count("timeout waiting for response", linesBefore) != 0) {
            continue;
        }
        std::vector<uint16_t> types;
        for (size_t i = framesBefore; i < got.size(); ++i) {
            types.push_back(got[i].type);
        }
        EXPECT_EQ((std::vector<uint16_t>{
                      static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2),
                      static_cast<uint16_t>(base + 3), message::kBorderRouterRequest,
                      static_cast<uint16_t>(base + 5), static_cast<uint16_t>(base + 6)}),
                  types);
        return;
    }
    FAIL() << "c1's reply wait ran out before four datagrams could be queued, every time";
}

TEST_F(ClientRoads, PauseDuringTrafficKeepsClientsAndRegistrations) {
    startDaemon();
    ASSERT_EQ(0, request("c1", frame(0x0801, {})));
    EXPECT_EQ(std::optional(frame(0x8801, {})), client("c1").receive(kWaitMs));

    ASSERT_EQ(0, storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE));
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 1));
    // While paused a request gets no reply, and the daemon says so.
    const size_t pausedAt = out().size();
    ASSERT_EQ(0, request("c1", frame(0x0802, {})));
    EXPECT_TRUE(out().waitFor("timeout waiting for response", kWait, pausedAt));

    ASSERT_NO_FATAL_FAILURE(resumeLink(pausedAt));
    ASSERT_EQ(0, request("c1", frame(0x0803, {3})));
    EXPECT_EQ(std::optional(frame(0x8803, {3})), client("c1").receive(kWaitMs));
    sim->sendFrame(message::kKvpEvent, {9});
    EXPECT_EQ(std::optional(frame(message::kKvpEvent, {9})), client("kvp").receive(kWaitMs));
}

TEST_F(ClientRoads, StaleSocketFilesFromAnEarlierRunAreReplaced) {
    for (const LocalClient& c : clients::kAll) {
        // Bound, then left behind without a process.
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", daemonPath(c.name).c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        close(fd);
    }
    // startDaemon waits until the daemon has bound its own sockets in their
    // place.
    startDaemon();
    ASSERT_EQ(0, request("sys", frame(0x0A01, {})));
    EXPECT_EQ(std::optional(frame(0x8A01, {})), client("sys").receive(kWaitMs));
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
    // The tool is the client process here: the test binds no client socket.
    startDaemon({});
    {
        ChildProcess tool;
        EXPECT_EQ(0, run({"-w", "20000", "c1", "0001 0001 ab"}, tool));
        EXPECT_TRUE(tool.output().waitForExact("reply type 0x8001, payload 1 bytes: 80 01 00 01 ab",
                                               kWait));
    }
    {
        ChildProcess tool;
        // The reply to the router's request is not the router's: no payload
        // comes back.
        EXPECT_EQ(2, run({"-w", "1000", "otbr", "c0ffee"}, tool));
        EXPECT_EQ(message::kBorderRouterRequest, coprocessorGot(2).back().type);
        EXPECT_TRUE(tool.output().waitForExact("no reply within 1000 ms", kWait));
    }
    {
        ChildProcess listener;
        ASSERT_TRUE(listener.start("tembroclient", {"-l", "kvp"}));
        // The listener's socket exists before the frame is sent.
        struct stat st;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (lstat(ownPath("kvp").c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(10ms);
        }
        sim->sendFrame(message::kKvpEvent, {0x5A});
        EXPECT_TRUE(listener.output().waitForExact(
            "frame type 0x9401, payload 1 bytes: 94 01 00 01 5a", kWait));
    }
}

TEST_F(ClientRoads, APauseRescuesALinkWhoseCoprocessorStoppedReading) {
    startDaemon();
    sim->setDeaf(true);
    // Requests the co-processor never reads fill the line. Each ends with its
    // reply wait; the one that finds the line full first waits for it to
    // take bytes again, and gives up with one line.
    bool stalled = false;
    for (int i = 0; i < 200 && !stalled; ++i) {
        const size_t before = out().size();
        ASSERT_EQ(0, request("c1", frame(0x0B01, counting(1280))));
        ASSERT_TRUE(out().waitFor("timeout waiting for response", kWait, before));
        stalled = out().count("TC-WRITE", before) > 0;
    }
    ASSERT_TRUE(stalled) << "the line never filled up";
    {
        // Each write given up is counted as the line it printed says.
        ChildProcess stats;
        ASSERT_TRUE(stats.start("tembroclient", {"stats"}));
        ASSERT_EQ(std::optional(0), stats.waitForExit(kWait));
        EXPECT_TRUE(stats.output().waitForExact(
            "link.writes_stalled " + std::to_string(out().count("TC-WRITE: the line took no byte")),
            kWait));
    }

    // Another request stalls on the full line while a pause is asked for.
    ASSERT_EQ(0, request("c1", frame(0x0B02, counting(1280))));
    ASSERT_EQ(0, storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE));
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 1)) << "the pause never completed";

    // The co-processor recovers (and has forgotten what it was sent); the
    // resume brings the link back with nothing left locked.
    sim->setDeaf(false);
    const size_t pausedAt = out().size();
    ASSERT_NO_FATAL_FAILURE(resumeLink(pausedAt));
    ASSERT_EQ(0, request("c1", frame(0x0B03, {3})));
    EXPECT_EQ(std::optional(frame(0x8B03, {3})), client("c1").receive(kWaitMs));
    sim->sendFrame(message::kKvpEvent, {9});
    EXPECT_EQ(std::optional(frame(message::kKvpEvent, {9})), client("kvp").receive(kWaitMs));
}

}  // namespace
