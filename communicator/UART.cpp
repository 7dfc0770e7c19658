#include "UART.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <thread>

#include "FatalError.h"
#include "StopWatch.h"

namespace {

// Private requests of the co-processor's serial driver.
constexpr unsigned long kDriverClearReceiveBuffer = 314;
constexpr unsigned long kDriverSetLineRate = 628;
constexpr unsigned long kDriverBytesWaiting = 1256;

constexpr uint32_t kReadPollUs = 200;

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
    int32_t written = 0;
    while (written < length) {
        ssize_t n = -1;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(fdMutex);
            if (fd < 0) {
                break;
            }
            n = write(fd, data + written, static_cast<size_t>(length - written));
            error = errno;
        }
        if (n >= 0) {
            written += static_cast<int32_t>(n);
        } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            // Transmit queue full: the driver takes the bytes as the line drains.
            std::this_thread::yield();
        } else {
            // The descriptor can never take these bytes (hung up, I/O error).
            break;
        }
    }
    return written;
}

int32_t UART::receive(unsigned char* buffer, int32_t length) {
    StopWatch watch;
    watch.start();
    int32_t received = 0;
    const uint32_t limitMs = timeoutMs.load();
    while (received < length) {
        ssize_t n = -1;
        {
            std::lock_guard<std::mutex> lock(fdMutex);
            if (fd >= 0) {
                n = read(fd, buffer + received, static_cast<size_t>(length - received));
            }
        }
        if (n > 0) {
            watch.reset();
            received += static_cast<int32_t>(n);
            watch.start();
        }
        if (limitMs != 0 && watch.getElapsedMilliseconds() > limitMs) {
            break;
        }
        usleep(kReadPollUs);
    }
    return received;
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
