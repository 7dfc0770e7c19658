#include "link/SerialLinkPort.h"

#include "base/StopWatch.h"

bool SerialLinkPort::waitForInput(Micros deadline) {
    return uart.waitForInput(deadline);
}

LinkPort::Read SerialLinkPort::readAvailable(unsigned char* buffer, size_t size) {
    const int32_t n = uart.readAvailable(buffer, static_cast<int32_t>(size));
    return Read{n, StopWatch::getMonotonicTime_us()};
}
