#pragma once

// The names of the daemon's counters: the one place that spells them. The
// monitor's "stats" lines ("GROUP.NAME VALUE"), tembroclient's JSON made of
// them and the tests all take their names from these tables. A counter
// added to LinkCounters, ClientCounters or CaptureCounters is listed here,
// or it is not shown.

#include <cstddef>
#include <iterator>
#include <string>

#include "counts/CaptureCounters.h"
#include "counts/ClientCounters.h"
#include "counts/LinkCounter.h"
#include "counts/LinkCounters.h"

template <typename Counters>
struct NamedCounter {
    const char* name;
    LinkCounter Counters::*counter;
};

namespace tembro::counters {

// The groups: the link's counts, each client's under its own name, the
// capture's.
inline constexpr const char* kLink = "link";
inline constexpr const char* kCapture = "capture";

inline constexpr NamedCounter<LinkCounters> kLinkNames[] = {
    {"frames_received", &LinkCounters::framesReceived},
    {"bytes_received", &LinkCounters::bytesReceived},
    {"frames_sent", &LinkCounters::framesSent},
    {"bytes_sent", &LinkCounters::bytesSent},
    {"headers_rejected", &LinkCounters::headersRejected},
    {"partial_headers_dropped", &LinkCounters::partialHeadersDropped},
    {"payloads_incomplete", &LinkCounters::payloadsIncomplete},
    {"frames_without_callback", &LinkCounters::framesWithoutCallback},
    {"resyncs", &LinkCounters::resyncs},
    {"bytes_skipped", &LinkCounters::bytesSkipped},
    {"frames_misread", &LinkCounters::framesMisread},
    {"writes_stalled", &LinkCounters::writesStalled},
    {"writes_broken", &LinkCounters::writesBroken},
    {"writes_while_down", &LinkCounters::writesWhileDown},
    {"pauses", &LinkCounters::pauses},
    {"resumes", &LinkCounters::resumes},
    {"line_lost", &LinkCounters::lineLost},
    {"line_back", &LinkCounters::lineBack},
    {"requests_while_gone", &LinkCounters::requestsWhileGone},
    {"line_away_ms", &LinkCounters::lineAwayMs},
};

inline constexpr NamedCounter<ClientCounters> kClientNames[] = {
    {"requests_forwarded", &ClientCounters::requestsForwarded},
    {"replies_delivered", &ClientCounters::repliesDelivered},
    {"replies_late", &ClientCounters::repliesLate},
    {"reply_waits_run_out", &ClientCounters::replyWaitsRunOut},
    {"standing_delivered", &ClientCounters::standingDelivered},
    {"frames_queued", &ClientCounters::framesQueued},
    {"queue_high_water", &ClientCounters::queueHighWater},
    {"dropped_queue_full", &ClientCounters::droppedQueueFull},
    {"dropped_absent", &ClientCounters::droppedAbsent},
    {"socket_changes", &ClientCounters::socketChanges},
    {"datagrams_short", &ClientCounters::datagramsShort},
    {"datagrams_long", &ClientCounters::datagramsLong},
    {"datagrams_length_mismatch", &ClientCounters::datagramsLengthMismatch},
};

inline constexpr NamedCounter<CaptureCounters> kCaptureNames[] = {
    {"records_lost_buffer_full", &CaptureCounters::lostBufferFull},
    {"records_lost_queue_full", &CaptureCounters::lostQueueFull},
};

namespace check {
constexpr bool same(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}
// No counter and no name listed twice.
template <typename Counters, size_t N>
constexpr bool distinct(const NamedCounter<Counters> (&table)[N]) {
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i + 1; j < N; ++j) {
            if (table[i].counter == table[j].counter || same(table[i].name, table[j].name)) {
                return false;
            }
        }
    }
    return true;
}
}  // namespace check

// Every count listed once: the structures hold nothing but their counts
// (LinkCounters puts its counts first).
static_assert(check::distinct(kLinkNames) && check::distinct(kClientNames) &&
              check::distinct(kCaptureNames));
static_assert(offsetof(LinkCounters, lastFrameAt_ms) == std::size(kLinkNames) * sizeof(LinkCounter),
              "a count of the link without a name");
static_assert(sizeof(ClientCounters) == std::size(kClientNames) * sizeof(LinkCounter),
              "a count of a client without a name");
static_assert(sizeof(CaptureCounters) == std::size(kCaptureNames) * sizeof(LinkCounter),
              "a count of the capture without a name");

// Readings of the link that are not counts: how long it has been up, how
// long since its last whole frame ("-" before the first), and how long the
// line has been gone ("-" while it is there).
inline constexpr const char* kUpMs = "up_ms";
inline constexpr const char* kSinceLastFrameMs = "since_last_frame_ms";
inline constexpr const char* kLineGoneForMs = "line_gone_for_ms";

// "GROUP.NAME" of a counter in `table`; empty for one the table lacks.
template <typename Counters, size_t N>
std::string name(const std::string& group, const NamedCounter<Counters> (&table)[N],
                 LinkCounter Counters::*counter) {
    for (const NamedCounter<Counters>& named : table) {
        if (named.counter == counter) {
            return group + "." + named.name;
        }
    }
    return {};
}

inline std::string link(LinkCounter LinkCounters::*counter) {
    return name(kLink, kLinkNames, counter);
}
// Of a reading of the link (kUpMs, kSinceLastFrameMs, kLineGoneForMs).
inline std::string link(const char* reading) {
    return std::string(kLink) + "." + reading;
}
// Of the client called `client`.
inline std::string client(const std::string& client, LinkCounter ClientCounters::*counter) {
    return name(client, kClientNames, counter);
}
inline std::string capture(LinkCounter CaptureCounters::*counter) {
    return name(kCapture, kCaptureNames, counter);
}

}  // namespace tembro::counters
