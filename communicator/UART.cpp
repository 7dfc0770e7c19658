#include "UART.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "FatalError.h"
#include "StopWatch.h"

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

enum class WaitEnd { Ready, Broken, Interrupted, TimedOut };

// Sleeps until `port` (ignored when negative) has `events`, reports an error
// or hang-up, `interruption` becomes readable, or `timeout` passes (no limit
// when null). Callers look at the clock again afterwards, so a wait cut
// short by a signal is harmless.
WaitEnd waitFor(int port, short events, int interruption, const timespec* timeout) {
    pollfd fds[2] = {{interruption, POLLIN, 0}, {port, events, 0}};
    if (ppoll(fds, 2, timeout, nullptr) <= 0) {
        return WaitEnd::TimedOut;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        return WaitEnd::Interrupted;
    }
    if ((fds[1].revents & events) != 0) {
        return WaitEnd::Ready;
    }
    return (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? WaitEnd::Broken
                                                                  : WaitEnd::TimedOut;
}

timespec fromMicroseconds(uint64_t us) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000 * 1000);
    return ts;
}

}  // namespace

UART::~UART() {
    if (initialized) {
        deinitUart();
    }
}

int32_t UART::initUart(std::string path, uint32_t rate) {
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
    const int opened = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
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
    return 0;
}

int32_t UART::deinitUart() {
    std::lock_guard<std::mutex> lock(fdMutex);
    if (fd != -1) {
        if (!(fcntl(fd, F_GETFL) == -1 && errno == EBADF)) {
            close(fd);
        }
        fd = -1;
    }
    return 0;
}

int32_t UART::send(const unsigned char* data, int32_t length) {
    const auto limit = tembro::limits::kStalledWriteLimit;
    int32_t written = 0;
    StopWatch stalled;
    stalled.start();
    while (written < length) {
        int port = -1;
        ssize_t n = -1;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(fdMutex);
            port = fd;
            if (port >= 0) {
                n = write(port, data + written, static_cast<size_t>(length - written));
                error = errno;
            }
        }
        if (port < 0) {
            break;
        }
        if (n > 0) {
            written += static_cast<int32_t>(n);
            stalled.reset();
            stalled.start();
            continue;
        }
        if (n < 0 && error == EINTR) {
            continue;
        }
        if (n < 0 && !nothingYet(error)) {
            // The descriptor can never take these bytes (hung up, I/O error).
            break;
        }
        // The driver's queue is full: sleep until it takes bytes again.
        const uint64_t stalledUs = stalled.getElapsedMicroseconds();
        const uint64_t limitUs = static_cast<uint64_t>(limit.count()) * 1000;
        if (stalledUs >= limitUs) {
            printf("TC-WRITE: the line took no byte for %d ms; %d of %d bytes dropped\n",
                   static_cast<int>(limit.count()), static_cast<int>(length - written),
                   static_cast<int>(length));
            break;
        }
        const timespec rest = fromMicroseconds(limitUs - stalledUs);
        const WaitEnd end = waitFor(port, POLLOUT, interruption.descriptor(), &rest);
        if (end == WaitEnd::Interrupted || end == WaitEnd::Broken) {
            break;
        }
    }
    return written;
}

int32_t UART::receive(unsigned char* buffer, int32_t length) {
    const uint32_t limitMs = timeoutMs.load();
    StopWatch silence;
    silence.start();
    int32_t received = 0;
    // Cleared once the port fails within this call (hung up, I/O error, end
    // of file): the rest of the call waits only for its timeout, so a dead
    // line costs one wake-up per timeout instead of a spinning loop.
    bool portDelivers = true;
    bool pollSaidReadable = false;
    while (received < length) {
        int port = -1;
        if (portDelivers) {
            ssize_t n = -1;
            int error = 0;
            {
                std::lock_guard<std::mutex> lock(fdMutex);
                port = fd;
                if (port >= 0) {
                    n = read(port, buffer + received, static_cast<size_t>(length - received));
                    error = errno;
                }
            }
            if (n > 0) {
                silence.reset();
                received += static_cast<int32_t>(n);
                silence.start();
                pollSaidReadable = false;
                continue;
            }
            // With VMIN and VTIME 0 a terminal reads 0 when nothing is there;
            // only right after poll said readable does 0 mean end of file.
            if ((n < 0 && port >= 0 && !nothingYet(error)) || (n == 0 && pollSaidReadable)) {
                portDelivers = false;
            }
        }
        const uint64_t silentUs = silence.getElapsedMicroseconds();
        if (limitMs != 0 && silentUs / 1000 > limitMs) {
            break;
        }
        // Sleep until a byte comes or the timeout is reached: the first
        // microsecond at which more than limitMs whole milliseconds have passed.
        timespec rest{};
        const timespec* timeout = nullptr;
        if (limitMs != 0) {
            rest = fromMicroseconds((static_cast<uint64_t>(limitMs) + 1) * 1000 - silentUs);
            timeout = &rest;
        }
        const WaitEnd end =
            waitFor(portDelivers ? port : -1, POLLIN, interruption.descriptor(), timeout);
        if (end == WaitEnd::Interrupted) {
            break;
        }
        if (end == WaitEnd::Broken) {
            portDelivers = false;
        }
        pollSaidReadable = end == WaitEnd::Ready;
    }
    return received;
}

void UART::waitForInput() {
    int port = -1;
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        port = fd;
    }
    if (waitFor(port, POLLIN, interruption.descriptor(), nullptr) == WaitEnd::Broken) {
        const timespec timeout = fromMicroseconds(uint64_t{timeoutMs.load()} * 1000);
        waitFor(-1, POLLIN, interruption.descriptor(), &timeout);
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
    if (ioctl(fd, kDriverBytesWaiting, &count) == -1) {
        return -1;
    }
    return count;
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
