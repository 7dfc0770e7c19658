// The daemon's monitor socket end to end: the real daemon, its clients'
// processes and the simulated co-processor, asked through the real
// tembroclient, the capture decoded by tshark with the project's dissector.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stowage.h>
#include "base/TembroConfig.h"
#include "counts/CounterNames.h"
#include "protocol/CaptureReader.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/ClientsFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Frames.h"
#include "tests/support/MonitorPeer.h"
#include "tests/support/TempDir.h"

namespace counters = tembro::counters;

using namespace std::chrono_literals;
using tembro::LocalClient;
using tembro::test::ChildProcess;
using tembro::test::counting;
using tembro::test::frame;
using tembro::test::MonitorPeer;
namespace clients = tembro::clients;
namespace message = tembro::message;

namespace {

constexpr int kWaitMs = 30000;

// One decoded record: the dissector's fields as tshark prints them.
struct Decoded {
    std::string direction, client, outcome, type, length;
    bool operator==(const Decoded& o) const {
        return direction == o.direction && client == o.client && outcome == o.outcome &&
               type == o.type && length == o.length;
    }
};
std::ostream& operator<<(std::ostream& out, const Decoded& d) {
    return out << "{" << d.direction << " " << d.client << " " << d.outcome << " " << d.type << " "
               << d.length << "}";
}

std::string typeText(uint16_t type) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", type);
    return text;
}

const std::string kMonitorPath = tembro::monitor::socketPath(kTembroMonitorDir);

bool fileHasBytes(const std::string& path, size_t count) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= count;
}

class MonitorRoads : public tembro::test::ClientsFixture {
  protected:
    void SetUp() override {
        ClientsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        startDaemon();
        ASSERT_FALSE(HasFatalFailure());
        // The monitor is bound last: once it answers, the daemon is whole.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (MonitorPeer().connectTo(kMonitorPath) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the monitor never answered";
            std::this_thread::sleep_for(10ms);
        }
    }

    // `tembroclient capture -w PCAP` in `capture`, once it has subscribed
    // (the stream's header is in the file).
    void startCapture(ChildProcess& capture, const std::string& pcap) {
        ASSERT_TRUE(capture.start("tembroclient", {"capture", "-w", pcap}, {},
                                  ChildProcess::Collect::OutputAndErrors));
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!fileHasBytes(pcap, tembro::capture::kGlobalHeaderLength)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture never started";
            std::this_thread::sleep_for(10ms);
        }
    }
};

// tshark's reading of `pcap` with the dissector, one record a line.
std::vector<Decoded> decode(const std::string& pcap, std::string* error) {
    const std::string command =
        "tshark -X lua_script:" TEMBRO_TEST_SOURCE_DIR "/tools/wireshark/tembro.lua -r '" + pcap +
        "' -T fields -E separator=/t -e tembro.direction -e tembro.client "
        "-e tembro.outcome -e tembro.type -e tembro.length 2>&1";
    std::vector<Decoded> records;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        *error = "cannot run tshark";
        return records;
    }
    char line[512];
    while (fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        if (text.find("Running as user") != std::string::npos) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream in(text);
        std::string field;
        while (std::getline(in, field, '\t')) {
            fields.push_back(field);
        }
        fields.resize(5);
        if (fields[0].empty() || fields[0].find_first_not_of("0123456789") != std::string::npos) {
            *error += text + "\n";
            continue;
        }
        records.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    if (pclose(out) != 0) {
        *error += "tshark failed (is it installed? scripts/install-deps.sh installs it)";
    }
    return records;
}

// What a capture file holds after its global header: line records, and
// the records lost as the monitor's notes told them.
struct CaptureCount {
    uint64_t records = 0;
    uint64_t lost = 0;
};
CaptureCount countCapture(const std::string& pcap) {
    std::ifstream in(pcap, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CaptureCount count;
    CaptureReader reader;
    EXPECT_TRUE(reader.read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            [&count](const tembro::capture::Record& r) {
                                if (r.isLostNote()) {
                                    count.lost += r.lost();
                                } else {
                                    ++count.records;
                                }
                            }))
        << reader.fault();
    return count;
}

TEST_F(MonitorRoads, AfterTrafficOfEveryKindEveryCounterAndTheCaptureTellWhatWasDone) {
    const Counters before = stats();
    ASSERT_FALSE(before.empty()) << "tembroclient stats failed";
    tembro::test::TempDir scratch("tembro-cap");
    const std::string pcap = scratch.file("link.pcap");
    ChildProcess capture;
    ASSERT_NO_FATAL_FAILURE(startCapture(capture, pcap));

    Counters expected;
    std::vector<Decoded> records;
    const auto number = [](const char* name) {
        return std::to_string(tembro::capture::clientNumber(name));
    };
    // Direction 0 from the co-processor, 1 to it; outcomes as LinkCapture.h.
    const auto sent = [&](const char* name, uint16_t type, size_t payload, const char* outcome) {
        records.push_back({"1", number(name), outcome, typeText(type), std::to_string(payload)});
        if (std::string(outcome) == "7") {
            expected[counters::link(&LinkCounters::framesSent)] += 1;
            expected[counters::link(&LinkCounters::bytesSent)] +=
                static_cast<long long>(4 + payload);
        }
        expected[counters::client(name, &ClientCounters::requestsForwarded)] += 1;
    };
    const auto came = [&](const char* name, uint16_t type, size_t payload, const char* outcome) {
        records.push_back(
            {"0", name ? number(name) : "0", outcome, typeText(type), std::to_string(payload)});
        expected[counters::link(&LinkCounters::framesReceived)] += 1;
        expected[counters::link(&LinkCounters::bytesReceived)] +=
            static_cast<long long>(4 + payload);
    };

    // A request and its reply.
    ASSERT_EQ(0, request("c1", frame(0x0201, {1})));
    ASSERT_EQ(std::optional(frame(0x8201, {1})), client("c1").receive(kWaitMs));
    sent("c1", 0x0201, 1, "7");
    came("c1", 0x8201, 1, "0");
    expected[counters::client("c1", &ClientCounters::repliesDelivered)] += 1;

    // A reply that comes after the wait has run out.
    sim->setSilent(true);
    size_t from = out().size();
    ASSERT_EQ(0, request("arq", frame(0x0404, {4})));
    ASSERT_TRUE(out().waitFor("timeout waiting for response", kWait, from));
    sim->sendFrame(0x8404, {4});
    ASSERT_EQ(std::optional(frame(0x8404, {4})), client("arq").receive(kWaitMs));
    sim->setSilent(false);
    sent("arq", 0x0404, 1, "7");
    came("arq", 0x8404, 1, "0");
    expected[counters::client("arq", &ClientCounters::replyWaitsRunOut)] += 1;
    expected[counters::client("arq", &ClientCounters::repliesLate)] += 1;

    // Standing frames, whole to kvp and bare to the border router, whose own
    // request's reply ends its wait but is not for it to see.
    sim->sendFrame(message::kKvpEvent, {1, 2, 3});
    ASSERT_EQ(std::optional(frame(message::kKvpEvent, {1, 2, 3})), client("kvp").receive(kWaitMs));
    came("kvp", message::kKvpEvent, 3, "0");
    expected[counters::client("kvp", &ClientCounters::standingDelivered)] += 1;
    ASSERT_EQ(0, request("otbr", {0xB0, 0xB1}));
    ASSERT_TRUE(simLines.waitFor("tx 8900", kWait));
    sent("otbr", message::kBorderRouterRequest, 2, "7");
    came("otbr", message::kBorderRouterRequest ^ tembro::frame::kReplyBit, 2, "6");
    sim->sendFrame(message::kBorderRouterData, {7, 8, 9});
    ASSERT_EQ(std::optional(std::vector<uint8_t>{7, 8, 9}), client("otbr").receive(kWaitMs));
    came("otbr", message::kBorderRouterData, 3, "0");
    expected[counters::client("otbr", &ClientCounters::standingDelivered)] += 1;

    // A frame nobody takes, a rejected header, a payload cut short, a header
    // cut short.
    from = out().size();
    sim->sendFrame(0x7401, {});
    ASSERT_TRUE(out().waitFor("no callback for type 7401", kWait, from));
    came(nullptr, 0x7401, 0, "1");
    expected[counters::link(&LinkCounters::framesWithoutCallback)] += 1;
    sim->sendOversizeHeader(0x0101, 1281);
    ASSERT_TRUE(out().waitFor("TC-HEADER", kWait, from));
    records.push_back({"0", "0", "2", typeText(0x0101), "1281"});
    expected[counters::link(&LinkCounters::headersRejected)] += 1;
    expected[counters::link(&LinkCounters::bytesReceived)] += 4;
    sim->sendTruncated(0x0102, 10, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(out().waitFor("error: could not get value 6 10", kWait, from));
    records.push_back({"0", "0", "3", typeText(0x0102), "10"});
    expected[counters::link(&LinkCounters::payloadsIncomplete)] += 1;
    expected[counters::link(&LinkCounters::bytesReceived)] += 10;
    sim->sendRaw({0x01});
    ASSERT_TRUE(
        waitForCounter(counters::link(&LinkCounters::partialHeadersDropped),
                       before.at(counters::link(&LinkCounters::partialHeadersDropped)) + 1));
    records.push_back({"0", "0", "3", "", ""});
    expected[counters::link(&LinkCounters::partialHeadersDropped)] += 1;
    expected[counters::link(&LinkCounters::bytesReceived)] += 1;

    // A deaf client: kvp's process reads nothing while a burst comes. Its
    // socket takes what it can, the daemon's queue for it the next
    // kClientQueueFrames, and the rest is dropped and counted.
    constexpr long long kBound = static_cast<long long>(tembro::limits::kClientQueueFrames);
    constexpr long long kBurst = kBound + 40;
    const long long kvpBefore =
        before.at(counters::client("kvp", &ClientCounters::standingDelivered)) +
        before.at(counters::client("kvp", &ClientCounters::droppedQueueFull)) +
        before.at(counters::client("kvp", &ClientCounters::framesQueued)) + 1;
    // In parts that the driver stand-in's receive buffer holds, each read
    // before the next goes, so that no byte of it is lost on the line.
    constexpr long long kPart = 500;
    for (long long sent = 0; sent < kBurst; sent += kPart) {
        const long long part = std::min(kPart, kBurst - sent);
        sim->sendBurst(message::kKvpEvent, {5}, static_cast<size_t>(part));
        ASSERT_TRUE(waitForCounter(counters::link(&LinkCounters::framesReceived),
                                   before.at(counters::link(&LinkCounters::framesReceived)) +
                                       expected[counters::link(&LinkCounters::framesReceived)] +
                                       sent + part));
    }
    const auto dispatched = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const Counters now = stats();
        if (now.at(counters::client("kvp", &ClientCounters::standingDelivered)) +
                now.at(counters::client("kvp", &ClientCounters::droppedQueueFull)) +
                now.at(counters::client("kvp", &ClientCounters::framesQueued)) ==
            kvpBefore + kBurst) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), dispatched) << "the burst was not dispatched";
    }
    long long read = 0;
    while (client("kvp").receive(200)) {
        ++read;
    }
    ASSERT_GT(read, kBound);
    ASSERT_LT(read, kBurst);
    const long long atOnce = read - kBound;
    for (long long i = 0; i < kBurst; ++i) {
        came("kvp", message::kKvpEvent, 1, i < atOnce ? "0" : i < read ? "11" : "4");
    }
    expected[counters::client("kvp", &ClientCounters::standingDelivered)] += read;
    expected[counters::client("kvp", &ClientCounters::framesQueued)] += kBound;
    expected[counters::client("kvp", &ClientCounters::queueHighWater)] +=
        kBound;  // from 0: it never waited before
    expected[counters::client("kvp", &ClientCounters::droppedQueueFull)] += kBurst - read;

    // Datagrams out of shape: empty (ignored), two frames in one (the length
    // field says less than the datagram holds: forwarded as it is, and the
    // second reply has no taker), longer than a frame (cut to one).
    ASSERT_EQ(0, request("c1", {}));
    from = out().size();
    ASSERT_EQ(0, request("c1", {0x02, 0x03, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00}));
    ASSERT_EQ(std::optional(frame(0x8203)), client("c1").receive(kWaitMs));
    ASSERT_TRUE(out().waitFor("no callback for type 8204", kWait, from));
    records.push_back({"1", number("c1"), "7", "0x0203,0x0204", "0,0"});
    expected[counters::link(&LinkCounters::framesSent)] += 1;
    expected[counters::link(&LinkCounters::bytesSent)] += 8;
    expected[counters::client("c1", &ClientCounters::requestsForwarded)] += 1;
    came("c1", 0x8203, 0, "0");
    came(nullptr, 0x8204, 0, "1");
    expected[counters::client("c1", &ClientCounters::repliesDelivered)] += 1;
    expected[counters::link(&LinkCounters::framesWithoutCallback)] += 1;
    std::vector<uint8_t> oversized = frame(0x0301, counting(1280));
    oversized.insert(oversized.end(), 6, 0xEE);
    ASSERT_EQ(0, request("c1", oversized));
    ASSERT_EQ(std::optional(frame(0x8301, counting(1280))), client("c1").receive(kWaitMs));
    sent("c1", 0x0301, 1280, "7");
    came("c1", 0x8301, 1280, "0");
    expected[counters::client("c1", &ClientCounters::repliesDelivered)] += 1;
    expected[counters::client("c1", &ClientCounters::datagramsShort)] += 1;
    expected[counters::client("c1", &ClientCounters::datagramsLengthMismatch)] += 1;
    expected[counters::client("c1", &ClientCounters::datagramsLong)] += 1;

    // A request while the link is paused is not written.
    ASSERT_EQ(0, storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE));
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 1));
    from = out().size();
    ASSERT_EQ(0, request("c1", frame(0x0802)));
    ASSERT_TRUE(out().waitFor("timeout waiting for response", kWait, from));
    sent("c1", 0x0802, 0, "9");
    expected[counters::client("c1", &ClientCounters::replyWaitsRunOut)] += 1;
    expected[counters::link(&LinkCounters::writesWhileDown)] += 1;
    expected[counters::link(&LinkCounters::pauses)] += 1;
    ASSERT_EQ(0, storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE));
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 0));
    expected[counters::link(&LinkCounters::resumes)] += 1;
    ASSERT_EQ(0, request("c1", frame(0x0803)));
    ASSERT_EQ(std::optional(frame(0x8803)), client("c1").receive(kWaitMs));
    sent("c1", 0x0803, 0, "7");
    came("c1", 0x8803, 0, "0");
    expected[counters::client("c1", &ClientCounters::repliesDelivered)] += 1;

    const Counters after = stats();
    ASSERT_FALSE(after.empty());
    for (const auto& [name, value] : after) {
        if (name == counters::link(counters::kUpMs) ||
            name == counters::link(counters::kSinceLastFrameMs)) {
            continue;
        }
        EXPECT_EQ(expected[name], value - before.at(name)) << name;
    }
    EXPECT_GT(after.at(counters::link(counters::kUpMs)),
              before.at(counters::link(counters::kUpMs)));
    EXPECT_GE(after.at(counters::link(counters::kSinceLastFrameMs)), 0);
    EXPECT_LE(after.at(counters::link(counters::kSinceLastFrameMs)),
              after.at(counters::link(counters::kUpMs)));

    // Every record is in the file before the capture is stopped.
    const auto written = std::chrono::steady_clock::now() + kWait;
    while (countCapture(pcap).records < records.size() &&
           std::chrono::steady_clock::now() < written) {
        std::this_thread::sleep_for(20ms);
    }
    kill(capture.pid(), SIGINT);
    EXPECT_EQ(std::optional(0), capture.waitForExit(kWait));
    std::string error;
    const std::vector<Decoded> decoded = decode(pcap, &error);
    EXPECT_EQ("", error);
    ASSERT_EQ(records.size(), decoded.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i], decoded[i]) << "record " << i + 1;
    }
}

TEST_F(MonitorRoads, ASubscriberThatStopsReadingThenLeavesHearsOfEveryLoss) {
    const Counters before = stats();
    ASSERT_FALSE(before.empty()) << "tembroclient stats failed";
    tembro::test::TempDir scratch("tembro-cap");
    const std::string pcap = scratch.file("link.pcap");
    ChildProcess capture;
    ASSERT_NO_FATAL_FAILURE(startCapture(capture, pcap));
    // It stops reading while far more than its socket and its queue hold
    // comes. (On the driver stand-in a busy machine may overrun the line:
    // whatever the daemon makes of it is recorded all the same.)
    ASSERT_EQ(0, kill(capture.pid(), SIGSTOP));
    sim->sendBurst(message::kKvpEvent, counting(1280), 600);
    // Once another subscriber has the record of a marker sent after the
    // burst, the monitor has handed every earlier record to the first.
    MonitorPeer second;
    ASSERT_EQ(0, second.connectTo(kMonitorPath));
    ASSERT_TRUE(second.say("capture\n"));
    const size_t start = 3 + tembro::capture::kGlobalHeaderLength;
    ASSERT_EQ(start, second.read(start, kWait).size());
    const std::vector<uint8_t> marker = frame(message::kKvpEvent, {0xEE});
    // The status line and the file header were read above.
    CaptureReader stream(CaptureReader::Start::Record);
    bool markerCame = false;
    // One a second: a marker that an overrun took is followed by another.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
    while (!markerCame && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(sim->sendFrame(message::kKvpEvent, {0xEE}));
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (!markerCame && std::chrono::steady_clock::now() < until) {
            const std::string bytes = second.read(1, 200ms);
            ASSERT_TRUE(stream.read(
                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                [&](const tembro::capture::Record& r) {
                    markerCame =
                        markerCame || std::vector<uint8_t>(r.bytes, r.bytes + r.length) == marker;
                }))
                << stream.fault();
        }
    }
    ASSERT_TRUE(markerCame) << "no marker's record came";

    // It goes on, and leaves.
    ASSERT_EQ(0, kill(capture.pid(), SIGCONT));
    ASSERT_EQ(0, kill(capture.pid(), SIGINT));
    EXPECT_EQ(std::optional(0), capture.waitForExit(kWait));
    const std::optional<size_t> ended = capture.output().waitFor("capture ended: ", kWait);
    ASSERT_TRUE(ended);
    unsigned long long records = 0;
    unsigned long long lost = 0;
    ASSERT_EQ(2, sscanf(capture.output().lines()[*ended].c_str(),
                        "tembroclient: capture ended: %llu records, %llu lost by the daemon",
                        &records, &lost))
        << capture.output().lines()[*ended];
    EXPECT_GT(lost, 0u) << "it kept up after all: the test shows nothing";
    const CaptureCount inFile = countCapture(pcap);
    EXPECT_EQ(records, inFile.records);
    EXPECT_EQ(lost, inFile.lost);

    // Every record the line made while it captured was got or told of: one
    // for each frame received whole, header refused, or frame cut short.
    const Counters after = stats();
    ASSERT_FALSE(after.empty());
    const auto grew = [&](const std::string& name) { return after.at(name) - before.at(name); };
    EXPECT_EQ(grew(counters::link(&LinkCounters::framesReceived)) +
                  grew(counters::link(&LinkCounters::headersRejected)) +
                  grew(counters::link(&LinkCounters::payloadsIncomplete)) +
                  grew(counters::link(&LinkCounters::partialHeadersDropped)),
              static_cast<long long>(records + lost));
    EXPECT_EQ(static_cast<long long>(lost),
              grew(counters::capture(&CaptureCounters::lostBufferFull)) +
                  grew(counters::capture(&CaptureCounters::lostQueueFull)));
}

// The monitor's thread in the daemon, found by its name; its CPU time and
// wake-ups so far.
struct ThreadUse {
    unsigned long long ticks = 0;
    unsigned long long switches = 0;
    bool operator==(const ThreadUse& o) const { return ticks == o.ticks && switches == o.switches; }
};
std::optional<ThreadUse> monitorThreadUse(pid_t daemon) {
    const std::string tasks = "/proc/" + std::to_string(daemon) + "/task/";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<ThreadUse> use;
    while (const dirent* entry = readdir(dir)) {
        const std::string task = tasks + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "tc-monitor") {
            continue;
        }
        // stat: utime and stime are fields 14 and 15, counted after the
        // command's closing parenthesis.
        std::ifstream statFile(task + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)),
                               std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        ThreadUse found;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) {
                found.ticks += std::stoull(field);
            }
        }
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                found.switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
        use = found;
    }
    closedir(dir);
    return use;
}

TEST_F(MonitorRoads, AfterFiftyCapturesWhileFramesFlowTheMonitorSleeps) {
    ASSERT_TRUE(monitorThreadUse(daemon.pid())) << "no thread named tc-monitor in the daemon";
    // Frames flow throughout, past half the shared buffer between two takes
    // now and then: what a capture that ends just then must not leave awake.
    std::atomic<bool> flowing{true};
    std::thread coprocessor([&] {
        while (flowing) {
            sim->sendBurst(message::kKvpEvent, counting(1200), 40);
        }
    });
    for (int i = 0; i < 50; ++i) {
        MonitorPeer subscriber;
        ASSERT_EQ(0, subscriber.connectTo(kMonitorPath));
        ASSERT_TRUE(subscriber.say("capture\n"));
        // Half of them end once they have a record or two, half at once.
        const size_t start = 3 + tembro::capture::kGlobalHeaderLength + (i % 2);
        ASSERT_LE(start, subscriber.read(start, kWait).size());
    }
    // Asleep: over a whole second, not one wake-up nor one tick of CPU. A
    // monitor left taking records every 10 ms, or spinning, never gets
    // there.
    bool asleep = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!asleep && std::chrono::steady_clock::now() < deadline) {
        const std::optional<ThreadUse> before = monitorThreadUse(daemon.pid());
        std::this_thread::sleep_for(1s);
        asleep = before && before == monitorThreadUse(daemon.pid());
    }
    flowing = false;
    coprocessor.join();
    EXPECT_TRUE(asleep) << "the monitor's thread kept waking";
    // And it still serves.
    EXPECT_FALSE(stats().empty());
}

// Somebody else's socket at the monitor's path before the daemon starts.
class MonitorSquatted : public tembro::test::ClientsFixture {
  protected:
    static constexpr uid_t kSquatter = 4321;

    void SetUp() override {
        ClientsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        unlink(kMonitorPath.c_str());
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        squatter = fork();
        if (squatter == 0) {
            // Listening as the other user: the credentials a peer sees are
            // the listener's.
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kMonitorPath.c_str());
            if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                chown(kMonitorPath.c_str(), kSquatter, kSquatter) != 0 || setgid(kSquatter) != 0 ||
                setuid(kSquatter) != 0 || listen(fd, 8) != 0) {
                _exit(1);
            }
            (void)!write(ready[1], "l", 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char said = 0;
        ASSERT_EQ(1, read(ready[0], &said, 1)) << "the squatter could not listen";
        close(ready[0]);
    }
    void TearDown() override {
        if (squatter > 0) {
            kill(squatter, SIGKILL);
            waitpid(squatter, nullptr, 0);
        }
        unlink(kMonitorPath.c_str());
        ClientsFixture::TearDown();
    }

    pid_t squatter = -1;
};

TEST_F(MonitorSquatted, TheDaemonSaysSoAndTheClientToolAsksNobody) {
    startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(out().waitForExact("monitor: cannot serve " + kMonitorPath + ": a socket of uid " +
                                       std::to_string(kSquatter) +
                                       " is in use there; the link runs without a monitor",
                                   kWait));
    ChildProcess tool;
    ASSERT_TRUE(tool.start("tembroclient", {"stats"}, {}, ChildProcess::Collect::OutputAndErrors));
    EXPECT_EQ(std::optional(1), tool.waitForExit(kWait));
    EXPECT_EQ((std::vector<std::string>{"tembroclient: " + kMonitorPath + " is served by uid " +
                                        std::to_string(kSquatter) +
                                        ", neither root nor the daemon's user: not asking it"}),
              tool.output().lines());
    // The link itself runs on.
    ASSERT_EQ(0, request("c1", frame(0x0201, {1})));
    EXPECT_EQ(std::optional(frame(0x8201, {1})), client("c1").receive(kWaitMs));
}

TEST_F(MonitorRoads, SigusrOnePrintsTheCountersOnStandardOutput) {
    ASSERT_EQ(0, request("sys", frame(0x0A01, {})));
    ASSERT_EQ(std::optional(frame(0x8A01)), client("sys").receive(kWaitMs));
    // Counted once the frame has gone, which may be after the client has it.
    ASSERT_TRUE(waitForCounter(counters::client("sys", &ClientCounters::repliesDelivered), 1));
    const size_t from = out().size();
    ASSERT_EQ(0, kill(daemon.pid(), SIGUSR1));
    EXPECT_TRUE(out().waitForExact("sys.requests_forwarded 1", kWait, from));
    EXPECT_TRUE(out().waitForExact("sys.replies_delivered 1", kWait, from));
    EXPECT_TRUE(out().waitFor("link.frames_received ", kWait, from));
    // And it goes on serving.
    ASSERT_EQ(0, request("sys", frame(0x0A02, {})));
    EXPECT_EQ(std::optional(frame(0x8A02)), client("sys").receive(kWaitMs));
}

}  // namespace
