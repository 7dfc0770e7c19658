#include "link/LinkReceiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/LinkCapture.h"

namespace {

using tembro::capture::Direction;
using tembro::capture::Outcome;
using Event = FrameReader::Event;

}  // namespace

LinkReceiver::LinkReceiver(unsigned char* buffer, const TypeSet* taken, Accounts* accounts)
    : frameBuffer(buffer),
      accounts(accounts),
      frameReader(buffer, static_cast<uint32_t>(tembro::limits::kLinkReadTimeout.count()), taken) {}

FrameReader::Event LinkReceiver::receive(LinkPort& port, const std::atomic<bool>& stop) {
    for (;;) {
        Event event = Event::None;
        if (line == Line::Settling) {
            // What the reader held on the line that went is settled as the
            // silence would settle it: a frame cut short, dropped and counted.
            FrameReader::Micros due = readAt;
            frameReader.deadline(&due);
            event = frameReader.expire(std::max(due, readAt));
            if (event == Event::None) {
                reset();
                port.close();
                line = Line::Searching;
            }
        } else {
            // The bytes of the last read not yet taken (none, once all are:
            // the reader may still hold events for them), or, after a read
            // that found nothing, what the silence settles.
            size_t used = 0;
            event = lineSilent ? frameReader.expire(readAt)
                               : frameReader.consume(readBytes + readStart, readEnd - readStart,
                                                     readAt, &used);
            readStart += used;
        }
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
        if (line == Line::Searching) {
            if (!search(port, stop)) {
                return Event::None;
            }
            continue;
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
        LinkPort::Wake wake = LinkPort::Wake::Ready;
        if (!moreWaiting) {
            FrameReader::Micros deadline = 0;  // stays 0 when nothing waits
            frameReader.deadline(&deadline);
            // Asleep until input or a stop comes: not stuck, however long the
            // line stays quiet.
            idle(true);
            wake = port.waitForInput(deadline, frameReader.bytesToCome());
            idle(false);
            if (wake == LinkPort::Wake::Stopped) {
                // What the reader holds goes with the port, without a line.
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
        failedReads = read.count < 0 ? failedReads + 1 : 0;
        // A hung-up line may still hold what came before: it is gone once
        // that has been read.
        if (read.count <= 0 && (wake == LinkPort::Wake::HungUp ||
                                failedReads >= tembro::limits::kLineGoneAfterFailures)) {
            lineGoes(read.at, read.count < 0 ? strerror(read.error) : "hung up");
        }
    }
}

bool LinkReceiver::search(LinkPort& port, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop) {
            return false;
        }
        idle(true);
        const LinkPort::Wake wake = port.waitForInput(nextTry, 0);
        idle(false);
        if (wake == LinkPort::Wake::Stopped) {
            return false;
        }
        if (port.reopen()) {
            // Back once it reads: a device that opens but still fails (a
            // driver in reset) is tried again later, without a line.
            const LinkPort::Read read = port.readAvailable(readBytes, sizeof readBytes);
            if (read.count >= 0) {
                readAt = read.at;
                readStart = 0;
                readEnd = static_cast<size_t>(read.count);
                lineSilent = read.count == 0;
                if (accounts != nullptr) {
                    accounts->counters.bytesReceived.add(static_cast<uint32_t>(readEnd));
                }
                lineBack(read.at);
                return true;
            }
            port.close();
        }
        tryLater();
    }
}

void LinkReceiver::tryLater() {
    searchGap = std::min(searchGap * 2, std::chrono::duration_cast<std::chrono::microseconds>(
                                            tembro::limits::kLineSearchLongest));
    nextTry += static_cast<LinkPort::Micros>(searchGap.count());
}

void LinkReceiver::lineGoes(LinkPort::Micros at, const char* why) {
    line = Line::Settling;
    gone.store(true, std::memory_order_release);
    goneAt = at;
    failedReads = 0;
    searchGap = tembro::limits::kLineSearchFirst;
    nextTry = at + static_cast<LinkPort::Micros>(searchGap.count());
    if (accounts == nullptr) {
        return;
    }
    LinkCounters& counters = accounts->counters;
    counters.lineLost.add();
    counters.lineGoneAt_ms.store(static_cast<uint32_t>(at / 1000), std::memory_order_relaxed);
    counters.lineGone.store(true, std::memory_order_relaxed);
    accounts->capture.record(Direction::Note, 0, Outcome::LineGone,
                             reinterpret_cast<const unsigned char*>(why), strlen(why));
    printf("TC-LINE: the line is gone (%s); looking for it again\n", why);
}

void LinkReceiver::lineBack(LinkPort::Micros at) {
    line = Line::There;
    gone.store(false, std::memory_order_release);
    failedReads = 0;
    const uint32_t awayMs = static_cast<uint32_t>((at - std::min(at, goneAt)) / 1000);
    if (accounts == nullptr) {
        return;
    }
    LinkCounters& counters = accounts->counters;
    counters.lineBack.add();
    counters.lineAwayMs.add(awayMs);
    counters.lineGone.store(false, std::memory_order_relaxed);
    const unsigned char away[4] = {
        static_cast<unsigned char>(awayMs >> 24), static_cast<unsigned char>(awayMs >> 16),
        static_cast<unsigned char>(awayMs >> 8), static_cast<unsigned char>(awayMs)};
    accounts->capture.record(Direction::Note, 0, Outcome::LineBack, away, sizeof away);
    printf("TC-LINE: the line is back after %u ms\n", static_cast<unsigned>(awayMs));
}

void LinkReceiver::lineCouldNotBeOpened(LinkPort::Micros now, const char* why) {
    if (line == Line::There) {
        lineGoes(now, why);
    } else {
        searchGap = tembro::limits::kLineSearchFirst;
        nextTry = now;
    }
    line = Line::Searching;
}

void LinkReceiver::reset() {
    frameReader.reset();
    readStart = 0;
    readEnd = 0;
    lineSilent = false;
}

void LinkReceiver::idle(bool begins) {
    if (accounts == nullptr) {
        return;
    }
    if (begins) {
        accounts->progress.idleBegins();
    } else {
        accounts->progress.idleEnds();
    }
}

void LinkReceiver::reportFault(FrameReader::Event event) {
    using tembro::frame::kHeaderLength;
    if (accounts == nullptr) {
        return;
    }
    LinkCounters& counters = accounts->counters;
    CaptureQueue& capture = accounts->capture;
    const unsigned char* buf = frameBuffer;
    if (event == Event::HeaderRejected) {
        counters.headersRejected.add();
        capture.record(Direction::FromCoprocessor, 0, Outcome::HeaderRejected, buf, kHeaderLength);
        printf("TC-HEADER: %02x %02x %02x %02x - dataLen: %d - type %d\n", buf[0], buf[1], buf[2],
               buf[3], frameReader.payloadLength(), frameReader.type());
    } else if (event == Event::HeaderCutShort) {
        // Dropped without a line.
        counters.partialHeadersDropped.add();
        capture.record(Direction::FromCoprocessor, 0, Outcome::CutShort, buf,
                       frameReader.bytesCutShort());
    } else if (event == Event::PayloadCutShort) {
        counters.payloadsIncomplete.add();
        capture.record(Direction::FromCoprocessor, 0, Outcome::CutShort, buf,
                       frameReader.bytesCutShort());
        // One line, built first, so that other threads' output cannot split
        // it.
        const int received = frameReader.payloadReceived();
        char text[64 + 3 * tembro::frame::kMaxPayloadLength];
        int used = snprintf(text, sizeof text, "error: could not get value %d %d\n", received,
                            frameReader.payloadLength());
        for (int i = 0; i < received; ++i) {
            used += snprintf(text + used, sizeof text - static_cast<size_t>(used), "%02X ",
                             buf[kHeaderLength + i]);
        }
        snprintf(text + used, sizeof text - static_cast<size_t>(used), "\n");
        fputs(text, stdout);
    } else if (event == Event::Resync) {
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
