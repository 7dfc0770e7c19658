#include "link/LinkReceiver.h"

#include <cstdio>

#include "protocol/LinkCapture.h"

namespace {

using tembro::capture::Direction;
using tembro::capture::Outcome;

}  // namespace

LinkReceiver::LinkReceiver(unsigned char* buffer, const TypeSet* taken, Accounts* accounts)
    : frameBuffer(buffer),
      accounts(accounts),
      frameReader(buffer, static_cast<uint32_t>(tembro::limits::kLinkReadTimeout.count()), taken) {}

FrameReader::Event LinkReceiver::receive(LinkPort& port, const std::atomic<bool>& stop) {
    using Event = FrameReader::Event;
    for (;;) {
        // The bytes of the last read not yet taken (none, once all are: the
        // reader may still hold events for them), or, after a read that
        // found nothing, what the silence settles.
        size_t used = 0;
        const Event event = lineSilent ? frameReader.expire(readAt)
                                       : frameReader.consume(readBytes + readStart,
                                                             readEnd - readStart, readAt, &used);
        readStart += used;
        if (event == Event::Frame) {
            if (accounts != nullptr) {
                accounts->counters.framesReceived.add();
                accounts->counters.lastFrameAt_ms.store(static_cast<uint32_t>(readAt / 1000),
                                                        std::memory_order_relaxed);
                accounts->counters.frameSeen.store(true, std::memory_order_relaxed);
            }
            return event;
        }
        if (event != Event::None) {
            reportFault(event);
            return event;
        }
        if (lineSilent) {
            lineSilent = false;
            return Event::None;
        }
        if (stop) {
            return Event::None;
        }
        // A read that filled the chunk leaves more waiting: read on at once.
        // Otherwise sleep until bytes come, the reader's time runs out or a
        // stop ends the wait; when nothing waits on the silence there is no
        // time limit.
        const bool moreWaiting = readEnd == sizeof readBytes;
        FrameReader::Micros deadline = 0;  // stays 0 when nothing waits
        frameReader.deadline(&deadline);
        if (!moreWaiting) {
            // Asleep until input or a stop comes: not stuck, however long the
            // line stays quiet.
            if (accounts != nullptr) {
                accounts->progress.idleBegins();
            }
            const bool woken = port.waitForInput(deadline);
            if (accounts != nullptr) {
                accounts->progress.idleEnds();
            }
            if (!woken) {
                // Stopped: what the reader holds goes with the port, without
                // a line.
                readStart = 0;
                readEnd = 0;
                return Event::None;
            }
        }
        const LinkPort::Read read = port.readAvailable(readBytes, sizeof readBytes);
        readAt = read.at;
        readStart = 0;
        readEnd = read.count > 0 ? static_cast<size_t>(read.count) : 0;
        if (accounts != nullptr) {
            accounts->counters.bytesReceived.add(static_cast<uint32_t>(readEnd));
        }
        // Only a read that finds nothing lets the time run out, so bytes that
        // came in time are never dropped because this thread woke late.
        lineSilent = read.count <= 0;
    }
}

void LinkReceiver::reset() {
    frameReader.reset();
    readStart = 0;
    readEnd = 0;
    lineSilent = false;
}

void LinkReceiver::reportFault(FrameReader::Event event) {
    using tembro::frame::kHeaderLength;
    if (accounts == nullptr) {
        return;
    }
    LinkCounters& counters = accounts->counters;
    CaptureQueue& capture = accounts->capture;
    const unsigned char* buf = frameBuffer;
    if (event == FrameReader::Event::HeaderRejected) {
        counters.headersRejected.add();
        capture.record(Direction::FromCoprocessor, 0, Outcome::HeaderRejected, buf, kHeaderLength);
        printf("TC-HEADER: %02x %02x %02x %02x - dataLen: %d - type %d\n", buf[0], buf[1], buf[2],
               buf[3], frameReader.payloadLength(), frameReader.type());
    } else if (event == FrameReader::Event::HeaderCutShort) {
        // Dropped without a line.
        counters.partialHeadersDropped.add();
        capture.record(Direction::FromCoprocessor, 0, Outcome::CutShort, buf,
                       frameReader.bytesCutShort());
    } else if (event == FrameReader::Event::PayloadCutShort) {
        counters.payloadsIncomplete.add();
        capture.record(Direction::FromCoprocessor, 0, Outcome::CutShort, buf,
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
        counters.resyncs.add();
        counters.bytesSkipped.add(frameReader.bytesSkipped());
        if (frameReader.frameMisread()) {
            counters.framesMisread.add();
            printf("TC-RESYNC: skipped %u bytes (the frame of type %04X before was misread)\n",
                   static_cast<unsigned>(frameReader.bytesSkipped()), frameReader.type());
        } else {
            printf("TC-RESYNC: skipped %u bytes\n",
                   static_cast<unsigned>(frameReader.bytesSkipped()));
        }
    }
}
