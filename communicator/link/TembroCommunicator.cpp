#include "link/TembroCommunicator.h"

#include <cstdio>
#include <utility>

#include <stowage.h>
#include "base/FatalError.h"
#include "base/StopWatch.h"
#include "base/TembroConfig.h"
#include "link/TembroUtils.h"

namespace {

constexpr const char kFlagBaudRate[] = "TC_UART_BR";
constexpr const char kFlagPauseRequest[] = "SYS_TC_PAUSE";
constexpr const char kFlagPaused[] = "SYS_TC_PAUSED";
constexpr const char kFlagModeSelection[] = "TC_TMB_MD_SEL";

using tembro::capture::Direction;
using tembro::capture::Outcome;

}  // namespace

TembroCommunicator::TembroCommunicator() : TembroCommunicator(kTembroDevicePath) {}

TembroCommunicator::TembroCommunicator(std::string path)
    : devicePath(std::move(path)), startedAt_us(StopWatch::getMonotonicTime_us()) {
    if (!uart.waitsCanBeInterrupted()) {
        // A stop could then wait for ever on a quiet line.
        fatalError("FATAL: could not create a wake-up event");
    }
    // The rate is read once: a changed value takes effect at the next start
    // of the daemon, not at a resume.
    const int32_t configured = retrieveFlag(kFlagBaudRate, STOWAGE_DURABLE);
    if (configured != 0) {
        baudRate = static_cast<uint32_t>(configured);
    }
    printf("TC baud rate: %d\n", static_cast<int>(baudRate));
    // The daemon acts on a mode selection itself, whoever registers for it.
    takenTypes.add(tembro::message::kModeSelection);
}

TembroCommunicator::~TembroCommunicator() {
    if (receiveThread.joinable()) {
        stopTembroCommunicator();
    }
}

int32_t TembroCommunicator::startTembroCommunicator() {
    // The previous receive thread, if any, has been joined: its stop may
    // interrupt no more, and what it had read of a frame went with the port.
    uart.clearInterruption();
    frameReader.reset();
    readStart = 0;
    readEnd = 0;
    lineSilent = false;
    // With a rate the port does not support, the port stays closed and the
    // link runs without ever receiving a frame.
    uart.initUart(devicePath, baudRate);
    uart.setBaudRate_KvCustomDriver(baudRate);
    uart.clearReadBuffer_KvCustomDriver();
    uart.setTimeout(0, static_cast<uint32_t>(tembro::limits::kLinkReadTimeout.count()));
    // Assigning over a thread that was never joined terminates the process:
    // callers always stop first.
    receiveThread.start("tc-receive", tembro::limits::kThreadStackBytes,
                        [this] { communicatorThread(*this); });
    return 0;
}

int32_t TembroCommunicator::stopTembroCommunicator() {
    // Joins any thread that was started, also one that has not yet set
    // threadRunning: it sees stopThread before its first read.
    if (receiveThread.joinable()) {
        stopThread = true;
        // Ends a read in progress (and a write stalled on the full line,
        // which would hold the lock the receive thread may be waiting for).
        uart.interruptWaits();
        receiveThread.join();
        stopThread = false;
    }
    uart.deinitUart();
    return 0;
}

int32_t TembroCommunicator::checkTembroCommunicatorPause() {
    const int32_t request = retrieveFlag(kFlagPauseRequest, STOWAGE_VOLATILE);
    if (!paused) {
        if (request == 0) {
            return 0;
        }
        stopTembroCommunicator();
        paused = true;
        linkCounters.pauses.add();
        return storeFlag(kFlagPaused, 1, STOWAGE_VOLATILE);
    }
    if (request != 0) {
        return request;
    }
    startTembroCommunicator();
    paused = false;
    linkCounters.resumes.add();
    return storeFlag(kFlagPaused, 0, STOWAGE_VOLATILE);
}

void TembroCommunicator::registerReceiveCallback(uint16_t type, FrameCallback callback) {
    if (!callback) {
        return;
    }
    std::lock_guard<std::mutex> lock(dispatchMutex);
    callbacks[type] = ResponseRecdCallback{std::move(callback), false, {}};
    takenTypes.add(type);
}

int32_t TembroCommunicator::sendToTembro(const unsigned char* frame, uint32_t length,
                                         FrameCallback callback, uint8_t client) {
    std::lock_guard<std::mutex> lock(dispatchMutex);
    // The reply entry is in place before the first byte goes out, so a reply
    // can never arrive ahead of its registration.
    if (callback && length >= 2) {
        const uint16_t replyType =
            TembroUtils::getResponseTypeFromMessageType(TembroUtils::getTypeFromMessage(frame));
        ResponseRecdCallback& entry = callbacks[replyType];
        // The standing route of the reply type, if any, waits for the reply:
        // the entry's own when it is standing, else the one an earlier,
        // still unanswered request set aside.
        FrameCallback standing =
            entry.oneShot ? std::move(entry.setAside) : std::move(entry.callback);
        entry = ResponseRecdCallback{std::move(callback), true, std::move(standing)};
        takenTypes.add(replyType);
    }
    // While the port is closed (paused, or an unsupported rate) nothing is
    // written; the caller waits for the reply with its own time limit.
    const int32_t written = uart.send(frame, static_cast<int32_t>(length));
    linkCounters.bytesSent.add(written > 0 ? static_cast<uint32_t>(written) : 0);
    Outcome outcome = Outcome::WriteGivenUp;
    switch (uart.lastSendEnd()) {
        case UART::SendEnd::Whole:
            linkCounters.framesSent.add();
            outcome = Outcome::Sent;
            break;
        case UART::SendEnd::Stalled:
            linkCounters.writesStalled.add();
            break;
        case UART::SendEnd::Failed:
            linkCounters.writesBroken.add();
            break;
        case UART::SendEnd::Cut:
            // The port was closed, or the link stopped while the write waited.
            linkCounters.writesWhileDown.add();
            outcome = Outcome::LinkDown;
            break;
    }
    // Recorded once written, still under the lock, so the request comes
    // before its reply in the capture.
    captureQueue.record(Direction::ToCoprocessor, client, outcome, frame, length);
    return 0;
}

int32_t TembroCommunicator::receiveFromTembro() {
    for (;;) {
        // The bytes of the last read not yet taken (none, once all are: the
        // reader may still hold events for them), or, after a read that
        // found nothing, what the silence settles.
        size_t used = 0;
        const FrameReader::Event event =
            lineSilent
                ? frameReader.expire(readAt)
                : frameReader.consume(readBytes + readStart, readEnd - readStart, readAt, &used);
        readStart += used;
        if (event == FrameReader::Event::Frame) {
            bufLen = frameReader.frameLength();
            linkCounters.framesReceived.add();
            linkCounters.lastFrameAt_ms.store(static_cast<uint32_t>(readAt / 1000),
                                              std::memory_order_relaxed);
            linkCounters.frameSeen.store(true, std::memory_order_relaxed);
            return 0;
        }
        if (event != FrameReader::Event::None) {
            reportLineFault(event);
            return -2;
        }
        if (lineSilent) {
            lineSilent = false;
            return -2;
        }
        if (stopThread) {
            return -2;
        }
        // A read that filled the chunk leaves more waiting: read on at
        // once. Otherwise sleep until bytes come, the reader's time runs
        // out or a stop ends the wait; when nothing waits on the silence
        // there is no time limit.
        const bool moreWaiting = readEnd == sizeof readBytes;
        FrameReader::Micros deadline = 0;  // stays 0 when nothing waits
        frameReader.deadline(&deadline);
        if (!moreWaiting) {
            // Asleep until input or a stop comes: not stuck, however long
            // the line stays quiet.
            receiveThreadProgress.idleBegins();
            const bool woken = uart.waitForInput(deadline);
            receiveThreadProgress.idleEnds();
            if (!woken) {
                // Stopped: what the reader holds goes with the port, without
                // a line.
                readStart = 0;
                readEnd = 0;
                return -2;
            }
        }
        const int32_t n = uart.readAvailable(readBytes, sizeof readBytes);
        readAt = StopWatch::getMonotonicTime_us();
        readStart = 0;
        readEnd = n > 0 ? static_cast<size_t>(n) : 0;
        linkCounters.bytesReceived.add(static_cast<uint32_t>(readEnd));
        // Only a read that finds nothing lets the time run out, so bytes
        // that came in time are never dropped because this thread woke late.
        lineSilent = n <= 0;
    }
}

void TembroCommunicator::reportLineFault(FrameReader::Event event) {
    using tembro::frame::kHeaderLength;
    if (event == FrameReader::Event::HeaderRejected) {
        linkCounters.headersRejected.add();
        captureQueue.record(Direction::FromCoprocessor, 0, Outcome::HeaderRejected, buf,
                            kHeaderLength);
        printf("TC-HEADER: %02x %02x %02x %02x - dataLen: %d - type %d\n", buf[0], buf[1], buf[2],
               buf[3], frameReader.payloadLength(), frameReader.type());
    } else if (event == FrameReader::Event::HeaderCutShort) {
        // Dropped without a line.
        linkCounters.partialHeadersDropped.add();
        captureQueue.record(Direction::FromCoprocessor, 0, Outcome::CutShort, buf,
                            frameReader.bytesCutShort());
    } else if (event == FrameReader::Event::PayloadCutShort) {
        linkCounters.payloadsIncomplete.add();
        captureQueue.record(Direction::FromCoprocessor, 0, Outcome::CutShort, buf,
                            frameReader.bytesCutShort());
        // One line, built first, so that other threads' output cannot split
        // it.
        const int received = frameReader.payloadReceived();
        char line[64 + 3 * tembro::frame::kMaxPayloadLength];
        int used = snprintf(line, sizeof line, "error: could not get value %d %d\n", received,
                            frameReader.payloadLength());
        for (int i = 0; i < received; ++i) {
            used += snprintf(line + used, sizeof line - static_cast<size_t>(used), "%02X ",
                             buf[kHeaderLength + i]);
        }
        snprintf(line + used, sizeof line - static_cast<size_t>(used), "\n");
        fputs(line, stdout);
    } else if (event == FrameReader::Event::Resync) {
        linkCounters.resyncs.add();
        linkCounters.bytesSkipped.add(frameReader.bytesSkipped());
        if (frameReader.frameMisread()) {
            linkCounters.framesMisread.add();
            printf("TC-RESYNC: skipped %u bytes (the frame of type %04X before was misread)\n",
                   static_cast<unsigned>(frameReader.bytesSkipped()), frameReader.type());
        } else {
            printf("TC-RESYNC: skipped %u bytes\n",
                   static_cast<unsigned>(frameReader.bytesSkipped()));
        }
    }
}

void TembroCommunicator::communicatorThread(TembroCommunicator& communicator) {
    communicator.threadRunning = true;
    communicator.receiveThreadProgress.idleEnds();
    while (!communicator.stopThread) {
        communicator.receiveThreadProgress.turn();
        if (communicator.receiveFromTembro() != 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(communicator.dispatchMutex);
        communicator.dispatchFrame();
    }
    // Stopped on request: idle until the link starts again.
    communicator.receiveThreadProgress.idleBegins();
    communicator.threadRunning = false;
}

void TembroCommunicator::dispatchFrame() {
    const uint16_t type = TembroUtils::getTypeFromMessage(buf);
    const auto entry = callbacks.find(type);
    if (entry != callbacks.end()) {
        ResponseRecdCallback& match = entry->second;
        dispatchingReply = match.oneShot;
        deliveredTo = 0;
        deliveryOutcome = Outcome::Delivered;
        match.callback(buf, bufLen);
        // Before the buffer is cleared: the callback told whom it went to.
        captureQueue.record(Direction::FromCoprocessor, deliveredTo, deliveryOutcome, buf, bufLen);
        resetBuf();
        if (match.oneShot && match.setAside) {
            match = ResponseRecdCallback{std::move(match.setAside), false, {}};
        } else if (match.oneShot) {
            callbacks.erase(entry);
            if (type != tembro::message::kModeSelection) {
                takenTypes.remove(type);
            }
        }
        return;
    }
    linkCounters.framesWithoutCallback.add();
    captureQueue.record(Direction::FromCoprocessor, 0, Outcome::NoCallback, buf, bufLen);
    if (type == tembro::message::kModeSelection) {
        puts("tembro needs mode selection");
        storeFlag(kFlagModeSelection, 1, STOWAGE_VOLATILE);
    }
    printf("no callback for type %04X\n", type);
}

void TembroCommunicator::resetBuf() {
    for (auto& byte : buf) {
        byte = 0;
    }
}

uint64_t TembroCommunicator::upTime_ms() const {
    return (StopWatch::getMonotonicTime_us() - startedAt_us) / 1000;
}
