#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/ThreadProgress.h"
#include "counts/CaptureQueue.h"
#include "counts/LinkCounters.h"
#include "link/LinkPort.h"
#include "protocol/FrameReader.h"
#include "protocol/LinkProtocol.h"
#include "protocol/TypeSet.h"

// The link's read pump: takes what its port has, a chunk at a time, hands the
// bytes and the time they came to the frame reader, tells the reader of the
// line's silences, and sleeps until input or the reader's next deadline (no
// deadline at all while nothing waits on the silence, so a quiet line costs
// no wake-up on a port that polls).
//
// The daemon's receiver keeps its accounts (Accounts): it counts what the
// line brings, records it in the capture, reports every fault of the line
// in one line on standard output and shows the watchdog when it is idle. A
// receiver without accounts (the simulator's) reports nothing: its caller
// handles the events it returns.
class LinkReceiver {
  public:
    struct Accounts {
        LinkCounters& counters;
        CaptureQueue& capture;
        // Idle while the receiver sleeps for input.
        ThreadProgress& progress;
    };

    // Frames are handed over in `frameBuffer` (tembro::frame::kMaxLength
    // bytes, outliving the receiver); `taken` as for FrameReader.
    LinkReceiver(unsigned char* frameBuffer, const TypeSet* taken, Accounts* accounts = nullptr);

    LinkReceiver(const LinkReceiver&) = delete;
    LinkReceiver& operator=(const LinkReceiver&) = delete;

    // Reads on until a frame is in the buffer (Frame) or something else
    // ended the read: a fault of the line (its event), the silence settling
    // what the reader held, a wait that found nothing, or a stop (None; a
    // stop is seen between reads, and ends a wait through the port).
    FrameReader::Event receive(LinkPort& port, const std::atomic<bool>& stop);
    // Drops what was read and not yet taken, and what the reader holds,
    // without an event: the line it came from is closed.
    void reset();

    // Of the last event, as the frame reader tells it.
    const FrameReader& reader() const { return frameReader; }

  private:
    void reportFault(FrameReader::Event event);

    unsigned char* frameBuffer;
    Accounts* accounts;
    FrameReader frameReader;
    // What one read of the port brought and how far the reader has taken it.
    unsigned char readBytes[tembro::frame::kReadChunk] = {};
    size_t readStart = 0;
    size_t readEnd = 0;
    LinkPort::Micros readAt = 0;
    // The last read found nothing: the reader is told of the silence.
    bool lineSilent = false;
};
