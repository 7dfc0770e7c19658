#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/NamedThread.h"
#include "base/ThreadProgress.h"
#include "counts/CaptureQueue.h"
#include "counts/LinkCounters.h"
#include "link/LinkReceiver.h"
#include "link/SerialLinkPort.h"
#include "link/UART.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"
#include "protocol/TypeSet.h"

// Called with a whole frame (header first) and its length. For received frames
// the pointer is the dispatcher's receive buffer, valid only during the call.
using FrameCallback = std::function<void(unsigned char* frame, uint32_t length)>;

// One entry of the dispatch table.
struct ResponseRecdCallback {
    FrameCallback callback;
    bool oneShot = false;
    // A one-shot reply entry that took the place of a standing one keeps it
    // here and puts it back once the reply has been delivered, so a request
    // whose reply type is another client's standing type does not take that
    // client's route away for good. Empty otherwise.
    FrameCallback setAside;
};

// Owns the serial link to the co-processor: one receive thread that reads
// length-delimited frames and hands each to the callback registered for its
// type, request writes with a one-shot reply registration, and pause/resume
// through the flag store.
//
// A stop (pause) interrupts the port's waits, so it takes effect at once
// even while a frame trickles in or a write is stalled; the partial frame is
// dropped, as the port is closed and flushed anyway.
//
// A line that goes away (a co-processor reset, a driver reloaded, an adapter
// pulled) is looked for by the receive thread until it is back (see
// LinkReceiver); meanwhile requests are dropped at once, and the clients,
// their sockets and the dispatch table stay as they are, as in a pause. A
// pause then stops the search, and a resume starts it again; a resume that
// finds the line gone looks for it too, rather than end the daemon as a
// start does.
class TembroCommunicator {
  public:
    static constexpr uint32_t kDefaultBaudRate = 921600;

    // Uses the built-in device path.
    TembroCommunicator();
    // Same, on another serial device (tests run against a pseudo-terminal).
    explicit TembroCommunicator(std::string devicePath);
    virtual ~TembroCommunicator();

    TembroCommunicator(const TembroCommunicator&) = delete;
    TembroCommunicator& operator=(const TembroCommunicator&) = delete;

    int32_t startTembroCommunicator();
    int32_t stopTembroCommunicator();
    int32_t checkTembroCommunicatorPause();

    void registerReceiveCallback(uint16_t type, FrameCallback callback);
    // `client` names the sender in the link's capture (tembro::capture; 0:
    // none). -1 when no reply can come: the line is gone (the request was
    // neither written nor registered), or it failed or went under the write.
    int32_t sendToTembro(const unsigned char* frame, uint32_t length, FrameCallback callback,
                         uint8_t client = 0);

    // Reads on until a frame is in `buf` (0) or something else ended the
    // read: a rejected or incomplete frame, a resynchronisation, a wait with
    // nothing to read, a stop (-2).
    int32_t receiveFromTembro();
    static void communicatorThread(TembroCommunicator& communicator);
    void resetBuf();

    // Main thread: whether the last pause check left the link paused.
    bool isPaused() const { return paused; }
    // Any thread: whether the line is there (false while it is gone and
    // looked for).
    bool lineThere() const { return receiver.lineThere(); }
    // The receive thread's turns, for the service watchdog; idle while the
    // link is stopped.
    const ThreadProgress& receiveProgress() const { return receiveThreadProgress; }

    const LinkCounters& counters() const { return linkCounters; }
    // The link's capture: the monitor takes it from here, and a callback
    // records in it whom its frame went to and what became of it (the
    // dispatcher records frames no callback took).
    CaptureQueue& capture() { return captureQueue; }
    // Milliseconds since construction.
    uint64_t upTime_ms() const;
    // When it was constructed (StopWatch::getMonotonicTime_us).
    uint64_t startedAt() const { return startedAt_us; }

  private:
    using CallbackTable = std::unordered_map<uint16_t, ResponseRecdCallback>;

    // Dispatches the frame in `buf` (dispatchMutex held).
    void dispatchFrame();
    // A one-shot reply entry is done with (answered, or its request can
    // bring no reply): the standing route it set aside comes back, or the
    // type is no longer taken. Under dispatchMutex.
    void withdrawReplyEntry(CallbackTable::iterator entry);

    UART uart;
    std::string devicePath;
    uint32_t baudRate = kDefaultBaudRate;
    CallbackTable callbacks;
    NamedThread receiveThread;
    std::atomic<bool> threadRunning{false};
    std::atomic<bool> stopThread{false};
    unsigned char buf[tembro::frame::kMaxLength] = {};
    uint16_t bufLen = 0;
    // The types with an entry in the table, and the mode selection: what the
    // frame reader trusts a header by. Changed under dispatchMutex.
    TypeSet takenTypes;
    std::mutex dispatchMutex;
    bool paused = false;
    ThreadProgress receiveThreadProgress;

    LinkCounters linkCounters;
    CaptureQueue captureQueue;
    // The read pump, which assembles each frame in `buf`, on the port.
    SerialLinkPort port{uart, devicePath, baudRate};
    // Under dispatchMutex: the absence (the count of lines lost) whose
    // dropped requests have been reported.
    uint64_t absenceReported = 0;
    LinkReceiver::Accounts receiverAccounts{linkCounters, captureQueue, receiveThreadProgress};
    LinkReceiver receiver{buf, &takenTypes, &receiverAccounts};
    uint64_t startedAt_us = 0;
};
