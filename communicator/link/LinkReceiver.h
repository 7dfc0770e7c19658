#pragma once

#include <atomic>
#include <chrono>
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
// It also tells a quiet line from a gone one. A read that finds nothing is
// never more than a quiet line; the line is gone when its port reports a
// hang-up or error and then has nothing left to read, or when
// tembro::limits::kLineGoneAfterFailures reads in a row fail. What was
// half-read on it is then settled as the silence would settle it (a frame
// cut short), the port is closed, and the receiver looks for the line again
// with the link's opening steps, one try at kLineSearchFirst, then doubling
// up to kLineSearchLongest apart, until it opens and its first read does not
// fail. Each try costs one open, and the waits between them are idle.
//
// The daemon's receiver keeps its accounts (Accounts): it counts what the
// line brings, records it in the capture, reports every fault of the line
// and the line's going and coming in one line each on standard output, and
// shows the watchdog when it is idle. A receiver without accounts (the
// simulator's) reports nothing: its caller handles the events it returns.
class LinkReceiver {
  public:
    struct Accounts {
        LinkCounters& counters;
        CaptureQueue& capture;
        // Idle while the receiver sleeps for input or between tries.
        ThreadProgress& progress;
    };

    // Frames are handed over in `frameBuffer` (tembro::frame::kMaxLength
    // bytes, outliving the receiver); `taken` as for FrameReader.
    LinkReceiver(unsigned char* frameBuffer, const TypeSet* taken, Accounts* accounts = nullptr);

    LinkReceiver(const LinkReceiver&) = delete;
    LinkReceiver& operator=(const LinkReceiver&) = delete;

    // Reads on until a frame is in the buffer (Frame) or something else
    // ended the read: a fault of the line (its event), the silence settling
    // what the reader held, a wait that found nothing, the line going, or a
    // stop (None; a stop is seen between reads, and ends a wait through the
    // port). While the line is gone, it looks for it until it is back (and
    // reads on) or a stop comes.
    FrameReader::Event receive(LinkPort& port, const std::atomic<bool>& stop);
    // Drops what was read and not yet taken, and what the reader holds,
    // without an event: the line it came from is closed. Whether the line is
    // gone stays as it is.
    void reset();
    // Before receive() runs again on a port that could not be opened at
    // `now`: the line is gone (`why`, one line), and the first try comes
    // kLineSearchFirst later. A line already gone is looked for at once.
    void lineCouldNotBeOpened(LinkPort::Micros now, const char* why);

    // From any thread.
    bool lineThere() const { return !gone.load(std::memory_order_acquire); }

    // Of the last event, as the frame reader tells it.
    const FrameReader& reader() const { return frameReader; }

  private:
    // The line went at `at`; what the reader holds is settled next.
    void lineGoes(LinkPort::Micros at, const char* why);
    // Whether the line is back (else a stop came).
    bool search(LinkPort& port, const std::atomic<bool>& stop);
    void lineBack(LinkPort::Micros at);
    // Schedules the next try after one that failed.
    void tryLater();
    void reportFault(FrameReader::Event event);
    void idle(bool begins);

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

    // The line's state, changed on the receiving thread alone (and before
    // it runs).
    enum class Line {
        There,
        Settling,   // gone: what the reader held is being settled
        Searching,  // gone and closed: looked for
    };
    Line line = Line::There;
    std::atomic<bool> gone{false};
    // Reads in a row that failed, and whether the last wait said hung up.
    int failedReads = 0;
    LinkPort::Micros goneAt = 0;
    LinkPort::Micros nextTry = 0;
    std::chrono::microseconds searchGap{tembro::limits::kLineSearchFirst};
};
