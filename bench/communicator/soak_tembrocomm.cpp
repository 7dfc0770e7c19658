// tembrocommd at full load for a long run, on the simulated co-processor
// (pseudo-terminal) with the real flag store: all five clients send requests
// at random times and wait for each reply, the co-processor sends standing
// frames to kvp and otbr at the line rate in what the replies leave of it,
// the link is paused and resumed through the flag store every 30 s, and kvp
// stops reading for 20 s every 5 minutes. Every minute and at the end it
// prints frames carried, frames lost and where, reply timeouts, and the
// daemon's resident memory, descriptors, threads and CPU share; at the end it
// says whether each of the run's conditions holds, and exits 1 when one does
// not.
//
// Every frame carries a tag (kind, client, sequence number) in its first
// payload bytes, counted at both ends: what the co-processor sent against
// what each client got, what each client sent against what the co-processor
// got. A lost frame is put down to the link being paused when it was sent in
// a pause, to a full queue when it was meant for kvp while kvp was not
// reading, to the co-processor when it follows a write of the simulator that
// stalled mid-frame for longer than the daemon waits between bytes (which a
// UART never does, but a thread kept off a CPU can), and otherwise to nothing
// the run did on purpose. The simulator's threads and the standing writer run
// at real-time priority where allowed, so that such stalls stay rare.
//
// Usage: soak_tembrocomm [--stall-once AT] [SECONDS]   (default 3600, at least 120)
//   --stall-once AT  the co-processor pauses 250 ms halfway through its
//                    first frame after AT seconds, once: shows how the run
//                    attributes what such a stall costs
// Environment:
//   TEMBRO_BENCH_SCRATCH          flag store and daemon log go here (default /tmp)
//   TEMBRO_BENCH_DAEMON           the daemon to run (default: tembrocommd beside this program)
//   TEMBRO_BENCH_DAEMON_LAUNCHER  words run before it, e.g. "qemu-mipsel -L /usr/mipsel-linux-gnu"
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ClientTable.h"
#include "DaemonClient.h"
#include "DaemonProcess.h"
#include "FrameCodec.h"
#include "LinkProtocol.h"
#include "ProcessCost.h"
#include "TembroConfig.h"
#include "TembroSim.h"
#include "soak/DaemonLog.h"
#include "soak/LossCause.h"
#include "soak/Moments.h"
#include "soak/RequestLedger.h"
#include "soak/Stalls.h"
#include "soak/StandingLedger.h"
#include "soak/Windows.h"
#include "stowage.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using tembro::LocalClient;

const auto& kClients = tembro::clients::kAll;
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

constexpr const char kPauseRequest[] = "SYS_TC_PAUSE";
constexpr const char kPaused[] = "SYS_TC_PAUSED";

// Frame tags: the first payload bytes of every frame the run sends.
constexpr uint8_t kTagStanding = 'S';
constexpr uint8_t kTagRequest = 'R';
constexpr size_t kTagLength = 6;  // kind, client, sequence number (u32 big-endian)

constexpr uint16_t requestType(size_t client) {
    return static_cast<uint16_t>(0x0111 + client);
}

std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted = true;
}

std::vector<uint8_t> taggedPayload(uint8_t kind, size_t client, uint32_t seq, size_t length) {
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

bool readTag(const uint8_t* payload, size_t length, Tag* tag) {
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
bool inDeafWindow(double t, double before, double after) {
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

struct Totals;

class Soak {
  public:
    // A negative `stallAt` asks for no stall.
    Soak(double seconds, std::string scratch, double stallAt)
        : seconds_(seconds), scratch_(std::move(scratch)), stallAt_(stallAt) {}
    int run();

  private:
    Clock::time_point started() const { return Clock::time_point(Clock::duration(start_.load())); }
    double since() const { return Seconds(Clock::now() - started()).count(); }
    Clock::time_point at(double t) const {
        return started() + std::chrono::duration_cast<Clock::duration>(Seconds(t));
    }
    void onCoprocessorLine(const std::string& line);
    void writeStanding();
    void runClient(size_t index);
    void handleDatagram(size_t index, const uint8_t* data, size_t length, bool* pending,
                        uint32_t pendingSeq);
    void pauseAndResume();
    bool waitForPaused(int32_t value);
    Cause causeOfStanding(size_t target, double t) const;
    Cause causeOfRequest(size_t client, double t) const;
    Totals tally() const;
    void report(const char* when, bool underLoad);
    void printPerClient(const Totals& t) const;
    void printFigures(const Totals& t) const;
    void printStalls() const;
    bool printConclusions(const Totals& t) const;

    const double seconds_;
    const std::string scratch_;
    const double stallAt_;
    // When the load started; the simulator's thread reads it from before.
    std::atomic<Clock::rep> start_{0};
    pid_t daemonPid_ = -1;

    CoprocessorCounts coprocessorCounts_;
    std::vector<std::unique_ptr<DaemonClient>> clients_;
    StandingLedger standing_[kClientCount];
    RequestLedger requests_[kClientCount];
    std::unique_ptr<DaemonLog> log_;
    Windows pauses_;
    std::atomic<uint64_t> pauseUnconfirmed_{0};
    std::atomic<uint64_t> misrouted_{0};
    std::atomic<bool> realTimeClients_{true};
    // The simulator's reader (which writes the replies) and the standing
    // writer; the reader has run its start before the daemon first answers.
    std::atomic<bool> realTimeCoprocessor_{true};
    Stalls stalls_;

    // The co-processor stays quiet while the link is paused.
    std::atomic<bool> linkQuiet_{false};
    std::atomic<bool> stopRequests_{false};
    std::atomic<bool> finished_{false};
    // Held through each pause, so that the daemon's descriptors and threads
    // are counted only while its link is up.
    std::mutex linkUp_;

    Sample startSample_;  // when the load starts: the first row's CPU share counts from it
    std::vector<Sample> samples_;
    bool headerPrinted_ = false;

    // Last, so that it is gone before what its lines are counted into.
    TembroSim coprocessor_{[this](const std::string& line) { onCoprocessorLine(line); }};
};

void Soak::onCoprocessorLine(const std::string& line) {
    if (line.rfind("rx ", 0) == 0) {
        // "rx TYPE LEN PAYLOAD": TYPE and LEN in 4 hex digits each.
        if (line.size() < 12)
            return;
        const size_t length = std::stoul(line.substr(8, 4), nullptr, 16);
        coprocessorCounts_.echoedBytes += tembro::frame::kHeaderLength + length;
        uint8_t head[kTagLength];
        if (line.size() < 13 + 2 * kTagLength)
            return;
        for (size_t i = 0; i < kTagLength; ++i)
            head[i] = static_cast<uint8_t>(std::stoul(line.substr(13 + 2 * i, 2), nullptr, 16));
        Tag tag;
        if (readTag(head, kTagLength, &tag) && tag.kind == kTagRequest && tag.client < kClientCount)
            requests_[tag.client].seenByCoprocessor(tag.seq);
        else
            ++coprocessorCounts_.strangeRequests;
    } else if (line.rfind("rx-", 0) == 0) {
        coprocessorCounts_.badFrames.add(since());
    } else if (line.rfind("tx-stall ", 0) == 0) {
        unsigned long gapMs = 0, writeMs = 0;
        if (std::sscanf(line.c_str(), "tx-stall %lu %lu", &gapMs, &writeMs) == 2) {
            const double now = since();
            stalls_.add(now - static_cast<double>(writeMs) / 1000, now, static_cast<double>(gapMs));
        }
    } else if (line.rfind("tx-failed", 0) == 0) {
        ++coprocessorCounts_.writeFailures;
    }
}

// Standing frames at the line rate, less what the replies take of it.
void Soak::writeStanding() {
    std::mt19937 random(1);
    std::uniform_int_distribution<size_t> payloadLength(kStandingMinPayload, kStandingMaxPayload);
    std::uniform_int_distribution<size_t> target(0, std::size(kStandingTargets) - 1);
    if (!bench::raiseToRealTime())
        realTimeCoprocessor_ = false;
    bool stallAsked = stallAt_ < 0;
    double credit = 0;
    Clock::time_point last = Clock::now();
    uint64_t echoed = coprocessorCounts_.echoedBytes;
    size_t length = payloadLength(random);
    while (!stopRequests_) {
        const Clock::time_point now = Clock::now();
        const uint64_t echoedNow = coprocessorCounts_.echoedBytes;
        credit += kLineBytesPerSecond * Seconds(now - last).count() -
                  static_cast<double>(echoedNow - echoed);
        credit = std::max(-kMaxCreditBytes, std::min(credit, kMaxCreditBytes));
        last = now;
        echoed = echoedNow;
        if (linkQuiet_) {
            credit = 0;
        } else if (credit >= static_cast<double>(tembro::frame::kHeaderLength + length)) {
            const size_t client = kStandingTargets[target(random)];
            if (!stallAsked && since() >= stallAt_) {
                coprocessor_.stallNextFrame(kStallOnce);
                stallAsked = true;
            }
            const uint32_t seq = standing_[client].send(since());
            if (!coprocessor_.sendFrame(kClients[client].standingType,
                                        taggedPayload(kTagStanding, client, seq, length)))
                standing_[client].unwritten();
            credit -= static_cast<double>(tembro::frame::kHeaderLength + length);
            length = payloadLength(random);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Soak::runClient(size_t index) {
    DaemonClient& client = *clients_[index];
    RequestLedger& ledger = requests_[index];
    const bool payloads = kClients[index].speaks == LocalClient::Speaks::Payloads;
    std::mt19937 random(static_cast<unsigned>(100 + index));
    std::exponential_distribution<double> gapMs(1.0 / kMeanRequestGapMs);
    std::bernoulli_distribution large(kLargeRequestShare);
    std::uniform_int_distribution<size_t> smallLength(kRequestMinPayload, kSmallRequestMaxPayload);
    std::uniform_int_distribution<size_t> largeLength(kSmallRequestMaxPayload + 1,
                                                      tembro::frame::kMaxPayloadLength);
    const auto gap = [&] {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(gapMs(random)));
    };

    bool pending = false;
    uint32_t pendingSeq = 0;
    double pendingAt = 0;
    Clock::time_point deadline;
    Clock::time_point nextSend = Clock::now() + gap();
    const bool raised = bench::asRealTimeReader([&] {
        while (!finished_) {
            Clock::time_point now = Clock::now();
            if (index == kKvp && inDeafWindow(since(), 0, 0)) {
                // A client process that stopped: it neither reads nor sends.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (pending && now >= deadline) {
                ledger.unanswered(pendingSeq, pendingAt);
                pending = false;
                nextSend = now + gap();
            }
            if (!pending && !stopRequests_ && now >= nextSend) {
                const bool isLarge = large(random);
                const size_t length = isLarge ? largeLength(random) : smallLength(random);
                pendingSeq = ledger.send();
                pendingAt = since();
                const std::vector<uint8_t> payload =
                    taggedPayload(kTagRequest, index, pendingSeq, length);
                const std::vector<uint8_t> datagram =
                    payloads ? payload : tembro::frame::encode(requestType(index), payload);
                pending = true;
                deadline = now + kReplyDeadline;
                if (!client.send(datagram))
                    deadline = now;  // counted unanswered at once
                continue;
            }
            Clock::time_point until = now + std::chrono::milliseconds(50);
            if (pending)
                until = std::min(until, deadline);
            else if (!stopRequests_)
                until = std::min(until, nextSend);
            const auto waitMs =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, {})).count();
            const long n = client.receive(static_cast<int>(waitMs));
            if (n < 0)
                continue;
            bool wasPending = pending;
            handleDatagram(index, client.data(), static_cast<size_t>(n), &pending, pendingSeq);
            if (wasPending && !pending)
                nextSend = Clock::now() + gap();
        }
    });
    if (!raised)
        realTimeClients_ = false;
}

void Soak::handleDatagram(size_t index, const uint8_t* data, size_t length, bool* pending,
                          uint32_t pendingSeq) {
    const bool payloads = kClients[index].speaks == LocalClient::Speaks::Payloads;
    const size_t skip = payloads ? 0 : tembro::frame::kHeaderLength;
    Tag tag;
    if (length < skip || !readTag(data + skip, length - skip, &tag) || tag.client != index) {
        ++misrouted_;
        return;
    }
    const uint16_t type = payloads ? 0 : tembro::frame::readType(data);
    if (tag.kind == kTagStanding) {
        if (!payloads && type != kClients[index].standingType) {
            ++misrouted_;
            return;
        }
        const double sentAt = standing_[index].receive(tag.seq);
        if (!std::isnan(sentAt))
            stalls_.inStep(sentAt);
        return;
    }
    if (tag.kind != kTagRequest ||
        (!payloads && type != (requestType(index) ^ tembro::frame::kReplyBit))) {
        ++misrouted_;
        return;
    }
    if (*pending && tag.seq == pendingSeq) {
        requests_[index].answered();
        *pending = false;
    } else {
        requests_[index].late();
    }
}

bool Soak::waitForPaused(int32_t value) {
    const Clock::time_point limit = Clock::now() + kPauseConfirmLimit;
    while (Clock::now() < limit) {
        if (retrieveFlag(kPaused, STOWAGE_VOLATILE) == value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Soak::pauseAndResume() {
    for (double next = kPauseFirst; next <= seconds_ - kPauseLastBeforeEnd; next += kPauseEvery) {
        while (Clock::now() < at(next)) {
            if (stopRequests_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard<std::mutex> lock(linkUp_);
        linkQuiet_ = true;
        const size_t window = pauses_.open(since());
        storeFlag(kPauseRequest, 1, STOWAGE_VOLATILE);
        const bool paused = waitForPaused(1);
        std::this_thread::sleep_for(kPauseHold);
        storeFlag(kPauseRequest, 0, STOWAGE_VOLATILE);
        const bool resumed = waitForPaused(0);
        pauses_.close(window, since());
        if (!paused || !resumed)
            ++pauseUnconfirmed_;
        linkQuiet_ = false;
    }
}

Cause Soak::causeOfStanding(size_t target, double t) const {
    if (pauses_.contains(t, kPauseMarginBefore, kPauseMarginAfter))
        return Cause::Paused;
    if (target == kKvp && inDeafWindow(t, 0, kDeafMarginAfter))
        return Cause::NotReading;
    if (stalls_.contains(t, kStallMarginBefore, 0))
        return Cause::Stalled;
    return Cause::Other;
}

Cause Soak::causeOfRequest(size_t client, double t) const {
    if (pauses_.contains(t, kPauseMarginBefore, kPauseMarginAfter))
        return Cause::Paused;
    if (client == kKvp && inDeafWindow(t, kDeafMarginBefore, 0))
        return Cause::NotReading;
    if (stalls_.contains(t, kStallReplyMarginBefore, 0))
        return Cause::Stalled;
    return Cause::Other;
}

int causeIndex(Cause c) {
    return static_cast<int>(c);
}

unsigned long long ull(uint64_t n) {
    return static_cast<unsigned long long>(n);
}

// Everything counted so far, each loss and timeout put down to its cause.
struct Totals {
    StandingLedger::Figures standing[kClientCount];
    RequestLedger::Figures requests[kClientCount];
    uint64_t standingSent = 0;
    uint64_t standingCarried = 0;
    uint64_t standingLost[kCauses] = {};
    uint64_t outOfOrder = 0;
    uint64_t requestsSent = 0;
    uint64_t requestsCarried = 0;
    uint64_t answered = 0;
    uint64_t timedOut[kCauses] = {};
    uint64_t strange = 0;  // requests seen twice, never sent, or untagged
    // Frames the daemon or the co-processor could not read, place or write;
    // and the daemon's reply timeouts: all, those after a co-processor stall,
    // and those outside the pauses and such stalls.
    uint64_t lineFaults = 0;
    uint64_t lineFaultsStalled = 0;
    uint64_t lineFaultsOutside = 0;
    uint64_t daemonTimeouts = 0;
    uint64_t daemonTimeoutsStalled = 0;
    uint64_t daemonTimeoutsOutside = 0;
    // Stalls after which no frame came through to the end of the run.
    uint64_t stallsNeverInStep = 0;
};

Totals Soak::tally() const {
    Totals t;
    for (size_t i = 0; i < kClientCount; ++i) {
        t.standing[i] = standing_[i].figures([&](double at) { return causeOfStanding(i, at); });
        t.requests[i] = requests_[i].figures([&](double at) { return causeOfRequest(i, at); });
        t.standingSent += t.standing[i].sent;
        t.standingCarried += t.standing[i].delivered;
        t.outOfOrder += t.standing[i].outOfOrder;
        t.requestsSent += t.requests[i].sent;
        t.requestsCarried += t.requests[i].carried;
        t.answered += t.requests[i].answered;
        t.strange += t.requests[i].strange;
        for (int c = 0; c < kCauses; ++c) {
            t.standingLost[c] += t.standing[i].lost[c];
            t.timedOut[c] += t.requests[i].timedOut[c];
        }
    }
    // The daemon's lines, timed when read, against the pauses and then the
    // co-processor's stalls; a stall cuts the co-processor's frames, not
    // those it reads, so its own faults are excused by pauses only.
    const auto paused = [&](double at) {
        return pauses_.contains(at, kPauseMarginBefore, kLogPauseMarginAfter);
    };
    const auto stalled = [&](double at) {
        return !paused(at) && stalls_.contains(at, kStallMarginBefore, kLogPauseMarginAfter);
    };
    const auto inPause = [&](const Moments& m) { return m.count(paused); };
    const auto afterStall = [&](const Moments& m) { return m.count(stalled); };
    t.lineFaults = log_->lineFaults.total() + coprocessorCounts_.badFrames.total();
    t.lineFaultsStalled = afterStall(log_->lineFaults);
    t.lineFaultsOutside = t.lineFaults - inPause(log_->lineFaults) - t.lineFaultsStalled -
                          inPause(coprocessorCounts_.badFrames);
    t.strange += coprocessorCounts_.strangeRequests;
    t.daemonTimeouts = log_->timeouts.total();
    t.daemonTimeoutsStalled = afterStall(log_->timeouts);
    t.daemonTimeoutsOutside = t.daemonTimeouts - inPause(log_->timeouts) - t.daemonTimeoutsStalled;
    for (const Stalls::Stall& s : stalls_.list())
        t.stallsNeverInStep += std::isinf(s.to) ? 1 : 0;
    return t;
}

void Soak::report(const char* when, bool underLoad) {
    Sample sample;
    sample.underLoad = underLoad;
    {
        std::lock_guard<std::mutex> lock(linkUp_);
        sample.t = since();
        sample.ok = ProcessCost::sample(daemonPid_, sample.cost);
    }
    const Sample* last = samples_.empty() ? &startSample_ : &samples_.back();
    if (sample.ok && last->ok)
        sample.cpuPercent =
            100.0 * (sample.cost.cpuSeconds - last->cost.cpuSeconds) / (sample.t - last->t);
    samples_.push_back(sample);

    const Totals t = tally();
    if (!headerPrinted_) {
        std::printf("\n%5s  %-15s  %-24s  %-30s  %-21s  %-15s  %s\n", "", "standing frames",
                    "requests", "frames lost", "reply timeouts", "daemon's", "the daemon");
        std::printf(
            "%5s  %7s %7s  %7s %7s %8s  %5s %6s %5s %5s %5s  %6s %4s %4s %4s  %4s %4s %5s  "
            "%7s %3s %3s %6s\n",
            "s", "sent", "carried", "sent", "to line", "answered", "queue", "paused", "stall",
            "line", "other", "paused", "deaf", "stal", "othr", "paus", "stal", "other", "RSS KiB",
            "fds", "thr", "CPU %");
        headerPrinted_ = true;
    }
    const uint64_t lostOther = t.standingLost[causeIndex(Cause::Other)];
    const uint64_t lineLost = std::min(lostOther, t.lineFaultsOutside);
    std::printf(
        "%5s  %7llu %7llu  %7llu %7llu %8llu  %5llu %6llu %5llu %5llu %5llu  %6llu %4llu %4llu "
        "%4llu  %4llu %4llu %5llu  %7s %3s %3s %6s\n",
        when, ull(t.standingSent), ull(t.standingCarried), ull(t.requestsSent),
        ull(t.requestsCarried), ull(t.answered), ull(t.standingLost[causeIndex(Cause::NotReading)]),
        ull(t.standingLost[causeIndex(Cause::Paused)] + t.timedOut[causeIndex(Cause::Paused)]),
        ull(t.standingLost[causeIndex(Cause::Stalled)] + t.timedOut[causeIndex(Cause::Stalled)]),
        ull(t.lineFaultsOutside), ull(lostOther - lineLost),
        ull(t.timedOut[causeIndex(Cause::Paused)]), ull(t.timedOut[causeIndex(Cause::NotReading)]),
        ull(t.timedOut[causeIndex(Cause::Stalled)]), ull(t.timedOut[causeIndex(Cause::Other)]),
        ull(t.daemonTimeouts - t.daemonTimeoutsOutside - t.daemonTimeoutsStalled),
        ull(t.daemonTimeoutsStalled), ull(t.daemonTimeoutsOutside),
        sample.ok ? std::to_string(sample.cost.residentKiB).c_str() : "gone",
        sample.ok ? std::to_string(sample.cost.descriptors).c_str() : "-",
        sample.ok ? std::to_string(sample.cost.threads).c_str() : "-",
        bench::number(sample.cpuPercent, 2).c_str());
}

const char* holds(bool yes) {
    return yes ? "holds" : "FAILS";
}

void Soak::printPerClient(const Totals& t) const {
    std::printf("\nper client %-41s  %s\n", "   standing frames (lost: queue while",
                "   requests (timeouts: paused / kvp");
    std::printf("%10s %-41s  %s\n", "", "   not reading / paused / stalled / other)",
                "   not reading / stalled / other)");
    std::printf("  %-5s %8s %8s %23s  %7s %7s %8s %5s %21s\n", "", "sent", "carried", "lost",
                "sent", "to line", "answered", "late", "timeouts");
    for (size_t i = 0; i < kClientCount; ++i) {
        const StandingLedger::Figures& s = t.standing[i];
        const RequestLedger::Figures& r = t.requests[i];
        const std::string lost = std::to_string(s.lost[causeIndex(Cause::NotReading)]) + " / " +
                                 std::to_string(s.lost[causeIndex(Cause::Paused)]) + " / " +
                                 std::to_string(s.lost[causeIndex(Cause::Stalled)]) + " / " +
                                 std::to_string(s.lost[causeIndex(Cause::Other)]);
        const std::string timeouts = std::to_string(r.timedOut[causeIndex(Cause::Paused)]) + " / " +
                                     std::to_string(r.timedOut[causeIndex(Cause::NotReading)]) +
                                     " / " +
                                     std::to_string(r.timedOut[causeIndex(Cause::Stalled)]) +
                                     " / " + std::to_string(r.timedOut[causeIndex(Cause::Other)]);
        std::printf("  %-5s %8llu %8llu %23s  %7llu %7llu %8llu %5llu %21s\n", kClients[i].name,
                    ull(s.sent), ull(s.delivered), lost.c_str(), ull(r.sent), ull(r.carried),
                    ull(r.answered), ull(r.late), timeouts.c_str());
    }
    std::printf(
        "  to line: reached the co-processor; late: replies after %lld ms, to a request "
        "given up\n",
        static_cast<long long>(kReplyDeadline.count()));
}

void Soak::printStalls() const {
    const std::vector<Stalls::Stall> stalls = stalls_.list();
    double longest = 0;
    for (const Stalls::Stall& s : stalls)
        longest = std::max(longest, s.gapMs);
    std::printf(
        "co-processor stalls (its bytes stopped for longer than the daemon's %lld ms between\n"
        "  bytes, mid-write): %zu, longest %.0f ms%s\n",
        static_cast<long long>(tembro::limits::kLinkReadTimeout.count()), stalls.size(), longest,
        stalls.empty() ? ""
                       : ";\n  each: when, its gap, when the first frame the daemon read whole "
                         "after it was sent:");
    for (size_t i = 0; i < std::min(stalls.size(), kStallsListed); ++i) {
        const Stalls::Stall& s = stalls[i];
        std::printf("    %.1f s  %.0f ms  %s\n", s.noted, s.gapMs,
                    std::isinf(s.to)
                        ? "none came"
                        : ("+" + bench::number(1000 * (s.to - s.noted), 1) + " ms").c_str());
    }
    if (stalls.size() > kStallsListed)
        std::printf("    and %zu more\n", stalls.size() - kStallsListed);
}

void Soak::printFigures(const Totals& t) const {
    uint64_t unwritten = 0;
    uint64_t neverCarried = 0;
    for (size_t i = 0; i < kClientCount; ++i) {
        unwritten += t.standing[i].unwritten;
        neverCarried += t.requests[i].otherNeverCarried;
    }
    std::printf(
        "line: frames the daemon could not read, place or write (its TC-HEADER, \"could not\n"
        "  get value\", \"no callback\", TC-WRITE lines) %zu (%llu after a co-processor stall);\n"
        "  frames the co-processor could not read %zu, could not write %llu (standing frames\n"
        "  %llu); datagrams to the wrong client or of the wrong type %llu; standing frames out\n"
        "  of order %llu; requests the co-processor saw twice, never sent or untagged %llu; of\n"
        "  the timeouts otherwise, requests that never reached the co-processor %llu\n",
        log_->lineFaults.total(), ull(t.lineFaultsStalled), coprocessorCounts_.badFrames.total(),
        ull(coprocessorCounts_.writeFailures.load()), ull(unwritten), ull(misrouted_.load()),
        ull(t.outOfOrder), ull(t.strange), ull(neverCarried));
    std::printf(
        "daemon: \"timeout waiting for response\" %llu (%llu after a co-processor stall, %llu "
        "outside\n  the pauses and such stalls); port opened %llu times; other lines %llu\n",
        ull(t.daemonTimeouts), ull(t.daemonTimeoutsStalled), ull(t.daemonTimeoutsOutside),
        ull(log_->openings), ull(log_->otherCount));
    for (const std::string& line : log_->others)
        std::printf("    %s\n", line.c_str());
    std::printf(
        "pauses: %zu of %lld s, %llu not confirmed through %s within %lld s; kvp stopped "
        "reading for %.0f s\n  from %.0f s every %.0f s; at real-time priority: clients %s, "
        "co-processor's writers %s\n",
        pauses_.size(), static_cast<long long>(kPauseHold.count()), ull(pauseUnconfirmed_.load()),
        kPaused, static_cast<long long>(kPauseConfirmLimit.count()), kDeafFor, kDeafFirst,
        kDeafEvery, realTimeClients_ ? "yes" : "no (not allowed here)",
        realTimeCoprocessor_ ? "yes" : "no (not allowed here)");
    printStalls();
    double cpuSum = 0;
    double cpuMax = 0;
    size_t cpuRows = 0;
    for (const Sample& s : samples_) {
        if (std::isnan(s.cpuPercent) || !s.underLoad)
            continue;
        cpuSum += s.cpuPercent;
        cpuMax = std::max(cpuMax, s.cpuPercent);
        ++cpuRows;
    }
    if (cpuRows > 0)
        std::printf(
            "daemon's CPU share under load, by minute: mean %.2f %%, highest %.2f %% of "
            "one core\n",
            cpuSum / static_cast<double>(cpuRows), cpuMax);
}

bool Soak::printConclusions(const Totals& t) const {
    // Flat after the first minute: every later sample against the first.
    const Sample* base = nullptr;
    bool alive = true;
    uint64_t rssMax = 0;
    size_t fdsMin = SIZE_MAX, fdsMax = 0, thrMin = SIZE_MAX, thrMax = 0;
    for (const Sample& s : samples_) {
        if (!s.ok) {
            alive = false;
            continue;
        }
        if (base == nullptr)
            base = &s;
        rssMax = std::max(rssMax, s.cost.residentKiB);
        fdsMin = std::min(fdsMin, s.cost.descriptors);
        fdsMax = std::max(fdsMax, s.cost.descriptors);
        thrMin = std::min(thrMin, s.cost.threads);
        thrMax = std::max(thrMax, s.cost.threads);
    }
    std::printf("\nconditions:\n");
    bool all = true;
    const auto condition = [&](bool ok, const std::string& text) {
        std::printf("  %s: %s\n", holds(ok), text.c_str());
        all = all && ok;
    };
    condition(alive, "the daemon ran to the end");
    if (base == nullptr || samples_.size() < 2) {
        condition(false,
                  "RSS, descriptors and threads flat after the first minute: too few "
                  "samples");
    } else {
        const std::string later = std::to_string(samples_.size() - 1) + " later samples";
        condition(rssMax <= base->cost.residentKiB + kRssToleranceKiB,
                  "RSS flat after the first minute: " + std::to_string(base->cost.residentKiB) +
                      " KiB at " + bench::number(base->t, 0) + " s, at most " +
                      std::to_string(rssMax) + " KiB in " + later + " (tolerance +" +
                      std::to_string(kRssToleranceKiB) + " KiB, two steps of the heap's growth)");
        condition(
            fdsMin == base->cost.descriptors && fdsMax == base->cost.descriptors,
            "descriptors flat after the first minute: " + std::to_string(base->cost.descriptors) +
                ", " + later + " " + std::to_string(fdsMin) + " to " + std::to_string(fdsMax) +
                " (exactly: counted while the link is up, a daemon holds a fixed set)");
        condition(thrMin == base->cost.threads && thrMax == base->cost.threads,
                  "threads flat after the first minute: " + std::to_string(base->cost.threads) +
                      ", " + later + " " + std::to_string(thrMin) + " to " +
                      std::to_string(thrMax) + " (exactly, as descriptors)");
    }
    const uint64_t lostOtherwise = t.standingLost[causeIndex(Cause::Other)] + t.outOfOrder +
                                   t.lineFaultsOutside + misrouted_ + t.strange +
                                   t.stallsNeverInStep;
    condition(
        lostOtherwise == 0,
        "no frame lost other than to a full client queue while that client was not "
        "reading: " +
            std::to_string(t.standingLost[causeIndex(Cause::NotReading)]) +
            " lost to kvp's full queue while it was not reading; otherwise " +
            std::to_string(t.standingLost[causeIndex(Cause::Other)]) + " standing frames lost, " +
            std::to_string(t.outOfOrder) + " out of order, " + std::to_string(t.lineFaultsOutside) +
            " unreadable on the line, " + std::to_string(misrouted_ + t.strange) + " misrouted, " +
            std::to_string(t.stallsNeverInStep) +
            " co-processor stalls the daemon never got past (frames met by a pause, "
            "which takes the link down on purpose, are counted apart: " +
            std::to_string(t.standingLost[causeIndex(Cause::Paused)] +
                           t.timedOut[causeIndex(Cause::Paused)]) +
            "; so are those lost after " + std::to_string(stalls_.list().size()) +
            " co-processor stalls, which a UART does not do: " +
            std::to_string(t.standingLost[causeIndex(Cause::Stalled)]) + " standing frames, " +
            std::to_string(t.lineFaultsStalled) + " unreadable on the line)");
    condition(t.timedOut[causeIndex(Cause::Other)] == 0 && t.daemonTimeoutsOutside == 0 &&
                  pauseUnconfirmed_ == 0,
              "no reply timeout while the co-processor answers: " +
                  std::to_string(t.timedOut[causeIndex(Cause::Other)]) +
                  " requests unanswered within " + std::to_string(kReplyDeadline.count()) +
                  " ms outside the pauses, kvp's stops and co-processor stalls, " +
                  std::to_string(t.daemonTimeoutsOutside) +
                  " of the daemon's timeout lines outside the pauses, " +
                  std::to_string(pauseUnconfirmed_.load()) +
                  " pauses or resumes not confirmed (after co-processor stalls, counted apart: " +
                  std::to_string(t.timedOut[causeIndex(Cause::Stalled)]) + " requests, " +
                  std::to_string(t.daemonTimeoutsStalled) + " timeout lines)");
    return all;
}

int Soak::run() {
    const std::string flags = scratch_ + "/soak-flags";
    const std::string logPath = scratch_ + "/soak-daemon.log";
    mkdir(scratch_.c_str(), 0755);
    mkdir(flags.c_str(), 0755);
    mkdir(kTembroSocketDir, 0755);
    setenv("STOWAGE_DIR", flags.c_str(), 1);
    storeFlag(kPauseRequest, 0, STOWAGE_VOLATILE);

    coprocessor_.keepReceivedFrames(false);
    coprocessor_.onThreadStart([this] {
        if (!bench::raiseToRealTime())
            realTimeCoprocessor_ = false;
    });
    coprocessor_.setReplyType(tembro::message::kBorderRouterRequest,
                              tembro::message::kBorderRouterData);
    std::string error;
    if (!coprocessor_.open(kTembroDevicePath, &error)) {
        std::printf("cannot start the simulated co-processor: %s\n", error.c_str());
        return 1;
    }
    const char* daemonEnv = std::getenv("TEMBRO_BENCH_DAEMON");
    const std::vector<std::string> command =
        bench::daemonCommand(daemonEnv ? daemonEnv : bench::binaryDir() + "/tembrocommd");
    DaemonProcess daemon;
    if (!daemon.start(command, flags, logPath)) {
        std::printf("cannot start %s\n", bench::joined(command).c_str());
        return 1;
    }
    daemonPid_ = daemon.pid();
    bench::startClients(clients_);
    if (!bench::waitUntilUp(*clients_[0])) {
        std::printf("the daemon did not answer; see %s\n", logPath.c_str());
        return 1;
    }
    log_ = std::make_unique<DaemonLog>(logPath);
    log_->look(0);
    log_->showOthers();
    std::printf("soak: %s for %.0f s on a pseudo-terminal, flag store %s, log %s\n",
                bench::joined(command).c_str(), seconds_, flags.c_str(), logPath.c_str());
    std::printf("load average before: %s\n", bench::firstLineOf("/proc/loadavg").c_str());
    std::printf("co-processor's writers at real-time priority: %s\n",
                realTimeCoprocessor_ ? "yes" : "no (not allowed here)");
    if (stallAt_ >= 0)
        std::printf("asked for: the co-processor stalls %lld ms mid-frame once, at %.0f s\n",
                    static_cast<long long>(kStallOnce.count()), stallAt_);
    std::printf(
        "columns, counts since the start: standing frames the co-processor sent and those\n"
        "  carried to their client; requests the clients sent, those carried to the co-processor\n"
        "  and those answered; frames lost at kvp's full queue while it was not reading, in a\n"
        "  pause (standing frames and unanswered requests), after a co-processor stall (the\n"
        "  same), unreadable on the line, otherwise; reply timeouts (no reply within %lld ms)\n"
        "  in a pause, while kvp was not reading, after a co-processor stall, otherwise; the\n"
        "  daemon's \"timeout waiting for response\" lines in a pause, after a co-processor\n"
        "  stall and otherwise; the daemon's resident memory, descriptors, threads (taken\n"
        "  while the link is up) and CPU share (%% of one core) since the row before.\n",
        static_cast<long long>(kReplyDeadline.count()));

    start_ = Clock::now().time_since_epoch().count();
    startSample_.ok = ProcessCost::sample(daemonPid_, startSample_.cost);
    std::vector<std::thread> threads;
    threads.emplace_back([this] { writeStanding(); });
    threads.emplace_back([this] { pauseAndResume(); });
    for (size_t i = 0; i < kClientCount; ++i)
        threads.emplace_back([this, i] { runClient(i); });

    Clock::time_point nextReport = started() + kReportEvery;
    const Clock::time_point end = at(seconds_);
    while (Clock::now() < end && !interrupted) {
        std::this_thread::sleep_for(kLogLook);
        log_->look(since());
        if (Clock::now() >= nextReport) {
            report(std::to_string(std::lround(since())).c_str(), true);
            nextReport += kReportEvery;
        }
    }
    stopRequests_ = true;
    std::this_thread::sleep_for(kReplyDeadline + kDrain);
    finished_ = true;
    for (std::thread& thread : threads)
        thread.join();
    for (StandingLedger& ledger : standing_)
        ledger.finish();
    log_->look(since());
    // The last row's CPU share is that of the quiet end, left out of the mean.
    report("end", false);
    std::printf("load average after: %s\n", bench::firstLineOf("/proc/loadavg").c_str());
    const Totals totals = tally();
    printPerClient(totals);
    printFigures(totals);
    const bool ok = printConclusions(totals);
    daemon.stop();
    clients_.clear();
    coprocessor_.close();
    std::printf("\nsoak: %s\n", ok ? "every condition holds" : "a condition FAILS");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* usage =
        "usage: soak_tembrocomm [--stall-once AT] [SECONDS]   (default 3600, at least 120)";
    const auto wholeNumber = [](const char* text, long* value) {
        char* end = nullptr;
        *value = std::strtol(text, &end, 10);
        return end != text && *end == '\0';
    };
    long seconds = kDefaultSeconds;
    long stallAt = -1;
    int arg = 1;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "%s\nRuns tembrocommd at full load on the simulated co-processor, prints its figures "
            "every\nminute and at the end, and exits 1 when a condition of the run fails.\n"
            "  --stall-once AT  the co-processor pauses %lld ms halfway through its first frame\n"
            "                   after AT seconds, once, as a UART never does: to see the frames\n"
            "                   and replies that costs put down to it (a test of the run itself)\n"
            "Environment: TEMBRO_BENCH_SCRATCH, TEMBRO_BENCH_DAEMON, "
            "TEMBRO_BENCH_DAEMON_LAUNCHER\n",
            usage, static_cast<long long>(kStallOnce.count()));
        return 0;
    }
    if (arg + 1 < argc && std::strcmp(argv[arg], "--stall-once") == 0) {
        if (!wholeNumber(argv[arg + 1], &stallAt) || stallAt < 0) {
            std::fprintf(stderr, "soak_tembrocomm: --stall-once needs whole seconds\n");
            return 2;
        }
        arg += 2;
    }
    if (argc > arg + 1) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    if (argc == arg + 1 && (!wholeNumber(argv[arg], &seconds) || seconds < kMinSeconds)) {
        std::fprintf(stderr, "soak_tembrocomm: SECONDS must be a whole number of at least %ld\n",
                     kMinSeconds);
        return 2;
    }
    if (stallAt >= seconds) {
        std::fprintf(stderr, "soak_tembrocomm: --stall-once must fall within the run\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    Soak soak(static_cast<double>(seconds), scratchEnv ? scratchEnv : "/tmp",
              static_cast<double>(stallAt));
    return soak.run();
}
