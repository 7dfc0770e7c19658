#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "CommunicationSocket.h"
#include "LinkProtocol.h"

// The serial port to the co-processor: raw 8N1 on a non-blocking descriptor,
// whole-buffer writes, polled reads with an inter-byte timeout, and the three
// private requests of the co-processor's serial driver.
class UART : public CommunicationSocket {
  public:
    UART() = default;
    ~UART() override;

    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;

    // Opens and configures the port in raw 8N1 at `rate` (one of the nine
    // supported rates, else -1 and nothing is opened). A device that cannot
    // be opened ends the process with status 1.
    int32_t initUart(std::string path, uint32_t rate);
    // Closes the port if open and forgets the descriptor; always 0.
    int32_t deinitUart();

    // On a port that is not open, `send` writes nothing and returns 0, and a
    // write error other than a full queue ends it early: it never spins on a
    // descriptor that cannot take bytes. `receive` on a closed port reads
    // nothing and ends by its timeout.

    int32_t send(const unsigned char* data, int32_t length) override;
    int32_t receive(unsigned char* buffer, int32_t length) override;
    // Seconds up to 4294967 and milliseconds up to 1000, whose total must fit
    // in 32 bits of milliseconds; otherwise -1 and the old timeout stays.
    int32_t setTimeout(uint32_t seconds, uint32_t milliseconds) override;

    int32_t peekRx();
    int32_t clearReadBuffer();
    int32_t clearReadBuffer_KvCustomDriver();
    int32_t peekRx_KvCustomDriver();
    int32_t setBaudRate_KvCustomDriver(uint32_t rate);

    double getMillisecondsPerByte() const;

  private:
    // Every use of `fd` happens under this lock, and closing the port sets
    // `fd` to -1 under it: a request written on the client manager's thread
    // while the main thread closes the port for a pause can never reach a
    // descriptor number that has been closed (and perhaps reused elsewhere).
    mutable std::mutex fdMutex;
    int32_t fd = -1;
    bool initialized = false;
    // Set on the main thread, read by the receive thread.
    std::atomic<uint32_t> timeoutMs{
        static_cast<uint32_t>(tembro::limits::kPortDefaultReadTimeout.count())};
    double millisecondsPerByte = 0.0;
};
