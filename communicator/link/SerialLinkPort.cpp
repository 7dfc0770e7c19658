#include "link/SerialLinkPort.h"

#include <cerrno>

#include "base/StopWatch.h"
#include "protocol/LinkProtocol.h"

void SerialLinkPort::open() {
    // With a rate the port does not support, the port stays closed and the
    // link runs without ever receiving a frame.
    uart.initUart(path, rate);
    configure();
}

bool SerialLinkPort::reopen() {
    if (uart.reopenUart(path, rate) != 0) {
        return false;
    }
    configure();
    return true;
}

void SerialLinkPort::configure() {
    uart.setBaudRate_KvCustomDriver(rate);
    uart.clearReadBuffer_KvCustomDriver();
    uart.setTimeout(0, static_cast<uint32_t>(tembro::limits::kLinkReadTimeout.count()));
}

void SerialLinkPort::close() {
    uart.deinitUart();
}

LinkPort::Wake SerialLinkPort::waitForInput(Micros deadline, size_t bytesDue) {
    switch (uart.waitForInput(deadline, bytesDue)) {
        case UART::Wake::Input:
            return Wake::Ready;
        case UART::Wake::Interrupted:
            return Wake::Stopped;
        case UART::Wake::HungUp:
            return Wake::HungUp;
    }
    return Wake::Ready;
}

LinkPort::Read SerialLinkPort::readAvailable(unsigned char* buffer, size_t size) {
    const int32_t n = uart.readAvailable(buffer, static_cast<int32_t>(size));
    const int error = n < 0 ? errno : 0;
    return Read{n, StopWatch::getMonotonicTime_us(), error};
}
