#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "CommunicationSocket.h"
#include "LinkProtocol.h"
#include "WakeupEvent.h"

// The serial port to the co-processor: raw 8N1 on a non-blocking descriptor,
// whole-buffer writes, reads with an inter-byte timeout, and the three
// private requests of the co-processor's serial driver.
//
// Reads and writes sleep in poll on the descriptor until it can deliver or
// take bytes, so a byte is handled the moment it arrives and an idle port
// costs nothing but its timeouts. Another thread can end every wait at once
// with interruptWaits(), which is how a stop of the link ends a read (or a
// stalled write) in progress.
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

    // Writes the whole buffer, waiting for the descriptor to take more while
    // the driver's queue is full. Ends early, returning what was written,
    // when the port is not open, reports an error or hang-up, the waits are
    // interrupted, or the line takes no byte for kStalledWriteLimit (then
    // one line says how much was dropped).
    int32_t send(const unsigned char* data, int32_t length) override;
    // Reads until `length` bytes are in, or until more than `timeoutMs`
    // whole milliseconds pass without a byte (counted from the call or the
    // last byte; 0: no limit), or the waits are interrupted. A closed or
    // hung-up port reads nothing and ends by its timeout.
    int32_t receive(unsigned char* buffer, int32_t length) override;
    // Sleeps until the port has bytes to read or the waits are interrupted,
    // without a time limit: the link waits here between frames, so an idle
    // line costs no wake-up. A closed port waits for the interruption alone;
    // one that reports an error or hang-up waits one read timeout, so a dead
    // line costs a wake-up per timeout, not a spinning loop.
    void waitForInput();
    // Seconds up to 4294967 and milliseconds up to 1000, whose total must fit
    // in 32 bits of milliseconds; otherwise -1 and the old timeout stays.
    int32_t setTimeout(uint32_t seconds, uint32_t milliseconds) override;

    int32_t peekRx();
    int32_t clearReadBuffer();
    int32_t clearReadBuffer_KvCustomDriver();
    int32_t peekRx_KvCustomDriver();
    int32_t setBaudRate_KvCustomDriver(uint32_t rate);

    double getMillisecondsPerByte() const;

    // Ends the read or write wait in progress and every later one, from any
    // thread, until clearInterruption().
    void interruptWaits();
    void clearInterruption();

  private:
    // Every use of `fd` happens under this lock, and closing the port sets
    // `fd` to -1 under it: a request written on the client manager's thread
    // while the main thread closes the port for a pause can never reach a
    // descriptor number that has been closed (and perhaps reused elsewhere).
    // A wait in poll runs outside the lock and may look at a number that
    // has just been closed; it only decides when to look again, never what
    // is read or written.
    mutable std::mutex fdMutex;
    int32_t fd = -1;
    bool initialized = false;
    // Set on the main thread, read by the receive thread.
    std::atomic<uint32_t> timeoutMs{
        static_cast<uint32_t>(tembro::limits::kPortDefaultReadTimeout.count())};
    double millisecondsPerByte = 0.0;
    WakeupEvent interruption;
};
