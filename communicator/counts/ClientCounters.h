#pragma once

#include "counts/LinkCounter.h"

// What one local client's endpoint has done since the daemon started. The
// polling thread writes the request side; the delivery side is written
// under the client's delivery lock, by the receive thread or the thread
// that sends the client's queue. Every count has its name in
// CounterNames.h.
struct ClientCounters {
    LinkCounter requestsForwarded;
    // Replies forwarded while the request waited for them, after its wait
    // had ended, and waits that ran out.
    LinkCounter repliesDelivered;
    LinkCounter repliesLate;
    LinkCounter replyWaitsRunOut;
    LinkCounter standingDelivered;
    // Frames that found the client's socket full and waited in the
    // daemon's queue for it, and the most that waited at once.
    LinkCounter framesQueued;
    LinkCounter queueHighWater;
    // Frames for the client lost for good: beyond its queue's bound, or
    // with no (trusted) socket at its path, waiting ones included.
    LinkCounter droppedQueueFull;
    LinkCounter droppedAbsent;
    // Times the client's path was found to name another socket than the
    // one its frames went to, or none that may have them: its process bound
    // the path anew, went away, or came.
    LinkCounter socketChanges;
    // Datagrams out of shape: shorter than a header (an empty one is
    // ignored, others are forwarded as they are), longer than a frame (cut
    // to one), or whose header's length field disagrees with their size
    // (forwarded as they are).
    LinkCounter datagramsShort;
    LinkCounter datagramsLong;
    LinkCounter datagramsLengthMismatch;
};
