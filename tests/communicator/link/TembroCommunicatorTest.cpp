// The dispatcher on a simulated co-processor (a real pseudo-terminal) with a
// real flag store in a per-test directory.
#include "link/TembroCommunicator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stowage.h>
#include "protocol/LinkProtocol.h"
#include "tests/communicator/support/ForkedChild.h"
#include "tests/support/FrameRecorder.h"
#include "tests/support/Frames.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using tembro::message::kKvpEvent;
using tembro::message::kKvpRequest;
using tembro::message::kModeSelection;
using tembro::test::frame;
using tembro::test::FrameRecorder;

constexpr auto kWait = 30s;
constexpr uint16_t kProbeType = 0x0F0F;

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(store.path().empty());
        ASSERT_FALSE(scratch.path().empty());
        setenv("STOWAGE_DIR", store.path().c_str(), 1);
        std::string error;
        ASSERT_TRUE(sim.open(link, &error)) << error;
    }

    void TearDown() override {
        comm.reset();
        if (capture) {
            const auto lines = capture->lines().lines();
            capture.reset();
            if (HasFailure()) {
                for (const auto& line : lines) {
                    std::cerr << "stdout| " << line << "\n";
                }
            }
        }
    }

    // Constructs the dispatcher on the simulator's line (stdout captured
    // from here on) and, unless told otherwise, starts it and waits until
    // it reads frames.
    void create() {
        capture = std::make_unique<tembro::test::StdoutCapture>();
        comm = std::make_unique<TembroCommunicator>(link);
    }
    void startAndSync() {
        create();
        comm->registerReceiveCallback(kProbeType, probe.callback());
        comm->startTembroCommunicator();
        syncLink();
    }

    // Frames sent while the port is being opened may be flushed: the probe
    // is repeated until one arrives. Afterwards every earlier frame has been
    // dispatched, since the receive thread handles frames in order.
    void syncLink() {
        const size_t before = probe.count();
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            sim.sendFrame(kProbeType, {});
            if (probe.waitForCount(before + 1, 1s)) {
                return;
            }
        }
        FAIL() << "the receive thread never dispatched the probe";
    }

    tembro::test::LineLog& out() { return capture->lines(); }

    speed_t lineSpeed() {
        const int fd = open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tty{};
        tcgetattr(fd, &tty);
        close(fd);
        return cfgetospeed(&tty);
    }

    tembro::test::TempDir store{"tembro-st"};
    tembro::test::TempDir scratch{"tembro-pty"};
    const std::string link = scratch.file("tty");
    TembroSim sim{[](const std::string&) {}};
    FrameRecorder probe;
    std::unique_ptr<tembro::test::StdoutCapture> capture;
    std::unique_ptr<TembroCommunicator> comm;
};

TEST_F(Dispatcher, HeaderChecksDecideWhatIsDispatched) {
    struct Case {
        const char* name;
        Bytes raw;
        uint32_t dispatchedLength;  // 0: nothing dispatched
        const char* report;         // nullptr: no message
        const char* nextLine;
    };
    const Bytes full = frame(0x0006, Bytes(tembro::frame::kMaxPayloadLength, 0x5A));
    const Case cases[] = {
        {"empty payload", {0x00, 0x05, 0x00, 0x00}, 4, nullptr, nullptr},
        {"largest payload", full, tembro::frame::kMaxLength, nullptr, nullptr},
        {"payload above 1280",
         {0x12, 0x34, 0x05, 0x01},
         0,
         "TC-HEADER: 12 34 05 01 - dataLen: 1281 - type 4660",
         nullptr},
        {"8901 with two bytes",
         {0x89, 0x01, 0x00, 0x02},
         0,
         "TC-HEADER: 89 01 00 02 - dataLen: 2 - type 35073",
         nullptr},
        {"8901 with three bytes", {0x89, 0x01, 0x00, 0x03, 1, 2, 3}, 7, nullptr, nullptr},
        {"other type with one byte", {0x12, 0x34, 0x00, 0x01, 0xAA}, 5, nullptr, nullptr},
        {"other type with two bytes", {0x12, 0x34, 0x00, 0x02, 0xAA, 0xBB}, 6, nullptr, nullptr},
        {"payload cut short",
         {0x44, 0x44, 0x00, 0x0A, 1, 2, 3, 4, 5, 6},
         0,
         "error: could not get value 6 10",
         "01 02 03 04 05 06 "},
    };
    FrameRecorder recorder;
    startAndSync();
    const uint16_t types[] = {0x0005, 0x0006, 0x1234, tembro::message::kBorderRouterData, 0x4444};
    for (uint16_t type : types) {
        comm->registerReceiveCallback(type, recorder.callback());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t framesBefore = recorder.count();
        const size_t linesBefore = out().size();
        ASSERT_TRUE(sim.sendRaw(c.raw));
        if (c.report != nullptr) {
            const auto at = out().waitForExact(c.report, kWait, linesBefore);
            ASSERT_TRUE(at.has_value());
            if (c.nextLine != nullptr) {
                ASSERT_TRUE(out().waitFor("", kWait, *at + 1).has_value());
                EXPECT_EQ(out().lines()[*at + 1], c.nextLine);
            }
        }
        syncLink();
        const auto frames = recorder.frames();
        if (c.dispatchedLength == 0) {
            EXPECT_EQ(frames.size(), framesBefore);
        } else {
            ASSERT_EQ(frames.size(), framesBefore + 1);
            EXPECT_EQ(frames.back().size(), c.dispatchedLength);
            EXPECT_EQ(frames.back(), c.raw);
        }
        if (c.report == nullptr) {
            capture->sync();
            EXPECT_EQ(out().count("TC-HEADER", linesBefore), 0u);
            EXPECT_EQ(out().count("error:", linesBefore), 0u);
        }
    }
}

TEST_F(Dispatcher, ReplyGoesToTheRequestOnceThenHasNoCallback) {
    FrameRecorder reply;
    startAndSync();
    const Bytes request = frame(kKvpRequest, {0x01, 0x02});
    EXPECT_EQ(
        comm->sendToTembro(request.data(), static_cast<uint32_t>(request.size()), reply.callback()),
        0);
    ASSERT_TRUE(reply.waitForCount(1, kWait));
    EXPECT_EQ(reply.frames()[0], frame(kKvpEvent, {0x01, 0x02}));
    // The request went out whole.
    ASSERT_TRUE(sim.waitForFrames(1, kWait));
    const auto received = sim.receivedFrames();
    EXPECT_EQ(received.back().type, kKvpRequest);
    EXPECT_EQ(received.back().payload, (Bytes{0x01, 0x02}));

    const size_t from = out().size();
    sim.sendFrame(kKvpEvent, {0x03});
    EXPECT_TRUE(out().waitForExact("no callback for type 9401", kWait, from));
    syncLink();
    EXPECT_EQ(reply.count(), 1u);
}

TEST_F(Dispatcher, ReplyOfAStandingTypeGoesToTheRequesterThenTheStandingRouteComesBack) {
    FrameRecorder standing;
    FrameRecorder first;
    FrameRecorder second;
    startAndSync();
    comm->registerReceiveCallback(kKvpEvent, standing.callback());
    sim.setSilent(true);
    // Two requests before any reply: the second takes the reply entry over
    // from the first, and the standing route still waits behind it.
    const Bytes request = frame(kKvpRequest, {});
    comm->sendToTembro(request.data(), static_cast<uint32_t>(request.size()), first.callback());
    comm->sendToTembro(request.data(), static_cast<uint32_t>(request.size()), second.callback());

    const size_t from = out().size();
    sim.sendFrame(kKvpEvent, {0x07});
    sim.sendFrame(kKvpEvent, {0x08});
    sim.sendFrame(kKvpEvent, {0x09});
    ASSERT_TRUE(standing.waitForCount(2, kWait));
    syncLink();
    EXPECT_EQ(first.count(), 0u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(second.frames()[0], frame(kKvpEvent, {0x07}));
    EXPECT_EQ(standing.frames()[0], frame(kKvpEvent, {0x08}));
    EXPECT_EQ(standing.frames()[1], frame(kKvpEvent, {0x09}));
    EXPECT_EQ(out().count("no callback", from), 0u);
}

TEST_F(Dispatcher, LaterRegistrationReplacesTheEarlierAndStays) {
    FrameRecorder first;
    FrameRecorder second;
    startAndSync();
    comm->registerReceiveCallback(0x7001, first.callback());
    comm->registerReceiveCallback(0x7001, second.callback());
    sim.sendFrame(0x7001, {0x01});
    sim.sendFrame(0x7001, {0x02});
    ASSERT_TRUE(second.waitForCount(2, kWait));
    syncLink();
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.frames()[1], frame(0x7001, {0x02}));
}

TEST_F(Dispatcher, ReceiveBufferIsClearedAfterEachCallback) {
    FrameRecorder longFrame;
    FrameRecorder behindShortFrame;
    startAndSync();
    comm->registerReceiveCallback(0x7002, longFrame.callback());
    // A short frame after a long one: behind its header the buffer must hold
    // none of the long frame's bytes.
    comm->registerReceiveCallback(0x7003, [&](unsigned char* frame, uint32_t) {
        behindShortFrame.record(Bytes(frame + 4, frame + 4 + 8));
    });
    sim.sendFrame(0x7002, Bytes(8, 0xAA));
    sim.sendFrame(0x7003, {});
    ASSERT_TRUE(behindShortFrame.waitForCount(1, kWait));
    EXPECT_EQ(longFrame.count(), 1u);
    EXPECT_EQ(behindShortFrame.frames()[0], Bytes(8, 0x00));
}

TEST_F(Dispatcher, UnmatchedModeSelectionIsReportedAndFlagged) {
    startAndSync();
    EXPECT_EQ(retrieveFlag(tembro::flags::kModeSelection, STOWAGE_VOLATILE), 0);
    const size_t from = out().size();
    sim.sendFrame(kModeSelection, {});
    const auto at = out().waitForExact("tembro needs mode selection", kWait, from);
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(out().waitFor("", kWait, *at + 1));
    EXPECT_EQ(out().lines()[*at + 1], "no callback for type FEED");
    EXPECT_EQ(retrieveFlag(tembro::flags::kModeSelection, STOWAGE_VOLATILE), 1);
}

TEST_F(Dispatcher, RegisteredModeSelectionGoesToItsCallbackAndIsNotFlagged) {
    FrameRecorder recorder;
    startAndSync();
    comm->registerReceiveCallback(kModeSelection, recorder.callback());
    sim.sendFrame(kModeSelection, {0x01});
    ASSERT_TRUE(recorder.waitForCount(1, kWait));
    capture->sync();
    EXPECT_EQ(out().count("mode selection"), 0u);
    EXPECT_EQ(out().count("no callback"), 0u);
    EXPECT_EQ(retrieveFlag(tembro::flags::kModeSelection, STOWAGE_VOLATILE), 0);
}

TEST_F(Dispatcher, PauseAndResumeThroughTheFlagStore) {
    FrameRecorder standing;
    startAndSync();
    comm->registerReceiveCallback(0x7004, standing.callback());
    const std::string pausedFile = store.file(tembro::flags::kPaused);

    EXPECT_EQ(comm->checkTembroCommunicatorPause(), 0);
    EXPECT_NE(access(pausedFile.c_str(), F_OK), 0) << "written without a transition";

    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
    EXPECT_EQ(comm->checkTembroCommunicatorPause(), 0);
    EXPECT_EQ(retrieveFlag(tembro::flags::kPaused, STOWAGE_VOLATILE), 1);
    // While the request stays: nothing happens, the flag value comes back.
    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 7, STOWAGE_VOLATILE), 0);
    EXPECT_EQ(comm->checkTembroCommunicatorPause(), 7);

    // A request while paused returns without writing anything.
    const size_t simFrames = sim.receivedFrames().size();
    const Bytes request = frame(0x1402, {0x09});
    FrameRecorder reply;
    EXPECT_EQ(
        comm->sendToTembro(request.data(), static_cast<uint32_t>(request.size()), reply.callback()),
        0);

    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE), 0);
    EXPECT_EQ(comm->checkTembroCommunicatorPause(), 0);
    EXPECT_EQ(retrieveFlag(tembro::flags::kPaused, STOWAGE_VOLATILE), 0);
    EXPECT_EQ(comm->checkTembroCommunicatorPause(), 0);
    syncLink();
    capture->sync();
    EXPECT_EQ(out().count("opening " + link), 2u);
    EXPECT_EQ(sim.receivedFrames().size(), simFrames);

    // Registrations made before the pause still receive their frames.
    sim.sendFrame(0x7004, {0x42});
    EXPECT_TRUE(standing.waitForCount(1, kWait));
}

TEST_F(Dispatcher, RateFromTheFlagStore) {
    ASSERT_EQ(storeFlag(tembro::flags::kLineRate, 115200, STOWAGE_DURABLE), 0);
    startAndSync();
    capture->sync();
    EXPECT_EQ(out().lines().at(0), "TC baud rate: 115200");
    EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B115200));
}

TEST_F(Dispatcher, DefaultRateWhenTheFlagIsUnset) {
    startAndSync();
    capture->sync();
    EXPECT_EQ(out().lines().at(0), "TC baud rate: 921600");
    // Under qemu-user (the cross build's tests) speeds above 460800 bit/s do
    // not survive the emulator's translation of terminal settings.
    if (std::string(TEMBRO_TEST_LAUNCHER).empty()) {
        EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B921600));
    }
}

TEST_F(Dispatcher, UnsupportedRateRunsWithoutAPort) {
    ASSERT_EQ(storeFlag(tembro::flags::kLineRate, 9600, STOWAGE_DURABLE), 0);
    create();
    FrameRecorder recorder;
    comm->registerReceiveCallback(kProbeType, recorder.callback());
    comm->startTembroCommunicator();
    const Bytes request = frame(0x1403, {});
    // Returns although nothing can be written.
    EXPECT_EQ(comm->sendToTembro(request.data(), static_cast<uint32_t>(request.size()),
                                 recorder.callback()),
              0);
    sim.sendFrame(kProbeType, {});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(comm->stopTembroCommunicator(), 0);
    capture->sync();
    EXPECT_EQ(out().lines().at(0), "TC baud rate: 9600");
    EXPECT_EQ(out().count("opening"), 0u);
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_TRUE(sim.receivedFrames().empty());
}

TEST_F(Dispatcher, StopRightAfterStartJoinsTheNewThread) {
    create();
    EXPECT_EQ(comm->stopTembroCommunicator(), 0);
    // A start over a thread that was not joined would end the process.
    for (int i = 0; i < 20; ++i) {
        comm->startTembroCommunicator();
        EXPECT_EQ(comm->stopTembroCommunicator(), 0);
    }
    comm->registerReceiveCallback(kProbeType, probe.callback());
    comm->startTembroCommunicator();
    syncLink();
}

// A device whose poll always says "ready" and whose reads find nothing, as
// a driver file without a poll handler: a regular file, which reads 0 at
// its end. The frames appended to it are dispatched in order, and the idle
// link costs a few timed looks, not a spinning core.
TEST(DispatcherOnAPolllessDevice, FramesArriveAndTheIdleLinkDoesNotSpin) {
    tembro::test::TempDir store{"tembro-st"};
    tembro::test::TempDir dir{"tembro-file"};
    setenv("STOWAGE_DIR", store.path().c_str(), 1);
    const std::string device = dir.file("driver");
    const int writer = open(device.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    tembro::test::StdoutCapture capture;
    FrameRecorder recorder;
    TembroCommunicator comm(device);
    comm.registerReceiveCallback(kKvpEvent, recorder.callback());
    comm.startTembroCommunicator();

    auto cpuMs = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
    };
    const long before = cpuMs();
    std::this_thread::sleep_for(1s);
    const long idleMs = cpuMs() - before;

    Bytes bytes = frame(kKvpEvent, {1, 2, 3});
    const Bytes second = frame(kKvpEvent, {});
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(recorder.waitForCount(2, kWait));
    EXPECT_EQ(recorder.frames(), (std::vector<Bytes>{frame(kKvpEvent, {1, 2, 3}), second}));
    EXPECT_EQ(comm.stopTembroCommunicator(), 0);
    close(writer);
    // A spinning receive thread burns the whole second; the timed looks
    // cost a small fraction of it, even under an emulator or a sanitizer.
    EXPECT_LT(idleMs, 500) << "CPU time over one idle second";
}

// The co-processor's own driver may have no poll: the kernel then reports its
// file ready at once, every time, and a read finds nothing (EAGAIN). The
// port must find that out and look on a timer, not spin on the file.
TEST(DispatcherOnTheDriverStandIn, AnIdleLinkWithoutPollDoesNotSpinAndFramesStillFlow) {
    tembro::test::TempDir store{"tembro-st"};
    tembro::test::TempDir scratch{"tembro-drv"};
    setenv("STOWAGE_DIR", store.path().c_str(), 1);
    const std::string link = scratch.file("driver");
    TembroSim sim{[](const std::string&) {}};
    DriverOptions options;
    options.poll = DriverOptions::Poll::None;
    options.emptyRead = DriverOptions::EmptyRead::Again;
    std::string error;
    if (!sim.openDriver(link, options, &error)) {
        GTEST_SKIP() << "no driver stand-in here: " << error;
    }
    tembro::test::StdoutCapture capture;
    FrameRecorder standing;
    FrameRecorder reply;
    TembroCommunicator comm(link);
    comm.registerReceiveCallback(kKvpEvent, standing.callback());
    comm.startTembroCommunicator();
    // Frames sent while the port is being opened may be flushed.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (standing.count() == 0 && std::chrono::steady_clock::now() < deadline) {
        sim.sendFrame(kKvpEvent, {});
        standing.waitForCount(1, 1s);
    }
    ASSERT_GT(standing.count(), 0u) << "the receive thread never dispatched a frame";

    // The looks are the reads that found nothing, as the stand-in counts
    // them, over the time that passed between the two counts.
    DriverCounters before{};
    DriverCounters after{};
    ASSERT_TRUE(sim.driverCounters(&before));
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(sim.driverCounters(&after));
    const std::chrono::duration<double> window = std::chrono::steady_clock::now() - from;
    const double looksPerSecond = (after.emptyReads - before.emptyReads) / window.count();
    // One look every kLookIdle between frames, about 50 a second. A busy
    // machine only makes them rarer; three times that fails a loop that
    // looks ten times as often, let alone one that spins (tens of thousands).
    const double design = 1.0 / std::chrono::duration<double>(tembro::limits::kLookIdle).count();
    EXPECT_LT(looksPerSecond, 3 * design);

    const Bytes request = frame(0x0123, {7, 8});
    comm.sendToTembro(request.data(), static_cast<uint32_t>(request.size()), reply.callback());
    EXPECT_TRUE(reply.waitForCount(1, kWait));
    EXPECT_EQ(reply.frames().front(), frame(0x8123, {7, 8}));
    EXPECT_EQ(comm.stopTembroCommunicator(), 0);
}

TEST(DispatcherWakeups, TheDaemonEndsWhenItCannotMakeAWakeUpEvent) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address and undefined-behaviour sanitizers' runtimes need descriptors of "
                    "their own, which this test takes away";
#endif
    const ForkedResult result = ForkedChild::run([] {
        // No descriptor is left for the wake-up events.
        ForkedChild::leaveNoDescriptorFree();
        TembroCommunicator comm("/dev/null");
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "FATAL: could not create a wake-up event\n");
}

}  // namespace
