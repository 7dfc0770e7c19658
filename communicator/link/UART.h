#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/WakeupEvent.h"
#include "link/CommunicationSocket.h"
#include "protocol/LinkProtocol.h"

// The serial port to the co-processor: raw 8N1 on a non-blocking descriptor,
// whole-buffer writes, reads with an inter-byte timeout, and the three
// private requests of the co-processor's serial driver.
//
// Reads and writes sleep in poll on the descriptor until it can deliver or
// take bytes, so a byte is handled the moment it arrives and an idle port
// costs nothing but its timeouts. Not every device's poll tells the truth:
// a driver file without a poll handler reports "ready" at once, every time.
// A port whose readiness was reported again and again with nothing to read
// or no room to write stops trusting it for the rest of that open, and
// looks on a timer instead (tembro::limits::kLook*): when the line can have
// brought what is due, quickly while a reply to a write is likely, rarely
// while the line is idle, never spinning. Every contract
// below holds in both modes. Another thread can end every wait at once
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
    // be opened ends the process with status 1. Each open is a new
    // generation: nothing begun on an earlier one reaches this one.
    int32_t initUart(std::string path, uint32_t rate);
    // The same, for a line that is looked for again: a device that cannot be
    // opened (not there, or not yet) gives -2 with errno set, and the
    // "opening" line is printed only when the device opens.
    int32_t reopenUart(const std::string& path, uint32_t rate);
    static bool supportsRate(uint32_t rate);
    // Closes the port if open and forgets the descriptor; always 0.
    int32_t deinitUart();

    // Writes the whole buffer, waiting for the descriptor to take more while
    // the driver's queue is full. Ends early, returning what was written,
    // when the port is not open or has been closed or opened again since the
    // call began, the waits are interrupted, the line reports an error or
    // hang-up, or it takes no byte for kStalledWriteLimit; the last two
    // print one line saying how much was dropped.
    int32_t send(const unsigned char* data, int32_t length) override;
    // Reads until `length` bytes are in, or until more than `timeoutMs`
    // whole milliseconds pass without a byte (counted from the call or the
    // last byte; 0: no limit), or the waits are interrupted. A closed or
    // hung-up port reads nothing and ends by its timeout.
    int32_t receive(unsigned char* buffer, int32_t length) override;
    // One read of whatever the port holds, at most `size` bytes: the count,
    // 0 when nothing is there yet, -1 with errno set when the port is closed
    // (EBADF) or the read failed.
    int32_t readAvailable(unsigned char* buffer, int32_t size);
    // What ended a wait for input.
    enum class Wake {
        Input,        // bytes may be there, or the deadline passed
        Interrupted,  // interruptWaits()
        HungUp,       // the port reports a hang-up or an error: the line is gone
    };
    // Sleeps until the port may have bytes to read, until `deadline_us`
    // passes (StopWatch::getMonotonicTime_us; 0: no deadline, the link's
    // wait between frames, which costs no wake-up on a port that polls), or
    // until the waits are interrupted. A closed port waits for the deadline
    // or the interruption alone. A hang-up or error is reported at once, also
    // by a port that looks on a timer where its device reports one.
    // `bytesDue`: what would make whole the frame being read, which a port
    // that looks on a timer does not look for before the line can have
    // brought it.
    Wake waitForInput(uint64_t deadline_us = 0, size_t bytesDue = 0);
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
    // False when the system gave no descriptor for the port's wake-up
    // events: then a stop could not end a wait, and the port must not run.
    bool waitsCanBeInterrupted() const;
    // Whether this open of the port still trusts poll on its descriptor.
    bool readinessTrusted() const { return trusted; }

    // How the last send ended: whole, or short of its length because the
    // line took no byte for kStalledWriteLimit, reported an error or
    // hang-up, or was closed or its waits interrupted (cut). Read by the
    // writer after its send; writes are made one at a time.
    enum class SendEnd { Whole, Stalled, Failed, Cut };
    SendEnd lastSendEnd() const { return sendEnd; }

  private:
    int32_t openPort(const std::string& path, uint32_t rate, bool fatal);
    // Sleeps until `deadline_us` (0: none) or the interruption; false when
    // interrupted.
    bool sleepUntil(uint64_t deadline_us);
    // Counts a report of readiness that found nothing to read or no room to
    // write; enough of them in a row and the port looks on a timer.
    void noteFalseReadiness(int* inARow);
    // How long the next timed look waits (reading thread only).
    std::chrono::microseconds nextLook(size_t bytesDue, bool inFrame);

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
    // Changes, under fdMutex, at every open and close.
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> trusted{true};
    WakeupEvent interruption;
    // A write wakes a reader that looks on a timer, so the reply it asks for
    // is read at the short interval, not the idle one.
    WakeupEvent bytesWritten;
    // The reading thread's own: whether its last wait reported the port
    // readable, false reports in a row, how long its next timed look waits.
    bool waitSaidReadable = false;
    int falseReadableInARow = 0;
    std::chrono::microseconds lookInterval = tembro::limits::kLookShort;
    bool lastReadBrought = false;
    // Until when a reply to the last write is likely (monotonic µs).
    uint64_t replyLikelyUntil_us = 0;
    SendEnd sendEnd = SendEnd::Whole;
};
