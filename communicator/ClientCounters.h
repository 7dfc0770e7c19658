#pragma once

#include "LinkCounter.h"

// What one local client's endpoint has done since the daemon started. The
// polling thread writes the request side, the receive thread (under the
// client's response lock) the delivery side.
struct ClientCounters {
    LinkCounter requestsForwarded;
    // Replies forwarded while the request waited for them, after its wait
    // had ended, and waits that ran out.
    LinkCounter repliesDelivered;
    LinkCounter repliesLate;
    LinkCounter replyWaitsRunOut;
    LinkCounter standingDelivered;
    // Frames for the client that did not reach it.
    LinkCounter droppedQueueFull;
    LinkCounter droppedAbsent;
    // Datagrams out of shape: shorter than a header (an empty one is
    // ignored, others are forwarded as they are), longer than a frame (cut
    // to one), or whose header's length field disagrees with their size
    // (forwarded as they are).
    LinkCounter datagramsShort;
    LinkCounter datagramsLong;
    LinkCounter datagramsLengthMismatch;
};
