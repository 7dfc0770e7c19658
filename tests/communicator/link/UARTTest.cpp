#include "link/UART.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/LinkProtocol.h"
#include "tests/communicator/support/CoprocessorPty.h"
#include "tests/communicator/support/ForkedChild.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UARTTest : public ::testing::Test {
  protected:
    CoprocessorPty pty;
};

// Under qemu-user (the cross build's tests) line speeds above 460800 bit/s
// do not survive the emulator's translation of terminal settings.
bool emulatorTranslatesSpeed(uint32_t rate) {
    return std::string(TEMBRO_TEST_LAUNCHER).empty() || rate <= 460800;
}

// A megabyte sent on its own thread to a line whose far end nobody reads:
// the line fills up and the write cannot finish until it is ended.
class StalledSend {
  public:
    explicit StalledSend(UART& port, uint8_t fill = 0xA5) : data(1 << 20, fill) {
        sender = std::thread(
            [this, &port] { written = port.send(data.data(), static_cast<int32_t>(data.size())); });
    }
    ~StalledSend() { join(); }
    void join() {
        if (sender.joinable()) {
            sender.join();
        }
    }

    std::vector<uint8_t> data;
    // -1 until the send returns.
    std::atomic<int32_t> written{-1};

  private:
    std::thread sender;
};

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST_F(UARTTest, UnknownRateOpensNothingAndPrintsNothing) {
    UART port;
    tembro::test::StdoutCapture capture;
    EXPECT_EQ(port.initUart(pty.devicePath(), 9600), -1);
    capture.sync();
    EXPECT_EQ(capture.lines().size(), 1u);  // only the sync marker
    EXPECT_EQ(port.peekRx(), -1);
    EXPECT_EQ(port.getMillisecondsPerByte(), 0.0);
}

TEST_F(UARTTest, OpensRaw8N1AtTheRequestedRate) {
    struct Case {
        uint32_t rate;
        speed_t speed;
        double msPerByte;
    };
    const Case cases[] = {
        {57600, B57600, 10.0 / 57600 * 1000.0},
        {115200, B115200, 0.086805555555555552},
        {230400, B230400, 10.0 / 230400 * 1000.0},
        {460800, B460800, 10.0 / 460800 * 1000.0},
        {500000, B500000, 0.02},
        {576000, B576000, 10.0 / 576000 * 1000.0},
        {921600, B921600, 0.010850694444444444},
        {1000000, B1000000, 0.01},
        {1152000, B1152000, 10.0 / 1152000 * 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        UART port;
        std::vector<std::string> printed;
        {
            tembro::test::StdoutCapture capture;
            ASSERT_EQ(port.initUart(pty.devicePath(), c.rate), 0);
            capture.sync();
            printed = capture.lines().lines();
        }
        EXPECT_EQ(printed.at(0).rfind("opening " + pty.devicePath() + " ", 0), 0u);
        EXPECT_DOUBLE_EQ(port.getMillisecondsPerByte(), c.msPerByte);

        const termios tty = pty.lineSettings();
        if (emulatorTranslatesSpeed(c.rate)) {
            EXPECT_EQ(cfgetispeed(&tty), c.speed);
            EXPECT_EQ(cfgetospeed(&tty), c.speed);
        }
        EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tty.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
        EXPECT_EQ(tty.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(tty.c_iflag & (BRKINT | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY |
                                 IXOFF | IMAXBEL),
                  0u);
        EXPECT_EQ(tty.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
        EXPECT_EQ(tty.c_oflag & OPOST, 0u);
        for (size_t i = 0; i < sizeof tty.c_cc; ++i) {
            EXPECT_EQ(tty.c_cc[i], 0) << "control character " << i;
        }
    }
}

TEST_F(UARTTest, DeviceThatCannotBeOpenedEndsTheProcess) {
    const std::string missing = "/nonexistent-tembro-dir/tty";
    EXPECT_EXIT(
        {
            // The messages go to stdout; the death test matches stderr.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            UART port;
            port.initUart(missing, 921600);
        },
        ::testing::ExitedWithCode(1), "opening " + missing + " -1\nError opening port\n");
}

TEST_F(UARTTest, SetTimeoutAcceptsItsRangeAndKeepsTheOldValueOtherwise) {
    UART port;
    struct Case {
        uint32_t seconds;
        uint32_t milliseconds;
        int32_t result;
    };
    const Case cases[] = {
        {0, 1000, 0},      {0, 1001, -1},      {4294968, 0, -1},    {4294967, 0, 0},
        {4294967, 295, 0}, {4294967, 296, -1}, {4294967, 1000, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(port.setTimeout(c.seconds, c.milliseconds), c.result)
            << c.seconds << " s " << c.milliseconds << " ms";
    }
}

TEST_F(UARTTest, RejectedTimeoutLeavesTheAcceptedOneInForce) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.setTimeout(0, 300), 0);
    ASSERT_EQ(port.setTimeout(0, 1001), -1);
    ASSERT_EQ(port.setTimeout(4294967, 296), -1);
    unsigned char buffer[4];
    const auto start = Clock::now();
    EXPECT_EQ(port.receive(buffer, 4), 0);
    // More than the 300 ms in force; nowhere near a wrapped-around value.
    EXPECT_GE(elapsedMs(start), 300);
    EXPECT_LT(elapsedMs(start), 20000);
}

TEST_F(UARTTest, ReceiveOfZeroBytesReturnsAtOnce) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.setTimeout(5, 0), 0);
    unsigned char buffer[1];
    const auto start = Clock::now();
    EXPECT_EQ(port.receive(buffer, 0), 0);
    EXPECT_LT(elapsedMs(start), 2500);
}

TEST_F(UARTTest, ReceiveGivesUpAfterTheTimeoutWithWhatArrived) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.setTimeout(0, 100), 0);
    pty.write({0x01, 0x02, 0x03});
    unsigned char buffer[10] = {};
    const auto start = Clock::now();
    EXPECT_EQ(port.receive(buffer, 10), 3);
    EXPECT_GT(elapsedMs(start), 100);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[2], 0x03);
}

TEST_F(UARTTest, BytesArrivingWithinTheTimeoutKeepTheReadGoing) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.setTimeout(0, 500), 0);
    // Ten bytes 60 ms apart: the whole read lasts longer than the timeout,
    // but no gap comes near it.
    std::thread farEnd([this] {
        for (uint8_t i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(60ms);
            pty.write({i});
        }
    });
    unsigned char buffer[10] = {};
    EXPECT_EQ(port.receive(buffer, 10), 10);
    farEnd.join();
    for (uint8_t i = 0; i < 10; ++i) {
        EXPECT_EQ(buffer[i], i);
    }
}

TEST_F(UARTTest, SendWritesTheWholeBuffer) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> got;
    std::thread farEnd([&] { got = pty.readBytes(data.size(), 20000); });
    EXPECT_EQ(port.send(data.data(), static_cast<int32_t>(data.size())), 3000);
    farEnd.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(port.send(data.data(), 0), 0);
    EXPECT_EQ(port.send(data.data(), -5), 0);
    EXPECT_TRUE(pty.readBytes(1, 100).empty());
}

TEST_F(UARTTest, PortNeverOpenedNeitherSpinsNorTouchesADescriptor) {
    UART port;
    const uint8_t frame[] = {0x14, 0x01, 0x00, 0x00};
    EXPECT_EQ(port.peekRx(), -1);
    EXPECT_EQ(port.peekRx_KvCustomDriver(), -1);
    EXPECT_EQ(port.send(frame, 4), 0);
    EXPECT_EQ(port.deinitUart(), 0);
}

TEST_F(UARTTest, ClosedPortForgetsItsDescriptor) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.deinitUart(), 0);
    // The lowest free number, likely the one the port had: nothing the port
    // does now may reach it.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const uint8_t frame[] = {0x14, 0x01, 0x00, 0x00};
    EXPECT_EQ(port.send(frame, 4), 0);
    EXPECT_EQ(port.peekRx(), -1);
    EXPECT_EQ(port.deinitUart(), 0);
    int waiting = -1;
    ASSERT_EQ(ioctl(pipeFds[0], FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1) << "the port closed a descriptor it no longer owns";
    EXPECT_NE(fcntl(pipeFds[1], F_GETFD), -1) << "the port closed a descriptor it no longer owns";
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_TRUE(pty.readBytes(1, 100).empty());
}

TEST_F(UARTTest, CloseEndsASendStuckOnAFullLine) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    StalledSend stalled(port);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stalled.written.load(), -1) << "the line took a whole megabyte";
    port.deinitUart();
    stalled.join();
    EXPECT_GE(stalled.written.load(), 0);
    EXPECT_LT(stalled.written.load(), static_cast<int32_t>(stalled.data.size()));
}

TEST_F(UARTTest, SendWaitsForASlowReaderAndDeliversEverything) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    // Many times what the line holds: the port must wait for room, again and
    // again, and lose nothing.
    std::vector<uint8_t> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + i / 251);
    }
    std::vector<uint8_t> got;
    std::thread farEnd([&] {
        while (got.size() < data.size()) {
            std::this_thread::sleep_for(1ms);
            const std::vector<uint8_t> chunk = pty.readBytes(512, 10000);
            if (chunk.empty()) {
                break;
            }
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
    });
    tembro::test::StdoutCapture capture;
    EXPECT_EQ(port.send(data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    farEnd.join();
    EXPECT_EQ(got, data);
    capture.sync();
    EXPECT_EQ(capture.lines().count("TC-WRITE"), 0u);
}

TEST_F(UARTTest, WriteThatTheLineStopsTakingIsGivenUpWithOneLine) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    // Nobody reads the far end: the line fills up and stays full.
    std::vector<uint8_t> data(1 << 20, 0xA5);
    tembro::test::StdoutCapture capture;
    const auto start = Clock::now();
    const int32_t written = port.send(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_GE(elapsedMs(start), tembro::limits::kStalledWriteLimit.count());
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int32_t>(data.size()));
    const std::string expected = "TC-WRITE: the line took no byte for " +
                                 std::to_string(tembro::limits::kStalledWriteLimit.count()) +
                                 " ms; " + std::to_string(data.size() - written) + " of " +
                                 std::to_string(data.size()) + " bytes dropped";
    EXPECT_TRUE(capture.lines().waitForExact(expected, 10s));
    // The line taking bytes again, the port writes again.
    EXPECT_FALSE(pty.readBytes(static_cast<size_t>(written), 10000).empty());
    const uint8_t frame[] = {0x14, 0x01, 0x00, 0x00};
    EXPECT_EQ(port.send(frame, 4), 4);
}

TEST_F(UARTTest, InterruptionEndsAReadAndAStalledWriteAtOnceUntilCleared) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.setTimeout(0, 0), 0);  // reads without a time limit
    pty.write({0x01, 0x02});
    std::atomic<int32_t> received{-1};
    unsigned char buffer[10] = {};
    std::thread reader([&] { received = port.receive(buffer, 10); });
    // Nobody reads the far end, so this write stalls too.
    std::vector<uint8_t> data(1 << 20, 0x5A);
    std::atomic<int32_t> written{-1};
    std::thread writer(
        [&] { written = port.send(data.data(), static_cast<int32_t>(data.size())); });
    tembro::test::StdoutCapture capture;
    std::this_thread::sleep_for(100ms);
    port.interruptWaits();
    reader.join();
    writer.join();
    EXPECT_EQ(received.load(), 2);
    EXPECT_LT(written.load(), static_cast<int32_t>(data.size()));
    // Ended by the interruption, not by the stall limit.
    capture.sync();
    EXPECT_EQ(capture.lines().count("TC-WRITE"), 0u);

    // Interrupted until cleared: a read returns at once, even without data.
    EXPECT_EQ(port.receive(buffer, 1), 0);
    port.clearInterruption();
    pty.readBytes(static_cast<size_t>(written.load()), 10000);
    ASSERT_EQ(port.setTimeout(0, 100), 0);
    pty.write({0x01});
    EXPECT_EQ(port.receive(buffer, 1), 1);
}

TEST_F(UARTTest, WaitForInputSleepsUntilABytesComesOrTheWaitsAreInterrupted) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    ASSERT_EQ(port.setTimeout(0, 100), 0);
    // Longer than any timeout of the port: only the byte ends the wait.
    std::thread farEnd([this] {
        std::this_thread::sleep_for(300ms);
        pty.write({0x42});
    });
    port.waitForInput();
    farEnd.join();
    unsigned char byte = 0;
    EXPECT_EQ(port.receive(&byte, 1), 1);
    EXPECT_EQ(byte, 0x42);

    // A closed port waits for the interruption alone.
    port.deinitUart();
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        port.interruptWaits();
    });
    port.waitForInput();
    stopper.join();
    port.waitForInput();  // still interrupted: returns at once
}

TEST_F(UARTTest, WaitForInputOnAHungUpLineSaysSoAtOnceAndAReadEndsByItsTimeout) {
    // A line whose far end has gone: the wait says so rather than block (or
    // spin), and a read of it ends by its timeout.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    UART port;
    ASSERT_EQ(port.initUart(ptsname(master), 921600), 0);
    ASSERT_EQ(port.setTimeout(0, 100), 0);
    close(master);
    const auto start = Clock::now();
    EXPECT_EQ(port.waitForInput(), UART::Wake::HungUp);
    EXPECT_LT(elapsedMs(start), 20000);
    unsigned char byte = 0;
    EXPECT_EQ(port.receive(&byte, 1), 0);
    EXPECT_GE(elapsedMs(start), 100);
}

// A port looked for again: a device that is not there is no fatal error,
// and prints nothing; once it is there it opens as at the start.
TEST_F(UARTTest, AReopenOfADeviceThatIsNotThereFailsQuietly) {
    tembro::test::TempDir dir;
    const std::string link = dir.path() + "/line";
    UART port;
    tembro::test::StdoutCapture capture;
    EXPECT_EQ(port.reopenUart(link, 921600), -2);
    EXPECT_EQ(port.reopenUart(link, 9600), -1);
    ASSERT_EQ(symlink(pty.devicePath().c_str(), link.c_str()), 0);
    EXPECT_EQ(port.reopenUart(link, 921600), 0);
    EXPECT_TRUE(capture.lines().waitFor("opening " + link + " ", 10s));
    capture.sync();
    EXPECT_EQ(capture.lines().count("opening"), 1u);
    const uint8_t frame[] = {0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(port.send(frame, 4), 4);
    EXPECT_EQ(pty.readBytes(4, 5000), std::vector<uint8_t>(frame, frame + 4));
}

TEST_F(UARTTest, PeekCountsBytesWaiting) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    pty.write({1, 2, 3, 4, 5});
    const auto deadline = Clock::now() + 10s;
    while (port.peekRx() < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(port.peekRx(), 5);
    EXPECT_EQ(port.clearReadBuffer(), 0);
    EXPECT_EQ(port.peekRx(), 0);
}

TEST_F(UARTTest, AWriteCutOffByACloseIsNotFinishedOnTheNextOpen) {
    UART port;
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    // The write stalls with most of its bytes to go.
    StalledSend stalled(port);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(stalled.written.load(), -1) << "the line took a whole megabyte";
    // Closed and opened again (a pause and a resume) while the write sleeps;
    // opening flushes what the old open had queued.
    port.deinitUart();
    ASSERT_EQ(port.initUart(pty.devicePath(), 921600), 0);
    // The line drains, so the stalled write wakes: it must see that its open
    // is gone, not write the rest of its bytes into the new one.
    // A write that went on into the new open would get all its bytes
    // through while the far end drains.
    const std::vector<uint8_t> drained = pty.readBytes(stalled.data.size(), 300);
    stalled.join();
    EXPECT_LT(stalled.written.load(), static_cast<int32_t>(stalled.data.size()))
        << "the tail of the old write reached the new open";
    EXPECT_LE(drained.size(), static_cast<size_t>(stalled.written.load()));
    const uint8_t marker[] = {0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(port.send(marker, 4), 4);
    EXPECT_EQ(pty.readBytes(4, 10000), std::vector<uint8_t>(marker, marker + 4));
}

TEST_F(UARTTest, AWriteTheLineRefusesIsGivenUpWithOneLine) {
    // /dev/full refuses every write with an error, as a failed driver would.
    UART port;
    ASSERT_EQ(port.initUart("/dev/full", 921600), 0);
    tembro::test::StdoutCapture capture;
    const uint8_t frame[] = {0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(port.send(frame, 4), 0);
    EXPECT_TRUE(capture.lines().waitForExact(
        "TC-WRITE: the line failed (" + std::string(strerror(ENOSPC)) + "); 4 of 4 bytes dropped",
        10s));
    capture.sync();
    EXPECT_EQ(capture.lines().count("TC-WRITE"), 1u);
}

TEST_F(UARTTest, APortWhosePollSaysReadyWithNothingToReadLooksOnATimer) {
    // A regular file answers poll with "ready" at once, every time, and reads
    // 0 at its end: what a driver file without a poll handler does.
    tembro::test::TempDir dir{"tembro-file"};
    const std::string device = dir.file("driver");
    const int writer = open(device.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    UART port;
    ASSERT_EQ(port.initUart(device, 921600), 0);
    EXPECT_TRUE(port.readinessTrusted());
    unsigned char buffer[64];
    // One second of an idle line, read as the link reads it.
    long looks = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 1s) {
        ASSERT_EQ(port.waitForInput(), UART::Wake::Input);
        ASSERT_EQ(port.readAvailable(buffer, sizeof buffer), 0);
        ++looks;
    }
    EXPECT_FALSE(port.readinessTrusted());
    // Every look is a read that found nothing: a few quick ones, then one
    // every kLookIdle, about 50 in the second. A busy machine only makes
    // them rarer; three times that fails a port that looks ten times as
    // often, let alone a spinning one (hundreds of thousands).
    const double design = 1.0 / std::chrono::duration<double>(tembro::limits::kLookIdle).count();
    EXPECT_LT(looks, 3 * design);

    // Bytes that come are still read, and a read with a timeout still ends
    // by it.
    const uint8_t bytes[] = {0x11, 0x22, 0x33};
    ASSERT_EQ(write(writer, bytes, sizeof bytes), 3);
    ASSERT_EQ(port.setTimeout(0, 100), 0);
    EXPECT_EQ(port.receive(buffer, 10), 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), std::vector<uint8_t>(bytes, bytes + 3));
    close(writer);
}

TEST(UARTWakeups, ThePortCannotRunWithoutAWayToEndItsWaits) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address and undefined-behaviour sanitizers' runtimes need descriptors of "
                    "their own, which this test takes away";
#endif
    const ForkedResult result = ForkedChild::run([] {
        // No descriptor is left for the wake-up events.
        ForkedChild::leaveNoDescriptorFree();
        UART port;
        std::exit(port.waitsCanBeInterrupted() ? 0 : 3);
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 3);
}

}  // namespace
