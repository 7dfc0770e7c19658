// The daemon on the emulated controller: a MIPS kernel, the serial driver's
// module over an emulated 16550 UART, one core shared with its clients, and
// the co-processor simulated on the host end of the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "counts/CounterNames.h"
#include "protocol/CaptureReader.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"
#include "tests/device/ControllerFixture.h"

namespace counters = tembro::counters;

namespace tembro::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The value after `name` in a line of "NAME VALUE" pairs.
uint64_t field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == name) {
            uint64_t value = 0;
            in >> value;
            return value;
        }
    }
    ADD_FAILURE() << "no " << name << " in: " << text;
    return 0;
}

// A payload of `length` bytes starting with its sequence number (big-endian).
Bytes numbered(uint32_t number, size_t length) {
    Bytes payload(length, 0x5A);
    for (size_t i = 0; i < 4 && i < length; ++i) {
        payload[i] = static_cast<uint8_t>(number >> (24 - 8 * i));
    }
    return payload;
}

// What a shell command on this host prints.
std::string hostOutput(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string text;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) {
        text += chunk;
    }
    pclose(pipe);
    return text;
}

using DeviceTest = ControllerFixture;

TEST_F(DeviceTest, EveryClientsRequestGetsItsReply) {
    // client, request (a whole frame, or the border router's payload), what
    // its reply prints
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"c1", "0201 0002 cafe", "reply type 0x8201, payload 2 bytes"},
        {"kvp", "1401 0001 07", "reply type 0x9401, payload 1 bytes"},
        {"arq", "0301 0003 010203", "reply type 0x8301, payload 3 bytes"},
        {"sys", "0501 0000", "reply type 0x8501, payload 0 bytes"},
        {"otbr", "beef00", "payload of 0x8901, 3 bytes: be ef 00"},
    };
    sim->setReplyType(message::kBorderRouterRequest, message::kBorderRouterData);
    for (const auto& [client, request, reply] : cases) {
        const std::string out = guestOk("tembroclient -w 10000 " + client + " '" + request + "'");
        EXPECT_NE(out.find(reply), std::string::npos) << client << ":\n" << out;
    }
    sim->clearReplyType(message::kBorderRouterRequest);
    EXPECT_EQ(counter(counters::client("otbr", &ClientCounters::requestsForwarded)), 1u);
    // (kvp's reply type is also the type of its standing frames.)
    for (const char* client : {"c1", "arq", "sys"}) {
        EXPECT_EQ(counter(counters::client(client, &ClientCounters::repliesDelivered)), 1u)
            << client;
    }
}

// How the co-processor sends its standing frames: back to back at the line
// rate, or with gaps.
enum class Sending { Burst, Paced };

struct Standing {
    const char* client;
    uint16_t type;
    Sending sending;
};

void PrintTo(const Standing& s, std::ostream* out) {
    *out << s.client << (s.sending == Sending::Burst ? " burst" : " paced");
}

class StandingFrames : public ControllerFixture, public ::testing::WithParamInterface<Standing> {};

// A client process reads them through libtembrolink (tembroprobe listen),
// on the one core the daemon has.
TEST_P(StandingFrames, AllReachTheirClientInOrder) {
    const Standing& s = GetParam();
    const uint32_t kFrames = s.sending == Sending::Burst ? 1000 : 100;
    constexpr size_t kPayload = 16;
    const std::string client = s.client;
    const uint64_t overrunsBefore = field(guestOk("cat /proc/tembro_driver_counters"), "overruns");
    guestOk("tembroprobe listen " + client + " " + std::to_string(kFrames) +
            " 120 >/tmp/listen.out 2>&1 & echo $! >/tmp/listen.pid");
    waitInGuest("test -S /tmp/tc_2_" + client);
    if (s.sending == Sending::Burst) {
        ASSERT_TRUE(sim->sendBurst(s.type, Bytes(kPayload, 0x5A), kFrames, true));
    } else {
        for (uint32_t i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(sim->sendFrame(s.type, numbered(i, kPayload)));
            // Paced well below what the emulated line carries.
            std::this_thread::sleep_for(5ms);
        }
    }
    const std::string out = guestOk("wait $(cat /tmp/listen.pid); cat /tmp/listen.out");
    const uint64_t queueFull = counter(counters::client(client, &ClientCounters::droppedQueueFull));
    EXPECT_EQ(field(out, "received"), kFrames)
        << out << client << ".dropped_queue_full " << queueFull;
    EXPECT_EQ(queueFull, 0u);
    EXPECT_EQ(counter(counters::client(client, &ClientCounters::standingDelivered)), kFrames);
    EXPECT_EQ(field(out, "breaks"), 0u) << out;
    EXPECT_EQ(field(guestOk("cat /proc/tembro_driver_counters"), "overruns"), overrunsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, StandingFrames,
    ::testing::Values(Standing{"kvp", message::kKvpEvent, Sending::Burst},
                      Standing{"kvp", message::kKvpEvent, Sending::Paced},
                      Standing{"otbr", message::kBorderRouterData, Sending::Burst},
                      Standing{"otbr", message::kBorderRouterData, Sending::Paced}),
    [](const ::testing::TestParamInfo<Standing>& info) {
        return std::string(info.param.client) +
               (info.param.sending == Sending::Burst ? "Burst" : "Paced");
    });

TEST_F(DeviceTest, ARequestDuringABurstAtTheLineRateIsAnswered) {
    // 2.2 s of the line at 921600 bit/s: the request goes while it runs, and
    // the co-processor's reply takes the line between two of its frames.
    constexpr uint32_t kFrames = 10000;
    guestOk("tembroprobe listen kvp " + std::to_string(kFrames) +
            " 120 >/tmp/listen.out 2>&1 & echo $! >/tmp/listen.pid");
    waitInGuest("test -S /tmp/tc_2_kvp");
    auto burst = std::async(std::launch::async, [] {
        return sim->sendBurst(message::kKvpEvent, Bytes(16, 0x5A), kFrames, true);
    });
    waitInGuest("sh -c 'tembroclient stats | grep -q \"^kvp.standing_delivered [1-9]\"'");
    const EmulatedController::Result reply = guest("tembroclient -w 10000 c1 '0201 0002 cafe'");
    const bool duringTheBurst =
        burst.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    ASSERT_TRUE(burst.get());
    guest("wait $(cat /tmp/listen.pid)");
    EXPECT_EQ(reply.status, 0) << reply.text();
    EXPECT_NE(reply.text().find("reply type 0x8201, payload 2 bytes"), std::string::npos)
        << reply.text();
    EXPECT_EQ(counter(counters::client("c1", &ClientCounters::replyWaitsRunOut)), 0u);
    EXPECT_TRUE(duringTheBurst) << "the burst had ended before the reply came";
}

TEST_F(DeviceTest, TheDaemonsThreadsAreNamedWithTheStacksSet) {
    const std::string out = guestOk("tembroprobe threads $(cat /tmp/tembrocommd.pid)");
    std::istringstream lines(out);
    std::vector<std::string> names;
    std::string name;
    std::string word;
    uint64_t belowKib = 0;
    uint64_t touchedKib = 0;
    constexpr uint64_t kSetKib = limits::kThreadStackBytes / 1024;
    while (lines >> name >> word >> belowKib >> word >> touchedKib) {
        names.push_back(name);
        if (name == "tembrocommd") {
            continue;  // the main thread's stack is the kernel's
        }
        // Waiting in a call, a thread is a few KiB below the top of its
        // stack; the C library adds its thread block (thread-local storage,
        // keys) to the size set, within a few pages. With the C library's
        // default it would have megabytes below it.
        EXPECT_GT(belowKib, kSetKib / 2) << name << "\n" << out;
        EXPECT_LE(belowKib, kSetKib + 8) << name << "\n" << out;
        EXPECT_GT(touchedKib, 0u) << name << "\n" << out;
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"tc-monitor", "tc-poll", "tc-queue", "tc-receive",
                                               "tembrocommd"};
    EXPECT_EQ(names, expected) << out;
}

TEST_F(DeviceTest, AFrameInPiecesArrivesWhole) {
    guestOk("tembroprobe listen kvp 1 120 >/tmp/listen.out 2>&1 & echo $! >/tmp/listen.pid");
    waitInGuest("test -S /tmp/tc_2_kvp");
    // The header, then the payload in two pieces, each well within the
    // link's 100 ms between bytes: the UART and the driver hand them over
    // as they come.
    const Bytes frame = tembro::frame::encode(message::kKvpEvent, numbered(1, 8));
    const size_t cuts[] = {0, 4, 7, frame.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(sim->sendRaw(Bytes(frame.begin() + cuts[i], frame.begin() + cuts[i + 1])));
        std::this_thread::sleep_for(10ms);
    }
    const std::string out = guestOk("wait $(cat /tmp/listen.pid); cat /tmp/listen.out");
    EXPECT_EQ(field(out, "received"), 1u) << out;
    EXPECT_EQ(field(out, "bytes"), frame.size()) << out;
    EXPECT_EQ(counter(counters::link(&LinkCounters::payloadsIncomplete)), 0u);
}

TEST_F(DeviceTest, AnUnansweredRequestTimesOut) {
    sim->setSilent(true);
    const EmulatedController::Result result = guest("tembroclient -w 3000 c1 '0201 0000'");
    sim->setSilent(false);
    EXPECT_EQ(result.status, 2) << result.text();
    waitInGuest("grep -q 'timeout waiting for response' /var/log/tembrocommd.log");
    EXPECT_EQ(counter(counters::client("c1", &ClientCounters::replyWaitsRunOut)), 1u);
    EXPECT_EQ(counter(counters::client("c1", &ClientCounters::repliesDelivered)), 0u);
}

TEST_F(DeviceTest, PauseAndResumeThroughTheFlagStore) {
    guestOk("stowage set SYS_TC_PAUSE 1");
    waitInGuest("sh -c '[ \"$(stowage get SYS_TC_PAUSED)\" = 1 ]'");
    const EmulatedController::Result paused = guest("tembroclient -w 1000 c1 '0201 0000'");
    EXPECT_EQ(paused.status, 2) << paused.text();
    EXPECT_EQ(counter(counters::link(&LinkCounters::writesWhileDown)), 1u);

    guestOk("stowage set SYS_TC_PAUSE 0");
    waitInGuest("sh -c '[ \"$(stowage get SYS_TC_PAUSED)\" = 0 ]'");
    guestOk("tembroclient -w 10000 c1 '0201 0000'");
    EXPECT_EQ(counter(counters::link(&LinkCounters::pauses)), 1u);
    EXPECT_EQ(counter(counters::link(&LinkCounters::resumes)), 1u);
}

TEST_F(DeviceTest, TheRateOverrideReachesTheDriver) {
    EXPECT_NE(guestOk("cat /proc/tembro_driver_counters").find("rate 921600 uart-rate 115200"),
              std::string::npos);
    stopDaemon();
    guestOk("stowage set TC_UART_BR 460800");
    startDaemon();
    const std::string driver = guestOk("cat /proc/tembro_driver_counters");
    guestOk("stowage set TC_UART_BR 0");
    EXPECT_NE(driver.find("rate 460800 uart-rate 115200"), std::string::npos) << driver;
    guestOk("tembroclient -w 10000 c1 '0201 0001 01'");
}

TEST_F(DeviceTest, StatsEqualTheTraffic) {
    constexpr int kRequests = 5;
    constexpr int kStanding = 7;
    // The driver counts from when it was loaded; the daemon from its start.
    const std::string driverBefore = guestOk("cat /proc/tembro_driver_counters");
    const uint64_t receivedBefore = counter(counters::link(&LinkCounters::bytesReceived));
    for (int i = 0; i < kRequests; ++i) {
        guestOk("tembroclient -w 10000 c1 '0201 0002 0a0b'");
    }
    guestOk("tembroprobe listen kvp " + std::to_string(kStanding) +
            " 120 >/tmp/listen.out 2>&1 & echo $! >/tmp/listen.pid");
    waitInGuest("test -S /tmp/tc_2_kvp");
    for (int i = 0; i < kStanding; ++i) {
        ASSERT_TRUE(sim->sendFrame(message::kKvpEvent, numbered(i, 3)));
    }
    guestOk("wait $(cat /tmp/listen.pid)");

    const std::string stats = guestOk("tembroclient stats");
    // The link's synchronising frames are the frames nobody takes.
    const uint64_t unclaimed = field(stats, counters::link(&LinkCounters::framesWithoutCallback));
    EXPECT_GE(unclaimed, 1u);
    EXPECT_EQ(field(stats, counters::link(&LinkCounters::framesSent)), uint64_t{kRequests})
        << stats;
    EXPECT_EQ(field(stats, counters::link(&LinkCounters::bytesSent)), uint64_t{kRequests * 6})
        << stats;
    EXPECT_EQ(field(stats, counters::link(&LinkCounters::framesReceived)),
              kRequests + kStanding + unclaimed)
        << stats;
    EXPECT_EQ(field(stats, counters::link(&LinkCounters::bytesReceived)),
              kRequests * 6 + kStanding * 7 + unclaimed * 4)
        << stats;
    EXPECT_EQ(field(stats, counters::client("c1", &ClientCounters::requestsForwarded)),
              uint64_t{kRequests})
        << stats;
    EXPECT_EQ(field(stats, counters::client("c1", &ClientCounters::repliesDelivered)),
              uint64_t{kRequests})
        << stats;
    EXPECT_EQ(field(stats, counters::client("kvp", &ClientCounters::standingDelivered)),
              uint64_t{kStanding})
        << stats;
    // The driver moved the same bytes.
    const std::string driver = guestOk("cat /proc/tembro_driver_counters");
    EXPECT_EQ(field(driver, "written") - field(driverBefore, "written"), uint64_t{kRequests * 6})
        << driverBefore << driver;
    EXPECT_EQ(field(driver, "read") - field(driverBefore, "read"),
              field(stats, counters::link(&LinkCounters::bytesReceived)) - receivedBefore)
        << driverBefore << driver;
}

TEST_F(DeviceTest, ACaptureTakenInTheGuestDecodesOnTheHost) {
    namespace capture = tembro::capture;
    guestOk(
        "tembroclient capture -w /tmp/link.pcap 2>/tmp/capture.err & echo $! >/tmp/capture.pid");
    waitInGuest("test -s /tmp/link.pcap");
    guestOk("tembroclient -w 10000 c1 '0201 0002 cafe'");
    ASSERT_TRUE(sim->sendFrame(0x7401, {0x01}));  // a type nobody takes
    waitInGuest("grep -q 'no callback for type 7401' /var/log/tembrocommd.log");
    guestOk("kill $(cat /tmp/capture.pid); wait $(cat /tmp/capture.pid); cat /tmp/capture.err");
    const Bytes file = guestFile("/tmp/link.pcap");
    // Written in the byte order of the little-endian guest, as this host's,
    // for the link's type: the reader takes no other.
    // (direction, client, outcome, line bytes) of each record.
    std::vector<std::tuple<int, int, int, Bytes>> records;
    CaptureReader reader;
    ASSERT_TRUE(reader.read(file.data(), file.size(), [&records](const capture::Record& r) {
        records.emplace_back(static_cast<int>(r.direction), r.client, static_cast<int>(r.outcome),
                             Bytes(r.bytes, r.bytes + r.length));
    })) << reader.fault();
    EXPECT_FALSE(reader.midRecord());
    using D = capture::Direction;
    using O = capture::Outcome;
    const std::vector<std::tuple<int, int, int, Bytes>> expected = {
        {int(D::ToCoprocessor), 1, int(O::Sent), {0x02, 0x01, 0x00, 0x02, 0xca, 0xfe}},
        {int(D::FromCoprocessor), 1, int(O::Delivered), {0x82, 0x01, 0x00, 0x02, 0xca, 0xfe}},
        {int(D::FromCoprocessor), 0, int(O::NoCallback), {0x74, 0x01, 0x00, 0x01, 0x01}},
    };
    EXPECT_EQ(records, expected);
}

TEST_F(DeviceTest, SurvivesAHundredPausesAndResumesUnderTraffic) {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> sent{0};
    // Standing frames and requests keep coming while the link goes down and up.
    std::thread traffic([&] {
        while (!stop) {
            sim->sendFrame(message::kKvpEvent, numbered(sent++, 8));
            std::this_thread::sleep_for(2ms);
        }
    });
    guestOk(
        "rm -f /tmp/requests.stop; (until [ -e /tmp/requests.stop ]; do"
        " tembroclient -w 500 c1 '0201 0000' >/dev/null 2>&1; done) &"
        " echo $! >/tmp/requests.pid");
    // In a subshell, so that a failed cycle ends it and not the console.
    const EmulatedController::Result cycles = guest(
        "(for i in $(seq 100); do"
        " stowage set SYS_TC_PAUSE 1 && waitfor 60 sh -c '[ $(stowage get SYS_TC_PAUSED) = 1 ]' &&"
        " stowage set SYS_TC_PAUSE 0 && waitfor 60 sh -c '[ $(stowage get SYS_TC_PAUSED) = 0 ]'"
        " || { echo cycle $i failed; exit 1; }; done)",
        std::chrono::minutes(20));
    guestOk("touch /tmp/requests.stop; wait $(cat /tmp/requests.pid) || true");
    stop = true;
    traffic.join();
    EXPECT_EQ(cycles.status, 0) << cycles.text();
    guestOk("kill -0 $(cat /tmp/tembrocommd.pid)");
    EXPECT_EQ(counter(counters::link(&LinkCounters::pauses)), 100u);
    EXPECT_EQ(counter(counters::link(&LinkCounters::resumes)), 100u);
    // A resume opens the line in the middle of the stream, and the daemon
    // finds the frames again only once the line has been quiet for its
    // inter-byte time: until then a reply may be lost in a frame it misreads.
    waitInGuest("tembroclient -w 2000 c1 '0201 0001 55'");
    EXPECT_GT(sent.load(), 0u);
}

TEST_F(DeviceTest, TheDriverCountsWhatItsFullReceiveBufferLost) {
    // Nobody reads while a frame larger than the driver's buffer comes in.
    stopDaemon();
    guestOk("rmmod tembro_driver && insmod /lib/modules/tembro_driver.ko rx_buffer=64");
    ASSERT_TRUE(sim->sendFrame(0x7401, Bytes(96, 0x11)));
    waitInGuest("grep -q ' received 100 ' /proc/tembro_driver_counters");
    const std::string full = guestOk("cat /proc/tembro_driver_counters");
    EXPECT_EQ(field(full, "held"), 64u) << full;
    EXPECT_EQ(field(full, "overruns"), 36u) << full;
    // The daemon drops what was held when it opens the line, and goes on.
    guestOk("rmmod tembro_driver && insmod /lib/modules/tembro_driver.ko");
    startDaemon();
    guestOk("tembroclient -w 10000 c1 '0201 0000'");
}

class LineReturns : public ControllerFixture {
  protected:
    // The daemon's own report of the line's return, counted in its log.
    static void waitForReturns(int count) {
        waitInGuest(
            "sh -c '[ $(grep -c \"TC-LINE: the line is back\" /var/log/tembrocommd.log) -ge " +
            std::to_string(count) + " ]'");
    }

    // `count` standing frames to kvp through the client library, whole and in
    // order.
    static void kvpGetsItsFrames(uint32_t count) {
        guestOk("tembroprobe listen kvp " + std::to_string(count) +
                " 120 >/tmp/listen.out 2>&1 & echo $! >/tmp/listen.pid");
        waitInGuest("test -S /tmp/tc_2_kvp");
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(sim->sendFrame(message::kKvpEvent, numbered(i, 16)));
            std::this_thread::sleep_for(5ms);
        }
        const std::string out = guestOk("wait $(cat /tmp/listen.pid); cat /tmp/listen.out");
        EXPECT_EQ(field(out, "received"), count) << out;
        EXPECT_EQ(field(out, "breaks"), 0u) << out;
    }
};

// The driver's module unloaded and loaded again while the daemon runs (a
// driver update), for a second and for ten, twice each: the daemon finds the
// line again on its own, c1's next request is answered on it, and kvp's
// standing frames come whole.
TEST_F(LineReturns, TheDriverReloadedIsFoundAgain) {
    int returns = 0;
    for (const int away : {1, 1, 10, 10}) {
        SCOPED_TRACE("away for " + std::to_string(away) + " s");
        guestOk("driver_reload " + std::to_string(away));
        waitForReturns(++returns);
        guestOk("tembroclient -w 10000 c1 '0201 0000'");
        kvpGetsItsFrames(20);
    }
    EXPECT_EQ(counter(counters::link(&LinkCounters::lineLost)), 4u);
    EXPECT_EQ(counter(counters::link(&LinkCounters::lineBack)), 4u);
    EXPECT_EQ(counter(counters::client("c1", &ClientCounters::replyWaitsRunOut)), 0u);
}

// A driver that reports its device reset fails until it is opened again:
// the daemon takes the line for gone and opens it again at once.
TEST_F(LineReturns, ADriverResetIsFoundAgain) {
    guestOk("driver_reset");
    // The reason in the words of the guest's C library.
    waitInGuest(
        "grep -q 'TC-LINE: the line is gone (.*); looking for it again' "
        "/var/log/tembrocommd.log");
    waitForReturns(1);
    guestOk("tembroclient -w 10000 c1 '0201 0000'");
    kvpGetsItsFrames(20);
}

// The plug-in as the shared library it ships as, loaded with dlopen by the
// effect host stand-in built for the guest's C library, must render what the
// x86-64 build renders. The guest's fxhost turns a signal into bins and dumps
// every frame's bins and records, and records the bins; this host's fxhost
// replays the recording into this host's plug-in. The dumps are compared by
// their digests: the console is no place for a few hundred KB of text.
TEST_F(DeviceTest, ThePluginLoadedInTheGuestRendersAsOnTheHost) {
    constexpr int kFrames = 90;  // three seconds at 30 frames a second
    // every example layout, and a signal for each
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nine", "sweep"}, {"single", "beat"}, {"wall30", "sweep"}, {"wide120", "tone:1125"}};
    TempDir here("tembro-render");
    for (const auto& [layout, signal] : cases) {
        SCOPED_TRACE(layout + " " + signal);
        const std::string inGuest = guestOk(
            "(fxhost /usr/lib/tembro/plugins/libretrobarspectrum.so"
            " --layout /usr/share/tembro/layouts/" +
                layout + ".json --signal " + signal +
                " --seconds 3 --record /tmp/bins --dump /tmp/dump >/tmp/fxhost.log 2>&1"
                " || { cat /tmp/fxhost.log; false; }) && md5sum </tmp/dump &&"
                " wc -l </tmp/dump",
            std::chrono::minutes(10));
        const Bytes bins = guestFile("/tmp/bins");
        const std::string recording = here.file(layout + ".bins");
        FILE* file = fopen(recording.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(bins.data(), 1, bins.size(), file), bins.size());
        fclose(file);
        const std::string log = here.file("fxhost.log");
        const std::string onHost =
            hostOutput("(" + std::string(TEMBRO_TEST_BIN_DIR) + "/fxhost " + TEMBRO_TEST_LIB_DIR +
                       "/libretrobarspectrum.so --layout " + TEMBRO_TEST_SOURCE_DIR + "/layouts/" +
                       layout + ".json --replay " + recording + " --dump " + here.file("dump") +
                       " >" + log + " 2>&1 || { cat " + log + "; false; }) && md5sum <" +
                       here.file("dump") + " && wc -l <" + here.file("dump"));
        // The digest (md5sum's "-" after it aside) and the number of frames.
        std::istringstream guestWords(inGuest);
        std::istringstream hostWords(onHost);
        std::string guestSum, hostSum, dash;
        int guestFrames = 0;
        int hostFrames = 0;
        guestWords >> guestSum >> dash >> guestFrames;
        hostWords >> hostSum >> dash >> hostFrames;
        EXPECT_EQ(guestFrames, kFrames) << inGuest;
        EXPECT_EQ(hostFrames, kFrames) << onHost;
        EXPECT_EQ(guestSum.size(), 32u) << inGuest;
        EXPECT_EQ(guestSum, hostSum);
    }
}

}  // namespace
}  // namespace tembro::test
