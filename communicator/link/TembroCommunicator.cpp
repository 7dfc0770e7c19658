#include "link/TembroCommunicator.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <stowage.h>
#include "base/FatalError.h"
#include "base/StopWatch.h"
#include "base/TembroConfig.h"
#include "link/TembroUtils.h"
#include "protocol/LinkProtocol.h"

namespace {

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
    const int32_t configured = retrieveFlag(tembro::flags::kLineRate, STOWAGE_DURABLE);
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
    receiver.reset();
    if (!paused) {
        // The daemon's start: a device that cannot be opened ends it.
        port.open();
    } else if (receiver.lineThere()) {
        // A resume that cannot open the line does not end the daemon: the
        // line is gone, and looked for.
        if (!port.reopen() && UART::supportsRate(baudRate)) {
            receiver.lineCouldNotBeOpened(StopWatch::getMonotonicTime_us(), strerror(errno));
        }
    } else {
        // Gone before the pause: looked for again, at once.
        receiver.lineCouldNotBeOpened(StopWatch::getMonotonicTime_us(), "");
    }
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
    const int32_t request = retrieveFlag(tembro::flags::kPauseRequest, STOWAGE_VOLATILE);
    if (!paused) {
        if (request == 0) {
            return 0;
        }
        stopTembroCommunicator();
        paused = true;
        linkCounters.pauses.add();
        return storeFlag(tembro::flags::kPaused, 1, STOWAGE_VOLATILE);
    }
    if (request != 0) {
        return request;
    }
    startTembroCommunicator();
    paused = false;
    linkCounters.resumes.add();
    return storeFlag(tembro::flags::kPaused, 0, STOWAGE_VOLATILE);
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
    if (!receiver.lineThere()) {
        // Neither written to a line that is not there nor waited for: the
        // caller is told at once, and the first of each absence says so.
        linkCounters.requestsWhileGone.add();
        captureQueue.record(Direction::ToCoprocessor, client, Outcome::LinkDown, frame, length);
        const uint64_t absence = linkCounters.lineLost.read();
        if (absence != absenceReported) {
            absenceReported = absence;
            printf(
                "TC-LINE: the line is gone; requests are dropped until it is back (the first: "
                "type %04X)\n",
                length >= 2 ? TembroUtils::getTypeFromMessage(frame) : 0);
        }
        return -1;
    }
    // The reply entry is in place before the first byte goes out, so a reply
    // can never arrive ahead of its registration.
    const bool awaitsReply = callback && length >= 2;
    if (awaitsReply) {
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
    if (uart.lastSendEnd() != UART::SendEnd::Failed && receiver.lineThere()) {
        return 0;
    }
    // A line that failed under the write, or went while it waited (the
    // receiver closed the port), can bring no reply to it: its entry goes,
    // and a standing route it set aside is put back.
    if (awaitsReply) {
        const uint16_t replyType =
            TembroUtils::getResponseTypeFromMessageType(TembroUtils::getTypeFromMessage(frame));
        const auto entry = callbacks.find(replyType);
        if (entry != callbacks.end() && entry->second.oneShot) {
            withdrawReplyEntry(entry);
        }
    }
    return -1;
}

int32_t TembroCommunicator::receiveFromTembro() {
    if (receiver.receive(port, stopThread) != FrameReader::Event::Frame) {
        return -2;
    }
    bufLen = receiver.reader().frameLength();
    return 0;
}

void TembroCommunicator::communicatorThread(TembroCommunicator& communicator) {
    communicator.threadRunning = true;
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(tembro::limits::kLookSlack.count()));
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

void TembroCommunicator::withdrawReplyEntry(CallbackTable::iterator entry) {
    ResponseRecdCallback& match = entry->second;
    if (match.setAside) {
        match = ResponseRecdCallback{std::move(match.setAside), false, {}};
        return;
    }
    const uint16_t type = entry->first;
    callbacks.erase(entry);
    if (type != tembro::message::kModeSelection) {
        takenTypes.remove(type);
    }
}

void TembroCommunicator::dispatchFrame() {
    const uint16_t type = TembroUtils::getTypeFromMessage(buf);
    const auto entry = callbacks.find(type);
    if (entry != callbacks.end()) {
        ResponseRecdCallback& match = entry->second;
        match.callback(buf, bufLen);
        resetBuf();
        if (match.oneShot) {
            withdrawReplyEntry(entry);
        }
        return;
    }
    linkCounters.framesWithoutCallback.add();
    captureQueue.record(Direction::FromCoprocessor, 0, Outcome::NoCallback, buf, bufLen);
    if (type == tembro::message::kModeSelection) {
        puts("tembro needs mode selection");
        storeFlag(tembro::flags::kModeSelection, 1, STOWAGE_VOLATILE);
    }
    printf("no callback for type %04X\n", type);
}

void TembroCommunicator::resetBuf() {
    // The frame just delivered, not the whole buffer: a header-only frame
    // costs four bytes here, not a largest frame's worth.
    std::fill(buf, buf + std::min<size_t>(bufLen, sizeof buf), 0);
}

uint64_t TembroCommunicator::upTime_ms() const {
    return (StopWatch::getMonotonicTime_us() - startedAt_us) / 1000;
}
