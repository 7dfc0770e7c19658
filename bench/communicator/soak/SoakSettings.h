#pragma once

// The soak's load, its schedule, the margins that put a loss down to a
// cause, and the tags its frames carry.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "bench/communicator/ProcessCost.h"
#include "bench/communicator/soak/LossCause.h"
#include "bench/communicator/soak/Moments.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using tembro::LocalClient;

inline const auto& kClients = tembro::clients::kAll;
constexpr size_t kClientCount = std::size(tembro::clients::kAll);
constexpr size_t kKvp = 1;
constexpr size_t kOtbr = 3;
// The clients with a standing type, which the co-processor's standing frames
// go to.
constexpr size_t kStandingTargets[] = {kKvp, kOtbr};

constexpr long kDefaultSeconds = 3600;
constexpr long kMinSeconds = 120;

// The line: 921600 bit/s, 10 bit times a byte.
constexpr double kLineBytesPerSecond = 921600.0 / 10.0;
// What the standing writer may send at once after a quiet spell.
constexpr double kMaxCreditBytes = 4096;
constexpr size_t kStandingMinPayload = 8;
constexpr size_t kStandingMaxPayload = 512;

// Requests: each client waits a random time (exponential) after each reply
// or timeout; most requests are small, one in five up to a whole frame.
constexpr double kMeanRequestGapMs = 25;
constexpr size_t kRequestMinPayload = 6;
constexpr size_t kSmallRequestMaxPayload = 64;
constexpr double kLargeRequestShare = 0.2;
// A reply later than this counts as a timeout (the daemon itself waits
// 300 ms, but forwards a reply that comes later still).
constexpr auto kReplyDeadline = std::chrono::milliseconds(1000);

// The schedule, in seconds from the start.
constexpr double kPauseFirst = 15;
constexpr double kPauseEvery = 30;
constexpr auto kPauseHold = std::chrono::seconds(2);
constexpr auto kPauseConfirmLimit = std::chrono::seconds(3);
// No pause starts this close to the end.
constexpr double kPauseLastBeforeEnd = 10;
constexpr double kDeafFirst = 80;
constexpr double kDeafEvery = 300;
constexpr double kDeafFor = 20;
constexpr auto kReportEvery = std::chrono::seconds(60);
constexpr auto kLogLook = std::chrono::milliseconds(200);
// After the last request, in-flight frames have this long to arrive.
constexpr auto kDrain = std::chrono::seconds(2);

// Margins around the windows that explain a loss: a frame written just before
// the link went down, a reply wait that ran into a pause, the log read late.
constexpr double kPauseMarginBefore = 0.4;
constexpr double kPauseMarginAfter = 0.2;
constexpr double kLogPauseMarginAfter = 1.0;
constexpr double kDeafMarginBefore = 1.0;
constexpr double kDeafMarginAfter = 0.5;
// A co-processor stall's window opens when its write began, less this for a
// standing frame registered just before it, or for a request whose reply was
// written after it.
constexpr double kStallMarginBefore = 0.1;
constexpr double kStallReplyMarginBefore = 0.4;
// What --stall-once asks for: well past the daemon's inter-byte time.
constexpr auto kStallOnce = std::chrono::milliseconds(250);
constexpr size_t kStallsListed = 10;

// Resident memory may grow by this much after the first minute and still
// count as flat: glibc's heap grows by its top pad (128 KiB) at a time, so
// one or two such steps are allocation bursts, not a leak; a leak of even a
// few bytes per request or standing frame passes it within minutes.
constexpr uint64_t kRssToleranceKiB = 256;

// Frame tags: the first payload bytes of every frame the run sends.
constexpr uint8_t kTagStanding = 'S';
constexpr uint8_t kTagRequest = 'R';
constexpr size_t kTagLength = 6;  // kind, client, sequence number (u32 big-endian)

constexpr uint16_t requestType(size_t client) {
    return static_cast<uint16_t>(0x0111 + client);
}

inline std::vector<uint8_t> taggedPayload(uint8_t kind, size_t client, uint32_t seq,
                                          size_t length) {
    std::vector<uint8_t> payload(std::max(length, kTagLength));
    payload[0] = kind;
    payload[1] = static_cast<uint8_t>(client);
    for (int i = 0; i < 4; ++i)
        payload[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    for (size_t i = kTagLength; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i);
    return payload;
}

struct Tag {
    uint8_t kind = 0;
    size_t client = 0;
    uint32_t seq = 0;
};

inline bool readTag(const uint8_t* payload, size_t length, Tag* tag) {
    if (length < kTagLength)
        return false;
    tag->kind = payload[0];
    tag->client = payload[1];
    tag->seq = 0;
    for (size_t i = 2; i < kTagLength; ++i)
        tag->seq = (tag->seq << 8) | payload[i];
    return true;
}

// kvp's windows of not reading, widened by `before` and `after`.
inline bool inDeafWindow(double t, double before, double after) {
    const double k = std::floor((t + before - kDeafFirst) / kDeafEvery);
    if (k < 0)
        return false;
    const double start = kDeafFirst + k * kDeafEvery;
    return t >= start - before && t < start + kDeafFor + after;
}

// The co-processor's lines about what it received.
struct CoprocessorCounts {
    std::atomic<uint64_t> echoedBytes{0};    // replies it wrote: each as long as its request
    Moments badFrames;                       // headers it rejected, frames cut short
    std::atomic<uint64_t> writeFailures{0};  // standing frames and replies
    std::atomic<uint64_t> strangeRequests{0};
};

struct Sample {
    double t = 0;
    bool ok = false;
    ProcessCost cost;
    double cpuPercent = std::numeric_limits<double>::quiet_NaN();  // since the sample before
    bool underLoad = true;  // taken while the clients and the co-processor were busy
};

inline int causeIndex(Cause c) {
    return static_cast<int>(c);
}

inline unsigned long long ull(uint64_t n) {
    return static_cast<unsigned long long>(n);
}
