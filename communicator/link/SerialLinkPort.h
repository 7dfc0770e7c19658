#pragma once

#include <cstdint>
#include <string>

#include "link/LinkPort.h"
#include "link/UART.h"

// The serial device as the link receiver's port: the UART at the device's
// path and the link's rate, opened with the link's steps (open and
// configure, the driver's two requests, the read timeout), waited on and read
// on the monotonic clock.
class SerialLinkPort : public LinkPort {
  public:
    SerialLinkPort(UART& uart, const std::string& path, const uint32_t& rate)
        : uart(uart), path(path), rate(rate) {}

    // The link's start: a device that cannot be opened ends the process
    // with status 1; with a rate the port does not support it stays closed.
    void open();

    Wake waitForInput(Micros deadline, size_t bytesDue) override;
    Read readAvailable(unsigned char* buffer, size_t size) override;
    // The same steps as open(), but a device that is not there gives false
    // (errno set); so does a rate the port does not support.
    bool reopen() override;
    void close() override;

  private:
    void configure();

    UART& uart;
    const std::string& path;
    const uint32_t& rate;
};
