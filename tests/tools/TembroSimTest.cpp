/*
 * Runs the simulator against the far end of a real line and checks both the bytes that cross it
 * and the log lines it produces. SetUp opens one kind of line per parameter and leaves the far end
 * in a descriptor, which the tests use for raw frames while they steer the simulator by method
 * calls or text commands. A frame is a two-byte type, a two-byte payload length, high byte first,
 * and the payload. By default a reply carries the request's payload under its type with the top
 * bit flipped, so 0x1401 is answered by 0x9401. Work inside the simulator is awaited through its
 * log or frame count before it is judged.
 */
#include "tools/tembrosim/TembroSim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/CaptureReader.h"
#include "protocol/LinkCapture.h"
#include "tests/support/LineLog.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The simulator's own pseudo-terminal, the driver stand-in, or a line that
// exists before it: a terminal (here a pseudo-terminal the test made) or a
// unix stream socket (as an emulator's serial backend listens on).
enum class Link { Pty, Driver, ExistingTerminal, ExistingSocket };

// The names become suffixes of the test names, so they have to stay unique and free of
// punctuation. The return after the switch is there because an enum can hold a value outside its
// enumerators.
const char* linkName(Link link) {
    switch (link) {
        case Link::Pty:
            return "Pty";
        case Link::Driver:
            return "Driver";
        case Link::ExistingTerminal:
            return "ExistingTerminal";
        case Link::ExistingSocket:
            return "ExistingSocket";
    }
    return "";
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Link.
void PrintTo(Link link, std::ostream* out) {
    *out << linkName(link);
}

// The daemon's side of the line: the simulator's link opened like a device,
// on a pseudo-terminal or on the driver stand-in; or the other end of the
// line the simulator was given.
class SimTest : public ::testing::TestWithParam<Link> {
  protected:
    // Either branch leaves device as the far end of the line. Lines that exist beforehand are made
    // here and return early; the two that the simulator makes share the open at the bottom.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        std::string error;
        if (GetParam() == Link::Driver) {
            if (!sim.openDriver(link, driverOptions, &error)) {
                // Skipping leaves SetUp and the test body does not run, but TearDown still does,
                // with device at -1.
                GTEST_SKIP() << "no driver stand-in here: " << error;
            }
        } else if (GetParam() == Link::ExistingTerminal) {
            // The test keeps the master side and hands the simulator the slave's name. The slave
            // can be opened only after grantpt and unlockpt.
            device = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(device, 0);
            ASSERT_EQ(grantpt(device), 0);
            ASSERT_EQ(unlockpt(device), 0);
            ASSERT_TRUE(sim.openLine(ptsname(device), &error)) << error;
            return;
        } else if (GetParam() == Link::ExistingSocket) {
            // The socket has to be listening before openLine connects. With a backlog of one the
            // connection can complete before accept4 is called, so a single thread can do both
            // ends.
            const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(listener, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = dir.file("line");
            // Strictly less, so that a zero byte from the cleared address is left behind the
            // copied path.
            ASSERT_LT(path.size(), sizeof address.sun_path);
            memcpy(address.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(listener, 1), 0);
            ASSERT_TRUE(sim.openLine(path, &error)) << error;
            device = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // One connection is all the test needs. Closing the listener does not remove its path,
            // and doing it before the check covers a failed accept too.
            close(listener);
            ASSERT_GE(device, 0);
            return;
        } else {
            ASSERT_TRUE(sim.open(link, &error)) << error;
        }
        // Non-blocking, so that a full line refuses a write instead of hanging the test. O_NOCTTY
        // keeps the terminal from becoming the test's controlling terminal.
        device = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(device, 0);
    }
    void TearDown() override {
        if (device >= 0) {
            close(device);
        }
    }

    // Collects bytes until the expected number is there or the time is up. It asserts nothing: a
    // timeout shows as a short result, and one read may bring more than was asked for, so
    // comparing the whole result also catches surplus bytes that came along. Asking for one byte
    // with a short timeout is how the tests check that a line stays quiet.
    Bytes readDevice(size_t expected, std::chrono::milliseconds timeout = 10s) {
        Bytes bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{device, POLLIN, 0};
            // Short slices, so that the deadline is looked at again even when nothing arrives.
            if (poll(&pfd, 1, 20) > 0) {
                uint8_t chunk[2048];
                const ssize_t n = read(device, chunk, sizeof chunk);
                if (n > 0) {
                    bytes.insert(bytes.end(), chunk, chunk + n);
                }
            }
        }
        return bytes;
    }

    // The bytes go out in a single write, which the line has to accept whole; a short count is a
    // failure, not something to retry.
    void writeDevice(const Bytes& bytes) {
        ASSERT_EQ(write(device, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    DriverOptions driverOptions;
    tembro::test::TempDir dir{"tembro-sim"};
    const std::string link = dir.file("tty");
    tembro::test::LineLog lines;
    // Declared after lines because the callback writes there: members are destroyed in reverse
    // order, so the log outlives the simulator that uses it.
    TembroSim sim{[this](const std::string& line) { lines.add(line); }};
    int device = -1;
};

TEST_P(SimTest, AnswersARequestWithTheReplyTypeAndEchoedPayload) {
    writeDevice({0x14, 0x01, 0x00, 0x02, 0x01, 0x02});
    EXPECT_EQ(readDevice(6), (Bytes{0x94, 0x01, 0x00, 0x02, 0x01, 0x02}));
    // Waiting first makes sure that there is a frame at index 0.
    ASSERT_TRUE(sim.waitForFrames(1, 10s));
    EXPECT_EQ(sim.receivedFrames()[0].type, 0x1401);
    // Logged as type, length and payload in hex, with rx for what the simulator received and tx
    // for what it sent.
    EXPECT_TRUE(lines.waitForExact("rx 1401 0002 0102", 10s));
    EXPECT_TRUE(lines.waitForExact("tx 9401 0002 0102", 10s));
}

// One exchange, one refused header and one raw send have to give four records in that order, each
// from the coprocessor's point of view as the simulator plays it.
TEST_P(SimTest, PcapHoldsBothWaysOfTheLineAsTheDaemonsCaptureDoes) {
    namespace capture = tembro::capture;
    const std::string pcap = dir.file("sim.pcap");
    ASSERT_TRUE(sim.captureTo(pcap));
    writeDevice({0x14, 0x01, 0x00, 0x01, 0x07});
    EXPECT_EQ(readDevice(5), (Bytes{0x94, 0x01, 0x00, 0x01, 0x07}));
    // The length field 0x0501 is 1281, above the maximum payload, so the header is refused and
    // gets no reply.
    writeDevice({0x01, 0x01, 0x05, 0x01});
    ASSERT_TRUE(lines.waitForExact("rx-bad-header 01010501", 10s));
    ASSERT_TRUE(sim.sendRaw({0xAA, 0xBB}));
    // The waits for the log fix the order of the steps and let the simulator finish them before
    // the file is read.
    ASSERT_TRUE(lines.waitFor("tx-raw", 10s));

    std::ifstream in(pcap, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them this would declare
    // a function.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // (direction, outcome, line bytes) of each record.
    std::vector<std::tuple<int, int, Bytes>> records;
    CaptureReader reader;
    ASSERT_TRUE(reader.read(file.data(), file.size(), [&records](const capture::Record& r) {
        // The bytes are copied inside the callback, so the comparison later does not depend on how
        // long the reader keeps its buffer.
        records.emplace_back(static_cast<int>(r.direction), static_cast<int>(r.outcome),
                             Bytes(r.bytes, r.bytes + r.length));
    })) << reader.fault();
    // The capture has not been closed at this point, yet the file already has to end on a whole
    // record.
    EXPECT_FALSE(reader.midRecord());
    using D = capture::Direction;
    using O = capture::Outcome;
    // Plain integers instead of the enums, so that a mismatch prints as readable numbers.
    const auto record = [](D d, O o, Bytes b) {
        return std::tuple<int, int, Bytes>(static_cast<int>(d), static_cast<int>(o), b);
    };
    EXPECT_EQ((std::vector<std::tuple<int, int, Bytes>>{
                  record(D::ToCoprocessor, O::Delivered, {0x14, 0x01, 0x00, 0x01, 0x07}),
                  record(D::FromCoprocessor, O::Sent, {0x94, 0x01, 0x00, 0x01, 0x07}),
                  record(D::ToCoprocessor, O::HeaderRejected, {0x01, 0x01, 0x05, 0x01}),
                  record(D::FromCoprocessor, O::Sent, {0xAA, 0xBB}),
              }),
              records);
}

// A rule is keyed on the full 16-bit type. Type 0900 is redirected to 8901, while 0901 gets the
// same 8901 from the default and 1401 keeps its 9401.
TEST_P(SimTest, ReplyRuleChangesTheReplyTypeOfOneRequestTypeOnly) {
    // The result of execute is an empty string on success and the text of the error otherwise.
    ASSERT_EQ(sim.execute("reply 0900 8901"), "");
    writeDevice({0x09, 0x00, 0x00, 0x01, 0xAB});
    EXPECT_EQ(readDevice(5), (Bytes{0x89, 0x01, 0x00, 0x01, 0xAB}));
    writeDevice({0x09, 0x01, 0x00, 0x00});
    EXPECT_EQ(readDevice(4), (Bytes{0x89, 0x01, 0x00, 0x00}));
    writeDevice({0x14, 0x01, 0x00, 0x00});
    EXPECT_EQ(readDevice(4), (Bytes{0x94, 0x01, 0x00, 0x00}));
    // Without a reply type the rule goes and the default comes back.
    ASSERT_EQ(sim.execute("reply 0900"), "");
    writeDevice({0x09, 0x00, 0x00, 0x00});
    EXPECT_EQ(readDevice(4), (Bytes{0x89, 0x00, 0x00, 0x00}));
}

// The cut falls inside the header, after the type. The pause gives the simulator time to read the
// first part alone, but has to stay well below the time after which an incomplete frame is
// dropped. Request 9401 answered by 1401 also shows that the top bit is flipped, not just set.
TEST_P(SimTest, FrameSplitAcrossWritesIsReassembled) {
    writeDevice({0x94, 0x01});
    std::this_thread::sleep_for(20ms);
    writeDevice({0x00, 0x01, 0x7F});
    EXPECT_EQ(readDevice(5), (Bytes{0x14, 0x01, 0x00, 0x01, 0x7F}));
}

TEST_P(SimTest, SilencedSimulatorRecordsButDoesNotAnswer) {
    ASSERT_EQ(sim.execute("silence on"), "");
    writeDevice({0x14, 0x01, 0x00, 0x00});
    // The frame has to be received before the quiet is measured, or the check could pass merely
    // because nothing had been read yet.
    ASSERT_TRUE(sim.waitForFrames(1, 10s));
    EXPECT_TRUE(readDevice(1, 300ms).empty());
    ASSERT_EQ(sim.execute("silence off"), "");
    writeDevice({0x14, 0x02, 0x00, 0x00});
    // These four bytes are the first to arrive, so the request made during the silence was not
    // answered late.
    EXPECT_EQ(readDevice(4), (Bytes{0x94, 0x02, 0x00, 0x00}));
}

TEST_P(SimTest, DeafSimulatorLetsTheLineFillAndForgetsItWhenItHearsAgain) {
    ASSERT_EQ(sim.execute("deaf on"), "");
    // Nothing is taken off the line: the device's writes end up refused.
    const Bytes request = {0x14, 0x01, 0x00, 0x00};
    size_t accepted = 0;
    // Up to a million writes of 4 bytes. Only if none were refused or cut short would the total
    // reach 4,000,000, which is what the upper bound below tests.
    for (int i = 0; i < 1000000; ++i) {
        const ssize_t n = write(device, request.data(), request.size());
        if (n <= 0) {
            break;
        }
        accepted += static_cast<size_t>(n);
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 4000000u) << "the line never filled up";
    EXPECT_TRUE(sim.receivedFrames().empty());
    // It still sends on command.
    ASSERT_EQ(sim.execute("send 7401 01"), "");
    EXPECT_EQ(readDevice(5), (Bytes{0x74, 0x01, 0x00, 0x01, 0x01}));

    ASSERT_EQ(sim.execute("deaf off"), "");
    // This write needs room on the line, so the bytes that filled it have to be gone by the time
    // the command returns. The reply and the frame count of one then show that none of them were
    // taken as requests.
    writeDevice({0x14, 0x02, 0x00, 0x00});
    EXPECT_EQ(readDevice(4), (Bytes{0x94, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(sim.waitForFrames(1, 10s));
    EXPECT_EQ(sim.receivedFrames().size(), 1u) << "frames written while deaf were read";
}

// The command returns while the bytes are still going out, which is what lets a later command stop
// it. Its first number is the interval between bytes.
TEST_P(SimTest, TrickleWritesAFrameAByteAtATimeAndCanBeStopped) {
    ASSERT_EQ(sim.execute("trickle 5 7401 0a0b0c"), "");
    EXPECT_EQ(readDevice(7), (Bytes{0x74, 0x01, 0x00, 0x03, 0x0a, 0x0b, 0x0c}));
    EXPECT_TRUE(lines.waitForExact("tx-trickle-end 7 of 7", 10s));

    ASSERT_EQ(sim.execute("trickle 60000 7402 01"), "");
    ASSERT_EQ(sim.execute("trickle stop"), "");
    // Five bytes are the header and one payload byte. None had gone out, so the interval is also
    // waited before the first byte.
    EXPECT_TRUE(lines.waitForExact("tx-trickle-end 0 of 5", 10s));
    EXPECT_TRUE(readDevice(1, 200ms).empty());
    // An interval of zero is refused, as is a switch value other than on or off.
    EXPECT_NE(sim.execute("trickle 0 7401"), "");
    EXPECT_NE(sim.execute("deaf maybe"), "");
}

// The 12-byte frame, 4 of header and 8 of payload, is sent in two halves with a pause of 150 ms
// between them. The pause counts as a stall only if the first half has been read by then, hence
// the reader on another thread.
TEST_P(SimTest, AStallMidFrameIsReportedAndTheFrameStillArrivesWhole) {
    // Read as the daemon does, while the frame goes out.
    auto received = std::async(std::launch::async, [this] { return readDevice(12); });
    sim.stallNextFrame(150ms);
    ASSERT_TRUE(sim.sendFrame(0x9401, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(received.get(), (Bytes{0x94, 0x01, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
    const auto stall = lines.waitFor("tx-stall ", 1s);
    ASSERT_TRUE(stall);
    unsigned gapMs = 0, writeMs = 0, before = 0, length = 0;
    // The fields are the gap, the time the whole write took, the bytes sent before the pause and
    // the length of the frame.
    ASSERT_EQ(std::sscanf(lines.lines()[*stall].c_str(), "tx-stall %u %u %u %u", &gapMs, &writeMs,
                          &before, &length),
              4);
    EXPECT_GE(gapMs, 150u);
    // The gap lies within the write, so the write cannot have been shorter.
    EXPECT_GE(writeMs, gapMs);
    EXPECT_EQ(before, 6u);
    EXPECT_EQ(length, 12u);

    // Only once, and a frame that goes out in one write is not reported.
    ASSERT_TRUE(sim.sendFrame(0x9402, {1, 2}));
    EXPECT_EQ(readDevice(6), (Bytes{0x94, 0x02, 0x00, 0x02, 1, 2}));
    EXPECT_TRUE(lines.waitForExact("tx 9402 0002 0102", 1s));
    EXPECT_EQ(lines.count("tx-stall"), 1u);
}

TEST(SimLink, AStallThatTheReaderDidNotSeeIsNotReported) {
    // Nobody reads the pseudo-terminal during the pause: the first half still
    // waits when the rest goes out, so the line never went quiet.
    tembro::test::TempDir dir{"tembro-sim"};
    tembro::test::LineLog lines;
    TembroSim sim{[&](const std::string& line) { lines.add(line); }};
    ASSERT_TRUE(sim.open(dir.file("tty")));
    // The far end is opened but never read, so the first six bytes are still waiting when the
    // pause is over.
    const int device = open(dir.file("tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    sim.stallNextFrame(150ms);
    ASSERT_TRUE(sim.sendFrame(0x9401, {1, 2, 3, 4, 5, 6, 7, 8}));
    // Once this line is logged the frame has been sent, so the count below is not taken too early.
    EXPECT_TRUE(lines.waitForExact("tx 9401 0008 0102030405060708", 1s));
    EXPECT_EQ(lines.count("tx-stall"), 0u);
    close(device);
}

// The header promises five payload bytes and one comes. The log shows everything received of the
// frame, header included.
TEST_P(SimTest, IncompleteIncomingFrameIsReportedAndDropped) {
    writeDevice({0x14, 0x01, 0x00, 0x05, 0x01});
    // This wait has to come before the next write: four bytes are still missing, and 14 03 00 00
    // would fill the gap exactly instead of starting a frame.
    EXPECT_TRUE(lines.waitForExact("rx-partial 1401000501", 10s));
    writeDevice({0x14, 0x03, 0x00, 0x00});
    EXPECT_EQ(readDevice(4), (Bytes{0x94, 0x03, 0x00, 0x00}));
}

// Only the four header bytes are discarded, not the 1281 payload bytes they announce. Otherwise
// the request behind them would be swallowed as payload and never answered.
TEST_P(SimTest, ARejectedHeaderIsReportedAndTheNextByteStartsAFrame) {
    // A payload above the maximum, then a whole frame right behind it.
    writeDevice({0x12, 0x34, 0x05, 0x01, 0x14, 0x05, 0x00, 0x01, 0x2A});
    EXPECT_TRUE(lines.waitForExact("rx-bad-header 12340501", 10s));
    EXPECT_EQ(readDevice(5), (Bytes{0x94, 0x05, 0x00, 0x01, 0x2A}));
}

TEST_P(SimTest, CommandsPutTheirBytesOnTheLine) {
    // Types are hex and are padded to two bytes; payload bytes may be written together or apart.
    // Sizes and counts are decimal, so 2000 appears as 07 D0. The oversize command sends only a
    // header, with length 0501 unless told otherwise, and truncate announces 10 bytes but sends 3.
    // A numbered payload of 5 is a four-byte counter from zero, high byte first, filled up with
    // 5A; a payload of 2 shows 00 00 in both frames, and one of 0 leaves bare headers.
    const std::pair<const char*, Bytes> cases[] = {
        {"send 9401 0102", {0x94, 0x01, 0x00, 0x02, 0x01, 0x02}},
        {"send FEED", {0xFE, 0xED, 0x00, 0x00}},
        {"send 0x5 aa bb", {0x00, 0x05, 0x00, 0x02, 0xAA, 0xBB}},
        {"raw 01 02 ff", {0x01, 0x02, 0xFF}},
        {"oversize 1234", {0x12, 0x34, 0x05, 0x01}},
        {"oversize 1234 2000", {0x12, 0x34, 0x07, 0xD0}},
        {"truncate 4444 10 010203", {0x44, 0x44, 0x00, 0x0A, 0x01, 0x02, 0x03}},
        {"burst 9401 3 0102",
         {0x94, 0x01, 0x00, 0x02, 0x01, 0x02, 0x94, 0x01, 0x00, 0x02, 0x01, 0x02, 0x94, 0x01, 0x00,
          0x02, 0x01, 0x02}},
        {"burst 8901 2", {0x89, 0x01, 0x00, 0x00, 0x89, 0x01, 0x00, 0x00}},
        {"numbered 9401 2 5",
         {0x94, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x5A, 0x94, 0x01, 0x00, 0x05, 0x00, 0x00,
          0x00, 0x01, 0x5A}},
        {"numbered 9401 2 2",
         {0x94, 0x01, 0x00, 0x02, 0x00, 0x00, 0x94, 0x01, 0x00, 0x02, 0x00, 0x00}},
        {"numbered 9401 1 0", {0x94, 0x01, 0x00, 0x00}},
    };
    // Reading each command's bytes before running the next keeps the cases from mixing on the
    // line.
    for (const auto& [command, bytes] : cases) {
        SCOPED_TRACE(command);
        ASSERT_EQ(sim.execute(command), "");
        EXPECT_EQ(readDevice(bytes.size()), bytes);
    }
    // Hex is logged in upper case whatever the command used, and an empty payload leaves nothing
    // after the length. A burst gives one line with its count, not one per frame.
    EXPECT_TRUE(lines.waitForExact("tx 9401 0002 0102", 1s));
    EXPECT_TRUE(lines.waitForExact("tx FEED 0000", 1s));
    EXPECT_TRUE(lines.waitForExact("tx-raw 12340501", 1s));
    EXPECT_TRUE(lines.waitForExact("tx-burst 3 9401 0002 0102", 1s));
}

TEST_P(SimTest, NoiseCommandsPutTheirFaultsIntoWhatIsSentAndSaySo) {
    ASSERT_EQ(sim.execute("send 9401"), "");
    EXPECT_EQ(readDevice(4), (Bytes{0x94, 0x01, 0x00, 0x00}));
    // Places counted from the next byte sent: the 5th, 8th and 9th byte
    // since the line opened.
    ASSERT_EQ(sim.execute("noise flip 1 0"), "");
    ASSERT_EQ(sim.execute("noise drop 4"), "");
    ASSERT_EQ(sim.execute("noise insert 5 aa"), "");
    ASSERT_EQ(sim.execute("send 9401 0102"), "");
    // The first frame took places 0 to 3, so this one, 94 01 00 02 01 02, has places 4 to 9.
    // Flipping bit 0 at place 5 turns 01 into 00, place 8 loses the payload byte 01, and AA goes
    // in ahead of the 02 at place 9.
    EXPECT_EQ(readDevice(6), (Bytes{0x94, 0x00, 0x00, 0x02, 0xAA, 0x02}));
    EXPECT_TRUE(lines.waitForExact("tx-noise 5 flip 0", 1s));
    EXPECT_TRUE(lines.waitForExact("tx-noise 8 drop 0", 1s));
    EXPECT_TRUE(lines.waitForExact("tx-noise 9 insert AA", 1s));
    ASSERT_EQ(sim.execute("noise"), "");
    // Sent counts the bytes meant for the line, 4 and then 6; the dropped byte is included and the
    // inserted one is not.
    EXPECT_TRUE(lines.waitForExact("noise sent 10 dropped 1 inserted 1 flipped 1", 1s));
    EXPECT_EQ(sim.noiseFaults().size(), 3u);
    // Off forgets what was to come.
    ASSERT_EQ(sim.execute("noise drop 0"), "");
    ASSERT_EQ(sim.execute("noise off"), "");
    ASSERT_EQ(sim.execute("send 9401"), "");
    EXPECT_EQ(readDevice(4), (Bytes{0x94, 0x01, 0x00, 0x00}));
}

TEST_P(SimTest, BadCommandsAreRefusedAndSendNothing) {
    // Many entries sit just past a limit: a type of five digits, half a payload byte, a length
    // that does not fit 16 bits, a truncated frame with more payload than it announces, burst
    // counts of 0 and 100001, a numbered payload of 1281, bit 8 of a byte. Others lack an argument
    // or have one too many.
    const char* bad[] = {"send",
                         "send xyz",
                         "send 12345",
                         "send 01 0",
                         "raw",
                         "raw zz",
                         "oversize",
                         "oversize 1 70000",
                         "truncate 1 2 010203",
                         "truncate 1",
                         "burst 1",
                         "burst 1 0",
                         "burst 1 100001",
                         "burst 1 2 0",
                         "numbered 1 2",
                         "numbered 1 0 4",
                         "numbered 1 2 1281",
                         "numbered 1 2 4 5",
                         "pace",
                         "pace 0",
                         "pace fast",
                         "pace 115200 2",
                         "reply",
                         "reply 1 xyz",
                         "reply 1 2 3",
                         "silence maybe",
                         "sleep x",
                         "noise sideways",
                         "noise drop",
                         "noise drop x",
                         "noise drop 1 2",
                         "noise flip 1 8",
                         "noise insert 1 zz",
                         "noise insert 1 aabb",
                         "noise off now",
                         "noise ber",
                         "noise ber 0.7 1",
                         "noise ber -1 1",
                         "noise ber 1e-5",
                         "noise ber 1e-5 1 sideways",
                         "noise ber 1e-5 1 flip extra",
                         "bogus"};
    for (const char* command : bad) {
        EXPECT_NE(sim.execute(command), "") << command;
    }
    // Empty lines and comments are accepted and do nothing, unlike the commands above.
    EXPECT_EQ(sim.execute(""), "");
    EXPECT_EQ(sim.execute("# a comment"), "");
    // One look at the end covers the whole list, as anything sent by any of the commands would
    // still be waiting here.
    EXPECT_TRUE(readDevice(1, 200ms).empty());
}

// An unplugged line is gone for whoever had it open, its path with it, and
// comes back as a new line at the same path that the simulator serves as
// before. A line the simulator did not make is not its to unplug.
TEST_P(SimTest, UnplugTakesTheLineAwayAndBringsANewOneBackAtTheSamePath) {
    std::string error;
    if (GetParam() == Link::ExistingTerminal || GetParam() == Link::ExistingSocket) {
        // On a line the test made, the refusal and its message are all there is to check.
        EXPECT_FALSE(sim.unplug(10ms, &error));
        EXPECT_NE(error.find("not on a line the simulator made"), std::string::npos) << error;
        return;
    }
    // The call returns only when the line is back, so it runs on a thread of its own and the test
    // looks at the line during the 500 ms in between.
    std::thread unplug([&] { EXPECT_TRUE(sim.unplug(500ms, &error)) << error; });
    ASSERT_TRUE(lines.waitForExact("line-unplugged", 10s));
    struct stat st {};
    // Unlike stat, lstat does not follow the link, so a link left dangling would also be caught.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the path stays while the line is away";
    uint8_t byte = 0;
    EXPECT_LE(read(device, &byte, 1), 0) << "the old line still reads";
    unplug.join();
    EXPECT_TRUE(lines.waitFor("line-back ", 10s));
    close(device);
    // The old descriptor belongs to the line that went away. Keeping the new one in device lets
    // the helpers and TearDown go on with it.
    device = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0);
    writeDevice({0x14, 0x01, 0x00, 0x01, 0x2A});
    EXPECT_EQ(readDevice(5), (Bytes{0x94, 0x01, 0x00, 0x01, 0x2A}));
}

INSTANTIATE_TEST_SUITE_P(Links, SimTest,
                         ::testing::Values(Link::Pty, Link::Driver, Link::ExistingTerminal,
                                           Link::ExistingSocket),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             // This gives names such as
                             // Links/SimTest.FrameSplitAcrossWritesIsReassembled/Pty instead of a
                             // bare index.
                             return linkName(info.param);
                         });

// A line that exists is the simulator's to use, not to remove (a terminal
// goes with its far end; a socket's path stays); its far end going away ends
// the reading, once.
class SimOnExistingLine : public SimTest {};

TEST_P(SimOnExistingLine, TheFarEndGoingAwayIsReportedAndTheLineStays) {
    // Taken while the line is still open, as it is needed after the close below.
    const std::string path = sim.slavePath();
    writeDevice({0x14, 0x01, 0x00, 0x00});
    ASSERT_EQ(readDevice(4), (Bytes{0x94, 0x01, 0x00, 0x00}));
    close(device);
    // Keeps TearDown from closing the same number a second time, when it may already belong to
    // something else.
    device = -1;
    EXPECT_TRUE(lines.waitForExact("line-closed", 10s));
    EXPECT_FALSE(sim.sendFrame(0x7401, {0x01}));
    sim.close();
    // Closing the simulator after it has reported the loss must not report it again.
    EXPECT_EQ(lines.count("line-closed"), 1u);
    // Only the socket's path is checked, because the terminal's goes away with the master side
    // that was just closed.
    if (GetParam() == Link::ExistingSocket) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    }
}

// A paced line on the simulator's own line (the stand-in paces by its own
// rate): a numbered burst takes at least its line time, and a request the
// far end writes meanwhile is answered between two of its frames.
class SimOnPacedLine : public SimTest {};

// The burst is 1000 frames of 20 bytes, and the reply adds 6, so 20006 bytes have to pass. At 10
// bits each and 115200 bits a second that takes about 1.737 seconds.
TEST_P(SimOnPacedLine, ABurstTakesItsLineTimeAndAnAnswerGoesBetweenTwoFrames) {
    constexpr size_t kFrames = 1000;
    constexpr size_t kPayload = 16;
    constexpr uint32_t kRate = 115200;
    const Bytes request = {0x02, 0x01, 0x00, 0x02, 0xCA, 0xFE};
    sim.setPace(kRate);
    const auto started = std::chrono::steady_clock::now();
    // sendBurst blocks until the burst is out, so it runs on another thread while this one reads
    // and writes the far end.
    auto burst = std::async(std::launch::async, [&] {
        return sim.sendBurst(0x9401, Bytes(kPayload, 0x5A), kFrames, true);
    });
    // A few frames in, the request.
    Bytes got = readDevice(10 * (4 + kPayload));
    writeDevice(request);
    // The reply echoes the request's payload and so has its size. The first read may have brought
    // more than ten frames, which is why the rest is worked out from what actually came.
    const size_t total = kFrames * (4 + kPayload) + request.size();
    const Bytes rest = readDevice(total - got.size(), 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_TRUE(burst.get());
    ASSERT_EQ(got.size(), total);
    // The frames as they came: the burst's in order, the reply among them.
    uint32_t next = 0;
    size_t replyAfter = 0;
    // Walks from header to header by the length fields. A reply put in the middle of a burst frame
    // would break the length, type or number checks.
    for (size_t at = 0; at < got.size();) {
        const uint16_t type = static_cast<uint16_t>(got[at] << 8 | got[at + 1]);
        const size_t length = static_cast<size_t>(got[at + 2] << 8 | got[at + 3]);
        ASSERT_LE(at + 4 + length, got.size());
        // The reply to 0x0201, with the top bit flipped.
        if (type == 0x8201) {
            EXPECT_EQ(Bytes(got.begin() + static_cast<long>(at + 4),
                            got.begin() + static_cast<long>(at + 4 + length)),
                      (Bytes{0xCA, 0xFE}));
            // Holds how many burst frames came before the reply. It is at least 10, since the
            // request was written only after that many had been read, and below 1000 if the reply
            // did not wait for the end.
            replyAfter = next;
        } else {
            ASSERT_EQ(type, 0x9401) << "at byte " << at;
            ASSERT_EQ(length, kPayload);
            // The first four payload bytes are the frame's number, so a lost, doubled or reordered
            // frame is noticed at once.
            const uint32_t number = static_cast<uint32_t>(got[at + 4]) << 24 |
                                    static_cast<uint32_t>(got[at + 5]) << 16 |
                                    static_cast<uint32_t>(got[at + 6]) << 8 | got[at + 7];
            ASSERT_EQ(number, next);
            ++next;
        }
        at += 4 + length;
    }
    EXPECT_EQ(next, kFrames);
    EXPECT_GE(replyAfter, 10u);
    EXPECT_LT(replyAfter, kFrames) << "the reply waited for the whole burst";
    // 10 bits a byte: no faster than the line, however the machine runs.
    const auto lineTime = std::chrono::microseconds((kFrames * (4 + kPayload) + request.size()) *
                                                    10 * 1000000 / kRate);
    // The clock was started before the burst, so the measured time can only be longer than the
    // sending itself. The millisecond allows for rounding.
    EXPECT_GE(took, lineTime - std::chrono::milliseconds(1));
    // Unpaced again, the same bytes go at once (bounded only by the test's wait).
    sim.setPace(0);
    EXPECT_TRUE(sim.sendBurst(0x9401, Bytes(kPayload, 0x5A), 10, true));
    EXPECT_EQ(readDevice(10 * (4 + kPayload)).size(), 10 * (4 + kPayload));
}

INSTANTIATE_TEST_SUITE_P(Links, SimOnPacedLine, ::testing::Values(Link::Pty, Link::ExistingSocket),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return linkName(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Links, SimOnExistingLine,
                         ::testing::Values(Link::ExistingTerminal, Link::ExistingSocket),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return linkName(info.param);
                         });

// The directory exists and only the last part of the path is missing, so the error has to name
// what the caller asked for.
TEST(SimLink, AMissingLineIsRefusedWithItsPath) {
    tembro::test::TempDir dir{"tembro-sim"};
    TembroSim sim{[](const std::string&) {}};
    std::string error;
    EXPECT_FALSE(sim.openLine(dir.file("nothing-here"), &error));
    EXPECT_NE(error.find("nothing-here"), std::string::npos) << error;
}

// The stand-in's counters, with a receive buffer too small for what comes.
class SimOnSmallDriverBuffer : public SimTest {
  protected:
    void SetUp() override {
        driverOptions.receiveBuffer = 8;
        SimTest::SetUp();
    }
};

// Nobody reads while the 12 bytes arrive, so 8 fill the buffer and 4 are counted as overruns.
TEST_P(SimOnSmallDriverBuffer, CountersShowWhatTheFullReceiveBufferLost) {
    ASSERT_EQ(sim.execute("send 7401 0102030405060708"), "");  // 12 bytes
    ASSERT_TRUE(lines.waitFor("tx 7401", 10s));
    bool lost = false;
    // The bytes reach the buffer at the line's rate, some time after the send is logged, so the
    // counters are asked for again until the loss shows.
    for (int i = 0; i < 1000 && !lost; ++i) {
        // Searching from here on skips the counter lines of earlier rounds.
        const size_t before = lines.size();
        ASSERT_EQ(sim.execute("counters"), "");
        const auto at = lines.waitFor("driver rate 921600 ", 10s, before);
        ASSERT_TRUE(at.has_value());
        // The spaces around the text keep a count such as 40 from matching.
        lost = lines.lines()[*at].find(" overruns 4 ") != std::string::npos;
        if (!lost) {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(lost) << lines.lines().back();
    // The oldest bytes are the ones kept: the header and the first half of the payload, although
    // the header still announces eight bytes.
    EXPECT_EQ(readDevice(8), (Bytes{0x74, 0x01, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04}));
}

INSTANTIATE_TEST_SUITE_P(Links, SimOnSmallDriverBuffer, ::testing::Values(Link::Driver),
                         [](const ::testing::TestParamInfo<Link>&) { return "Driver"; });

// A receive buffer that holds a whole burst: what the burst checks is the
// simulator's writer, which must wait for the line, not whether a reader on
// a loaded machine keeps up with the line rate (the stand-in drops what
// overruns its buffer, as a UART does).
class SimOnRoomyDriverBuffer : public SimTest {
  protected:
    // The 2000 frames of 20 bytes are 40000 bytes, which fit the 65536 set here. As above, the
    // option has to come before the base SetUp.
    void SetUp() override {
        driverOptions.receiveBuffer = 64 * 1024;
        SimTest::SetUp();
    }
};

TEST_P(SimOnRoomyDriverBuffer, BurstLargerThanTheLineBufferArrivesWholeAndInOrder) {
    // Many times what a pseudo-terminal holds: the write must wait for the
    // reader (or the line) instead of dropping or cutting frames.
    const size_t count = 2000;
    const Bytes payload = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The reader has to run beside the burst, since the burst waits whenever the line is full. Its
    // assertions end only this lambda, but a failure still counts against the test.
    std::thread reader([&] {
        const Bytes got = readDevice(count * 20, 30s);
        ASSERT_EQ(got.size(), count * 20);
        // Frames are cut at fixed steps of 20 bytes, so a single lost or extra byte shows up in
        // the header check of the frame where it happens.
        for (size_t i = 0; i < count; ++i) {
            const Bytes one(got.begin() + static_cast<long>(i * 20),
                            got.begin() + static_cast<long>((i + 1) * 20));
            ASSERT_EQ(Bytes(one.begin(), one.begin() + 4), (Bytes{0x94, 0x01, 0x00, 0x10}))
                << "frame " << i;
            ASSERT_EQ(Bytes(one.begin() + 4, one.end()), payload) << "frame " << i;
        }
    });
    EXPECT_TRUE(sim.sendBurst(0x9401, payload, count));
    reader.join();
    EXPECT_TRUE(
        lines.waitForExact("tx-burst 2000 9401 0010 000102030405060708090A0B0C0D0E0F", 10s));
}

INSTANTIATE_TEST_SUITE_P(Links, SimOnRoomyDriverBuffer, ::testing::Values(Link::Pty, Link::Driver),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::Pty ? "Pty" : "Driver";
                         });

TEST(SimLink, CountersNeedTheDriverStandIn) {
    tembro::test::TempDir dir{"tembro-sim"};
    TembroSim sim{[](const std::string&) {}};
    ASSERT_TRUE(sim.open(dir.file("tty")));
    // A pseudo-terminal of the simulator's own has no such counters, so the command is refused.
    EXPECT_NE(sim.execute("counters"), "");
}

TEST(SimLink, RunsTheThreadStartOnItsOwnThreadBeforeItAnswers) {
    tembro::test::TempDir dir{"tembro-sim"};
    TembroSim sim{[](const std::string&) {}};
    std::atomic<int> started{0};
    std::thread::id startedOn;
    // The hook is registered before open, so that it is in place when the simulator starts serving
    // the line.
    sim.onThreadStart([&] {
        startedOn = std::this_thread::get_id();
        ++started;
    });
    ASSERT_TRUE(sim.open(dir.file("tty")));
    const int device = open(dir.file("tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    const uint8_t request[] = {0x14, 0x01, 0x00, 0x00};
    ASSERT_EQ(write(device, request, sizeof request), 4);
    ASSERT_TRUE(sim.waitForFrames(1, 10s));
    close(device);
    // The atomic is read before startedOn. Seeing the count raised guarantees that the id stored
    // just ahead of it is visible here.
    EXPECT_EQ(started, 1);
    EXPECT_NE(startedOn, std::this_thread::get_id());
}

TEST(SimLink, RefusesToReplaceAFileAndRemovesItsOwnLink) {
    tembro::test::TempDir dir{"tembro-sim"};
    const std::string path = dir.file("tty");
    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // before the simulator looks at the path.
    std::ofstream(path) << "precious";
    {
        // The scope destroys the simulator before the file is read back, so its destructor is
        // checked as well: it must not remove what it did not make.
        TembroSim sim{[](const std::string&) {}};
        std::string error;
        EXPECT_FALSE(sim.open(path, &error));
        EXPECT_FALSE(error.empty());
    }
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");

    const std::string linkPath = dir.file("link");
    {
        TembroSim sim{[](const std::string&) {}};
        ASSERT_TRUE(sim.open(linkPath));
        struct stat st {};
        ASSERT_EQ(lstat(linkPath.c_str(), &st), 0);
        // The path is a symbolic link, which only lstat can show, as stat would report the
        // terminal behind it.
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    struct stat st {};
    // Destroying the simulator at the end of the scope is enough to remove its link, without a
    // call to close.
    EXPECT_NE(lstat(linkPath.c_str(), &st), 0);
}

}  // namespace
