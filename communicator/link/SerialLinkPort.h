#pragma once

#include "link/LinkPort.h"
#include "link/UART.h"

// The serial device as the link receiver's port: the UART's waits and reads,
// on the monotonic clock.
class SerialLinkPort : public LinkPort {
  public:
    explicit SerialLinkPort(UART& uart) : uart(uart) {}

    bool waitForInput(Micros deadline) override;
    Read readAvailable(unsigned char* buffer, size_t size) override;

  private:
    UART& uart;
};
