#include "link/UART.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/FatalError.h"
#include "base/StopWatch.h"

namespace {

// Private requests of the co-processor's serial driver.
constexpr unsigned long kDriverClearReceiveBuffer = 314;
constexpr unsigned long kDriverSetLineRate = 628;
constexpr unsigned long kDriverBytesWaiting = 1256;

struct LineRate {
    uint32_t rate;
    speed_t speed;
};

constexpr LineRate kLineRates[] = {
    {57600, B57600},   {115200, B115200},   {230400, B230400},
    {460800, B460800}, {500000, B500000},   {576000, B576000},
    {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
};

bool speedForRate(uint32_t rate, speed_t* speed) {
    const auto* found = std::find_if(std::begin(kLineRates), std::end(kLineRates),
                                     [rate](const LineRate& r) { return r.rate == rate; });
    if (found == std::end(kLineRates)) {
        return false;
    }
    *speed = found->speed;
    return true;
}

// Raw 8N1, no flow control, reads that return at once with what is there.
void configureRaw(int descriptor, speed_t speed) {
    termios tty{};
    tcgetattr(descriptor, &tty);
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXANY | IXOFF | IMAXBEL);
    tty.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    std::fill(std::begin(tty.c_cc), std::end(tty.c_cc), 0);
    tcsetattr(descriptor, TCSAFLUSH, &tty);
}

bool nothingYet(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Reports of readiness in a row that found nothing to read or no room to
// write, after which a port stops trusting poll. A device that polls truly
// never gives one; a few keep a rare race from deciding anything.
constexpr int kFalseReadinessLimit = 3;

enum class WaitEnd { Ready, Broken, Interrupted, Written, TimedOut };

// Sleeps until `port` (ignored when negative) has `events` or reports an
// error or hang-up, `interruption` or `written` (ignored when negative)
// becomes readable, or `timeout` passes (no limit when null). Callers look
// at the clock again afterwards, so a wait cut short by a signal is
// harmless.
WaitEnd waitFor(int port, short events, int interruption, int written, const timespec* timeout) {
    pollfd fds[3] = {{interruption, POLLIN, 0}, {written, POLLIN, 0}, {port, events, 0}};
    if (ppoll(fds, 3, timeout, nullptr) <= 0) {
        return WaitEnd::TimedOut;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        return WaitEnd::Interrupted;
    }
    if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return WaitEnd::Broken;
    }
    if ((fds[2].revents & events) != 0) {
        return WaitEnd::Ready;
    }
    return (fds[1].revents & POLLIN) != 0 ? WaitEnd::Written : WaitEnd::TimedOut;
}

timespec fromMicroseconds(uint64_t us) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000 * 1000);
    return ts;
}

// What is left until `deadline_us` (0: none) and at most `cap_us` (0: no
// cap), as a timeout for ppoll; null when there is no limit at all.
const timespec* timeoutUntil(uint64_t deadline_us, uint64_t cap_us, timespec* storage) {
    uint64_t rest = cap_us;
    if (deadline_us != 0) {
        const uint64_t now = StopWatch::getMonotonicTime_us();
        const uint64_t left = deadline_us > now ? deadline_us - now : 0;
        rest = cap_us == 0 ? left : std::min(left, cap_us);
    } else if (cap_us == 0) {
        return nullptr;
    }
    *storage = fromMicroseconds(rest);
    return storage;
}

}  // namespace

UART::~UART() {
    if (initialized) {
        deinitUart();
    }
}

int32_t UART::initUart(std::string path, uint32_t rate) {
    return openPort(path, rate, true);
}

int32_t UART::reopenUart(const std::string& path, uint32_t rate) {
    return openPort(path, rate, false);
}

bool UART::supportsRate(uint32_t rate) {
    speed_t speed = B0;
    return speedForRate(rate, &speed);
}

int32_t UART::openPort(const std::string& path, uint32_t rate, bool fatal) {
    speed_t speed = B0;
    if (!speedForRate(rate, &speed)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(fdMutex);
    if (fd >= 0) {
        // Opened again without a close in between: do not leak the old one.
        close(fd);
        fd = -1;
    }
    ++generation;
    const int opened = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (opened < 0 && !fatal) {
        return -2;
    }
    printf("opening %s %d\n", path.c_str(), opened);
    if (opened < 0) {
        fatalError("Error opening port");
    }
    tcflush(opened, TCIOFLUSH);
    fcntl(opened, F_SETFL, O_NONBLOCK);
    configureRaw(opened, speed);
    fd = opened;
    initialized = true;
    millisecondsPerByte = 10.0 / rate * 1000.0;
    // A new device, or the same one after a reload: poll earns trust anew.
    trusted = true;
    waitSaidReadable = false;
    falseReadableInARow = 0;
    lookInterval = tembro::limits::kLookShort;
    lastReadBrought = false;
    replyLikelyUntil_us = 0;
    return 0;
}

int32_t UART::deinitUart() {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (fd != -1) {
        if (!(fcntl(fd, F_GETFL) == -1 && errno == EBADF)) {
            close(fd);
        }
        fd = -1;
        ++generation;
    }
    return 0;
}

int32_t UART::send(const unsigned char* data, int32_t length) {
    using tembro::limits::kLookInFrame;
    using tembro::limits::kLookShort;
    const uint64_t limitUs = static_cast<uint64_t>(
        std::chrono::microseconds(tembro::limits::kStalledWriteLimit).count());
    const uint32_t openedAs = generation;
    int32_t written = 0;
    StopWatch stalled;
    stalled.start();
    bool waitSaidWritable = false;
    int falseWritableInARow = 0;
    std::chrono::microseconds look = kLookShort;
    const char* failure = nullptr;
    sendEnd = SendEnd::Cut;
    while (written < length) {
        bool open = false;
        ssize_t n = -1;
        int error = 0;
        int port = -1;
        {
            std::lock_guard<std::mutex> lock(fdMutex);
            // A write cut off by a close never goes on on the next open.
            open = fd >= 0 && generation == openedAs;
            if (open) {
                port = fd;
                n = write(port, data + written, static_cast<size_t>(length - written));
                error = errno;
            }
        }
        if (!open) {
            break;
        }
        if (n > 0) {
            written += static_cast<int32_t>(n);
            stalled.reset();
            stalled.start();
            waitSaidWritable = false;
            falseWritableInARow = 0;
            look = kLookShort;
            continue;
        }
        if (n < 0 && error == EINTR) {
            continue;
        }
        if (n < 0 && !nothingYet(error)) {
            failure = strerror(error);
            break;
        }
        // The driver's queue is full: wait until it takes bytes again.
        if (waitSaidWritable) {
            noteFalseReadiness(&falseWritableInARow);
        }
        const uint64_t stalledUs = stalled.getElapsedMicroseconds();
        if (stalledUs >= limitUs) {
            sendEnd = SendEnd::Stalled;
            printf("TC-WRITE: the line took no byte for %d ms; %d of %d bytes dropped\n",
                   static_cast<int>(tembro::limits::kStalledWriteLimit.count()),
                   static_cast<int>(length - written), static_cast<int>(length));
            break;
        }
        timespec storage{};
        WaitEnd end = WaitEnd::TimedOut;
        if (trusted) {
            end = waitFor(port, POLLOUT, interruption.descriptor(), -1,
                          timeoutUntil(0, limitUs - stalledUs, &storage));
        } else {
            const uint64_t cap =
                std::min<uint64_t>(static_cast<uint64_t>(look.count()), limitUs - stalledUs);
            end = waitFor(-1, 0, interruption.descriptor(), -1, timeoutUntil(0, cap, &storage));
            look = std::min(look * 2,
                            std::chrono::duration_cast<std::chrono::microseconds>(kLookInFrame));
        }
        if (end == WaitEnd::Interrupted) {
            break;
        }
        if (end == WaitEnd::Broken) {
            failure = "hung up";
            break;
        }
        waitSaidWritable = end == WaitEnd::Ready;
    }
    if (failure != nullptr) {
        sendEnd = SendEnd::Failed;
        printf("TC-WRITE: the line failed (%s); %d of %d bytes dropped\n", failure,
               static_cast<int>(length - written), static_cast<int>(length));
    }
    if (written == length) {
        sendEnd = SendEnd::Whole;
    }
    // A failed write wakes the receiver too: the line may be going, and
    // its reads find that soonest at the quick looks that follow a write.
    if ((written > 0 || failure != nullptr) && !trusted) {
        bytesWritten.signal();
    }
    return written;
}

int32_t UART::receive(unsigned char* buffer, int32_t length) {
    const uint32_t limitMs = timeoutMs.load();
    uint64_t lastByteAt = StopWatch::getMonotonicTime_us();
    int32_t received = 0;
    bool hungUp = false;
    while (received < length) {
        const int32_t n = readAvailable(buffer + received, length - received);
        if (n > 0) {
            received += n;
            lastByteAt = StopWatch::getMonotonicTime_us();
            continue;
        }
        // The timeout ends the read at the first microsecond at which more
        // than limitMs whole milliseconds have passed without a byte.
        const uint64_t deadline =
            limitMs == 0 ? 0 : lastByteAt + (static_cast<uint64_t>(limitMs) + 1) * 1000;
        if (hungUp) {
            // What the line held has been read, and no more comes: the read
            // ends by its timeout (or the interruption).
            sleepUntil(deadline);
            break;
        }
        if (deadline != 0 && StopWatch::getMonotonicTime_us() >= deadline) {
            break;
        }
        const Wake wake = waitForInput(deadline, 0);
        if (wake == Wake::Interrupted) {
            break;
        }
        hungUp = wake == Wake::HungUp;
    }
    return received;
}

int32_t UART::readAvailable(unsigned char* buffer, int32_t size) {
    ssize_t n = -1;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        n = read(fd, buffer, static_cast<size_t>(size));
        error = errno;
    }
    const bool afterReadable = waitSaidReadable;
    waitSaidReadable = false;
    lastReadBrought = n > 0;
    if (n > 0) {
        falseReadableInARow = 0;
        lookInterval = tembro::limits::kLookStreaming;
        return static_cast<int32_t>(n);
    }
    // With VMIN and VTIME 0 a terminal reads 0 when nothing is there, and a
    // driver may too: 0 is "nothing yet", as EAGAIN is. A read that fails
    // right after poll said readable is no better than one that finds
    // nothing: either way poll did not tell what a read would find.
    if (afterReadable) {
        noteFalseReadiness(&falseReadableInARow);
    }
    if (!trusted) {
        lookInterval = std::min(
            lookInterval * 2,
            std::chrono::duration_cast<std::chrono::microseconds>(tembro::limits::kLookIdle));
    }
    if (n < 0 && !nothingYet(error)) {
        errno = error;
        return -1;
    }
    return 0;
}

UART::Wake UART::waitForInput(uint64_t deadline_us, size_t bytesDue) {
    int port = -1;
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        port = fd;
    }
    timespec storage{};
    waitSaidReadable = false;
    if (port < 0) {
        return sleepUntil(deadline_us) ? Wake::Input : Wake::Interrupted;
    }
    if (trusted) {
        const WaitEnd end = waitFor(port, POLLIN, interruption.descriptor(), -1,
                                    timeoutUntil(deadline_us, 0, &storage));
        waitSaidReadable = end == WaitEnd::Ready;
        return end == WaitEnd::Interrupted ? Wake::Interrupted
               : end == WaitEnd::Broken    ? Wake::HungUp
                                           : Wake::Input;
    }
    // Timed looks, as rarely as what is due allows (tembro::limits). The
    // port is in the wait for its hang-up alone (a device without poll never
    // reports one, nor wakes the wait).
    for (;;) {
        const auto look = nextLook(bytesDue, deadline_us != 0);
        const WaitEnd end =
            waitFor(port, 0, interruption.descriptor(), bytesWritten.descriptor(),
                    timeoutUntil(deadline_us, static_cast<uint64_t>(look.count()), &storage));
        if (end != WaitEnd::Written) {
            return end == WaitEnd::Interrupted ? Wake::Interrupted
                   : end == WaitEnd::Broken    ? Wake::HungUp
                                               : Wake::Input;
        }
        bytesWritten.clear();
        lookInterval = tembro::limits::kLookShort;
        lastReadBrought = false;
        const uint64_t now = StopWatch::getMonotonicTime_us();
        replyLikelyUntil_us =
            now + static_cast<uint64_t>(
                      std::chrono::microseconds(tembro::limits::kLookAfterWriteFor).count());
        // Nothing the write asked for can be in yet: no look at once (on one
        // core it would only delay the writer's thread).
        if (deadline_us != 0 && now >= deadline_us) {
            return Wake::Input;
        }
    }
}

std::chrono::microseconds UART::nextLook(size_t bytesDue, bool inFrame) {
    using std::chrono::microseconds;
    using namespace tembro::limits;
    // What came after a write has been read whole: its reply, as likely as
    // not; no more quick looks for it.
    if (lastReadBrought && bytesDue == 0) {
        replyLikelyUntil_us = 0;
    }
    microseconds look{0};
    if (bytesDue > 0) {
        // Not before the line can have brought the rest of the frame.
        const microseconds due(
            static_cast<int64_t>(static_cast<double>(bytesDue) * millisecondsPerByte * 1000.0));
        const microseconds least = lastReadBrought
                                       ? microseconds(kLookStreaming)
                                       : std::min(lookInterval, microseconds(kLookInFrame));
        look = std::min(std::max(due, least), microseconds(kLookIdle));
    } else {
        look =
            std::min(lookInterval, inFrame ? microseconds(kLookInFrame) : microseconds(kLookIdle));
    }
    if (StopWatch::getMonotonicTime_us() < replyLikelyUntil_us) {
        look = std::min(look, microseconds(kLookAfterWrite));
    }
    return look;
}

bool UART::sleepUntil(uint64_t deadline_us) {
    timespec storage{};
    return waitFor(-1, 0, interruption.descriptor(), -1, timeoutUntil(deadline_us, 0, &storage)) !=
           WaitEnd::Interrupted;
}

void UART::noteFalseReadiness(int* inARow) {
    if (trusted && ++*inARow >= kFalseReadinessLimit) {
        trusted = false;
    }
}

int32_t UART::setTimeout(uint32_t seconds, uint32_t milliseconds) {
    if (seconds > 4294967 || milliseconds > 1000) {
        return -1;
    }
    const uint64_t total = static_cast<uint64_t>(seconds) * 1000 + milliseconds;
    if (total > UINT32_MAX) {
        return -1;
    }
    timeoutMs = static_cast<uint32_t>(total);
    return 0;
}

int32_t UART::peekRx() {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (fd == -1) {
        return -1;
    }
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) == -1) {
        return -1;
    }
    return count;
}

int32_t UART::clearReadBuffer() {
    std::lock_guard<std::mutex> lock(fdMutex);
    return tcflush(fd, TCIFLUSH);
}

int32_t UART::clearReadBuffer_KvCustomDriver() {
    std::lock_guard<std::mutex> lock(fdMutex);
    return ioctl(fd, kDriverClearReceiveBuffer);
}

int32_t UART::peekRx_KvCustomDriver() {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (fd == -1) {
        return -1;
    }
    int32_t count = -1;
    const int result = ioctl(fd, kDriverBytesWaiting, &count);
    if (result == -1) {
        return -1;
    }
    // A driver that cannot write through the pointer gives the count as the
    // request's result.
    return count >= 0 ? count : result;
}

int32_t UART::setBaudRate_KvCustomDriver(uint32_t rate) {
    std::lock_guard<std::mutex> lock(fdMutex);
    return ioctl(fd, kDriverSetLineRate, static_cast<unsigned long>(rate));
}

double UART::getMillisecondsPerByte() const {
    return millisecondsPerByte;
}

void UART::interruptWaits() {
    interruption.signal();
}

void UART::clearInterruption() {
    interruption.clear();
}

bool UART::waitsCanBeInterrupted() const {
    return interruption.descriptor() >= 0 && bytesWritten.descriptor() >= 0;
}
