#pragma once

#include <atomic>
#include <cstdint>

#include "counts/LinkCounter.h"

// What the link has done since the daemon started. Each count has one
// writing thread: the receive thread for what came from the co-processor,
// the sender (under the dispatch lock) for what went to it, the main thread
// for pauses and resumes; the line's going and coming, the receive thread,
// but for a resume that finds it gone. Every count has its name in CounterNames.h, and
// the counts come first.
struct LinkCounters {
    LinkCounter framesReceived;
    LinkCounter bytesReceived;
    LinkCounter framesSent;
    LinkCounter bytesSent;
    LinkCounter headersRejected;
    LinkCounter partialHeadersDropped;
    LinkCounter payloadsIncomplete;
    LinkCounter framesWithoutCallback;
    // The reader back in step after a fault, the bytes it passed over, and
    // frames already given out that it then found misread.
    LinkCounter resyncs;
    LinkCounter bytesSkipped;
    LinkCounter framesMisread;
    // Requests not written whole: the line took no byte for too long, or
    // failed; and those not written at all while the link was down.
    LinkCounter writesStalled;
    LinkCounter writesBroken;
    LinkCounter writesWhileDown;
    LinkCounter pauses;
    LinkCounter resumes;
    // The line gone (hung up, failed) and back, the requests dropped while
    // it was gone, and how long it was away, in ms, all absences that ended.
    LinkCounter lineLost;
    LinkCounter lineBack;
    LinkCounter requestsWhileGone;
    LinkCounter lineAwayMs;
    // When the last whole frame came, in milliseconds of the monotonic
    // clock modulo 2^32 (a 64-bit atomic is not lock-free everywhere), and
    // whether one came at all: the time since is right for silences of up
    // to 49 days.
    std::atomic<uint32_t> lastFrameAt_ms{0};
    std::atomic<bool> frameSeen{false};
    // Whether the line is gone now, and since when, on the same clock.
    std::atomic<uint32_t> lineGoneAt_ms{0};
    std::atomic<bool> lineGone{false};
};
