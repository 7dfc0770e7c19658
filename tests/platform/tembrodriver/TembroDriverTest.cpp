// The driver stand-in through its mounted file, with real descriptors on
// both ends of the line.
#include "platform/tembrodriver/TembroDriver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Request numbers passed to ioctl on the mounted file. The rate for kSetLineRate travels by value
// as the third argument, and kBytesWaiting gives its count as the return value of ioctl, not
// through a pointer.
constexpr unsigned long kDropReceived = 314;
constexpr unsigned long kSetLineRate = 628;
constexpr unsigned long kBytesWaiting = 1256;
// Generous: the tests also run under sanitizers on a loaded machine.
constexpr auto kWait = 30s;

// Runs `done` before it looks at the clock, so the condition is tried at least once and one that
// already holds costs no sleep. Callers pass lambdas that read or write the file, so each pass may
// move data.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Bytes 1, 2, 3 and so on, wrapping with uint8_t: counting(256) ends in 255, 0. Distinct
// neighbours make a lost or swapped byte show up in a comparison.
Bytes counting(size_t n) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(1));
    return bytes;
}

// Each test calls start() first and then checks IsSkipped(), because a skip inside start() leaves
// only start() and the test body would go on without an open file.
class DriverTest : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the descriptor is closed while the driver still
    // exists. An fd of -1 means there is nothing to close: the test was skipped or closed the file
    // itself.
    void TearDown() override {
        if (fd >= 0) {
            close(fd);
        }
    }

    // Mounts a stand-in with `options` and opens its file as the daemon does.
    void start(const DriverOptions& options = {}) {
        driver = std::make_unique<TembroDriver>(options);
        std::string error;
        if (!driver->open(&error)) {
            GTEST_SKIP() << "no driver stand-in here: " << error;
        }
        // Non-blocking, because the tests expect read and write to return at once with EAGAIN when
        // no byte can move, and readFile() retries on that basis.
        fd = open(driver->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
    }

    // Pushes all bytes into the far end, however many calls that takes. The line may hold the
    // sender back, so a partial send moves `done` forward and a refused one waits for room.
    void sendFar(const Bytes& bytes) {
        size_t done = 0;
        const auto deadline = Clock::now() + kWait;
        while (done < bytes.size()) {
            ASSERT_LT(Clock::now(), deadline) << "the far end never took the bytes";
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which the check below reports,
            // where a SIGPIPE would kill the whole test process.
            const ssize_t n =
                send(driver->farEnd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                // Only a full line is worth a retry. The wait for room is cut into 100 ms pieces
                // so that the deadline above is looked at again.
                ASSERT_EQ(errno, EAGAIN);
                pollfd pfd{driver->farEnd(), POLLOUT, 0};
                poll(&pfd, 1, 100);
            }
        }
    }

    // Reads the file until `count` bytes came (or the wait ends).
    Bytes readFile(size_t count) {
        // A read of -1 or 0 counts as nothing yet and is tried again a millisecond later. Polling
        // the file would not help, since with default options it reports ready even when empty.
        // The result may be longer than `count`, as chunks are taken whole, or shorter after a
        // timeout; the caller's comparison catches both.
        Bytes got;
        waitUntil([&] {
            uint8_t chunk[512];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
            }
            return got.size() >= count;
        });
        return got;
    }

    // The far end can be polled properly, so this waits for input in 100 ms steps. As in
    // readFile(), a timeout yields the bytes so far and surplus bytes are kept.
    Bytes readFar(size_t count) {
        Bytes got;
        const auto deadline = Clock::now() + kWait;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd pfd{driver->farEnd(), POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                uint8_t chunk[512];
                const ssize_t n = recv(driver->farEnd(), chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    got.insert(got.end(), chunk, chunk + n);
                }
            }
        }
        return got;
    }

    std::unique_ptr<TembroDriver> driver;
    int fd = -1;
};

TEST_F(DriverTest, AnEmptyReadGivesEagainOrZeroAsChosen) {
    const std::pair<DriverOptions::EmptyRead, ssize_t> cases[] = {
        {DriverOptions::EmptyRead::Again, -1},
        {DriverOptions::EmptyRead::Zero, 0},
    };
    for (const auto& [mode, result] : cases) {
        SCOPED_TRACE(result);
        DriverOptions options;
        options.emptyRead = mode;
        ASSERT_NO_FATAL_FAILURE(start(options));
        if (IsSkipped()) {
            return;
        }
        uint8_t byte = 0;
        // Cleared so that the EAGAIN checked below must come from this read.
        errno = 0;
        EXPECT_EQ(read(fd, &byte, 1), result);
        if (result < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        EXPECT_EQ(driver->counters().emptyReads, 1u);
        // The next pass mounts a new driver, so this one is taken down fully: file first, then
        // driver. Setting fd to -1 keeps TearDown() from closing the same number twice.
        close(fd);
        fd = -1;
        driver.reset();
    }
}

TEST_F(DriverTest, BytesFromTheFarEndArriveAtTheLineRate) {
    DriverOptions options;
    options.rate = 9600;  // 960 bytes/s
    ASSERT_NO_FATAL_FAILURE(start(options));
    if (IsSkipped()) {
        return;
    }
    const Bytes sent = counting(96);  // 100 ms of line
    // Taken before the first byte is sent, so the span covers the whole transfer. 96 bytes at 960
    // bytes/s need 100 ms; the bound of 80 ms leaves some slack, and there is no upper bound
    // because a loaded machine may only be slower.
    const auto began = Clock::now();
    sendFar(sent);
    EXPECT_EQ(readFile(sent.size()), sent);
    EXPECT_GE(Clock::now() - began, 80ms);
    EXPECT_EQ(driver->counters().received, sent.size());
    EXPECT_EQ(driver->counters().read, sent.size());
}

TEST_F(DriverTest, TheLineRateRequestSetsThePaceBothWays) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    errno = 0;
    // A rate of 0 must be refused with EINVAL, not accepted as a line that stands still.
    EXPECT_EQ(ioctl(fd, kSetLineRate, 0UL), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ioctl(fd, kSetLineRate, 4800UL), 0) << strerror(errno);
    EXPECT_EQ(driver->counters().rate, 4800u);

    const Bytes out = counting(48);  // 100 ms at 4800 bit/s
    auto began = Clock::now();
    // The write takes all 48 bytes at once; the pace shows only at the far end, where 480 bytes/s
    // make the last one arrive after about 100 ms.
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(readFar(out.size()), out);
    EXPECT_GE(Clock::now() - began, 80ms);
    EXPECT_EQ(driver->counters().transmitted, out.size());

    // The clock starts anew for the other direction, which must follow the same rate request.
    began = Clock::now();
    sendFar(out);
    EXPECT_EQ(readFile(out.size()), out);
    EXPECT_GE(Clock::now() - began, 80ms);
}

TEST_F(DriverTest, BytesThatFindTheReceiveBufferFullAreLostAsOverruns) {
    DriverOptions options;
    options.receiveBuffer = 16;
    ASSERT_NO_FATAL_FAILURE(start(options));
    if (IsSkipped()) {
        return;
    }
    const Bytes sent = counting(40);
    sendFar(sent);
    // Nothing is read until all 40 bytes are accounted for, as a read would free room and change
    // the split. The buffer keeps 16, so 40 - 16 = 24 are lost.
    ASSERT_TRUE(waitUntil([&] {
        const DriverCounters c = driver->counters();
        return c.received + c.overruns == sent.size();
    }));
    EXPECT_EQ(driver->counters().overruns, 24u);
    EXPECT_EQ(ioctl(fd, kBytesWaiting), 16);
    uint8_t got[64];
    // The read asks for 64 and gets the 16 held. They are the first ones sent: bytes that arrive
    // at a full buffer are dropped, and the older ones stay.
    ASSERT_EQ(read(fd, got, sizeof got), 16);
    EXPECT_EQ(Bytes(got, got + 16), Bytes(sent.begin(), sent.begin() + 16));
}

TEST_F(DriverTest, AFullTransmitQueueTakesWhatFitsThenRefusesWithEagain) {
    DriverOptions options;
    options.transmitQueue = 8;
    options.rate = 1;  // 10 s a byte: nothing leaves the queue during the test
    ASSERT_NO_FATAL_FAILURE(start(options));
    if (IsSkipped()) {
        return;
    }
    const Bytes five = counting(5);
    // The queue of 8 takes 5, then 3 of the next 5, then nothing. A short write is a success and
    // leaves refusedWrites alone; only the third call, which places no byte, counts there.
    EXPECT_EQ(write(fd, five.data(), five.size()), 5);
    EXPECT_EQ(write(fd, five.data(), five.size()), 3);
    errno = 0;
    EXPECT_EQ(write(fd, five.data(), 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    const DriverCounters c = driver->counters();
    EXPECT_EQ(c.written, 8u);
    EXPECT_EQ(c.refusedWrites, 1u);
    EXPECT_EQ(c.queued, 8u);
}

TEST_F(DriverTest, AFarEndThatStopsReadingFillsTheLineAndTheQueue) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    const Bytes block = counting(256);
    size_t accepted = 0;
    // The far end is never read here, so writing goes on until the first refusal. At one write of
    // 256 bytes per millisecond, 30 s could pass about 7.7 million bytes, so the limit of one
    // million below does show that the room is bounded.
    ASSERT_TRUE(waitUntil([&] {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n > 0) {
            accepted += static_cast<size_t>(n);
        }
        return n < 0;
    }));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(accepted, 1000000u);
    // Empties the transmit queue from the driver's side, without the far end reading anything.
    driver->dropQueued();
    EXPECT_EQ(driver->counters().queued, 0u);
}

TEST_F(DriverTest, AFarEndWritingFasterThanTheLineIsHeldBack) {
    DriverOptions options;
    options.rate = 9600;
    ASSERT_NO_FATAL_FAILURE(start(options));
    if (IsSkipped()) {
        return;
    }
    const Bytes flood(1 << 20, 0x55);
    // One send of 1 MiB to a socket nobody drains quickly must come back short. A count equal to
    // the full size would mean that the sender is not slowed by the line.
    const ssize_t n = send(driver->farEnd(), flood.data(), flood.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    EXPECT_LT(static_cast<size_t>(n), flood.size());
}

TEST_F(DriverTest, TheDropRequestForgetsHeldBytesAndTheCountRequestReportsThem) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    EXPECT_EQ(ioctl(fd, kBytesWaiting), 0);
    sendFar(counting(10));
    // The bytes cross the line at its rate, so the count climbs to 10 over time and has to be
    // awaited. Asking for the count does not consume them.
    ASSERT_TRUE(waitUntil([&] { return ioctl(fd, kBytesWaiting) == 10; }));
    EXPECT_EQ(ioctl(fd, kDropReceived), 0);
    EXPECT_EQ(ioctl(fd, kBytesWaiting), 0);
    uint8_t byte = 0;
    // With default options an empty read fails with -1, which shows that the dropped bytes cannot
    // be read any more.
    EXPECT_EQ(read(fd, &byte, 1), -1);
    // What comes later is read as usual.
    sendFar({0x42});
    EXPECT_EQ(readFile(1), Bytes{0x42});
}

TEST_F(DriverTest, TerminalRequestsFailWithEnotty) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    termios tty{};
    const std::pair<const char*, std::function<int()>> cases[] = {
        {"tcgetattr", [&] { return tcgetattr(fd, &tty); }},
        {"tcsetattr", [&] { return tcsetattr(fd, TCSANOW, &tty); }},
        {"tcflush", [&] { return tcflush(fd, TCIOFLUSH); }},
        {"tcdrain", [&] { return tcdrain(fd); }},
        {"TIOCOUTQ",
         [&] {
             int n = 0;
             return ioctl(fd, TIOCOUTQ, &n);
         }},
    };
    for (const auto& [name, call] : cases) {
        // Cleared for each case, or the ENOTTY of one call would let the next pass without setting
        // it.
        errno = 0;
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(errno, ENOTTY) << name;
    }
    EXPECT_FALSE(isatty(fd));
}

TEST_F(DriverTest, WithoutPollTheFileIsAlwaysReady) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    pollfd pfd{fd, POLLIN | POLLOUT, 0};
    // A timeout of 0 only asks for the present state. Both directions are reported although
    // nothing is held, so code using such a file must expect EAGAIN after a successful poll.
    ASSERT_EQ(poll(&pfd, 1, 0), 1);
    EXPECT_NE(pfd.revents & POLLIN, 0);
    EXPECT_NE(pfd.revents & POLLOUT, 0);
    uint8_t byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), -1) << "ready, yet nothing to read";
}

TEST_F(DriverTest, WithReadinessPollWaitsForBytesAndRoom) {
    DriverOptions options;
    options.poll = DriverOptions::Poll::Ready;
    options.transmitQueue = 4;
    ASSERT_NO_FATAL_FAILURE(start(options));
    if (IsSkipped()) {
        return;
    }
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "readable with nothing held";

    // std::launch::async forces a thread of its own. A deferred call would run only inside get(),
    // after the byte had come, and would not test the waking. The 30000 ms limit turns a lost
    // wake-up into a failure and not a hang.
    auto woke = std::async(std::launch::async, [this] {
        pollfd wait{fd, POLLIN, 0};
        return poll(&wait, 1, 30000) == 1 && (wait.revents & POLLIN) != 0;
    });
    // The far end's byte comes after some while, and wakes the poll.
    std::this_thread::sleep_for(50ms);
    // The sleep before this gives the other thread time to enter poll. If that thread is late it
    // finds the byte already there, so the test does not fail on a slow machine.
    sendFar({0x7E});
    EXPECT_TRUE(woke.get());
    EXPECT_EQ(readFile(1), Bytes{0x7E});

    // 10 s a byte: the queue does not drain during the test.
    ASSERT_EQ(ioctl(fd, kSetLineRate, 1UL), 0);
    const Bytes four = counting(4);
    pfd = {fd, POLLOUT, 0};
    // The queue of 4 is still empty, so there is room. After four bytes it is full and, at this
    // rate, stays full, so the same poll must report nothing.
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    ASSERT_EQ(write(fd, four.data(), four.size()), 4);
    pfd = {fd, POLLOUT, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "writable with the queue full";
}

TEST_F(DriverTest, ClosingWithTheFileStillOpenUnmountsAndFailsLaterCalls) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) {
        return;
    }
    // Copied before close(), so the check at the end does not depend on what a closed driver
    // returns as its path.
    const std::string path = driver->path();
    driver->close();
    uint8_t byte = 0;
    // The descriptor is still open here but its driver is gone. The error must differ from EAGAIN,
    // or a reader that retries on EAGAIN would loop for ever.
    EXPECT_EQ(read(fd, &byte, 1), -1);
    EXPECT_NE(errno, EAGAIN);
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace
