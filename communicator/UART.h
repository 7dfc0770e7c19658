#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "CommunicationSocket.h"

// The serial port to the co-processor: raw 8N1 on a non-blocking descriptor,
// whole-buffer writes, polled reads with an inter-byte timeout, and the three
// private requests of the co-processor's serial driver.
class UART : public CommunicationSocket {
public:
    UART() = default;
    ~UART() override;

    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;

    int32_t initUart(std::string path, uint32_t rate);
    int32_t deinitUart();

    int32_t send(const unsigned char* data, int32_t length) override;
    int32_t receive(unsigned char* buffer, int32_t length) override;
    int32_t setTimeout(uint32_t seconds, uint32_t milliseconds) override;

    int32_t peekRx();
    int32_t clearReadBuffer();
    int32_t clearReadBuffer_KvCustomDriver();
    int32_t peekRx_KvCustomDriver();
    int32_t setBaudRate_KvCustomDriver(uint32_t rate);

    double getMillisecondsPerByte() const;

private:
    // Atomic because a request may be written on the client manager's thread
    // while the main thread closes the port for a pause.
    std::atomic<int32_t> fd{-1};
    bool initialized = false;
    uint32_t timeoutMs = 30;
    double millisecondsPerByte = 0.0;
};
