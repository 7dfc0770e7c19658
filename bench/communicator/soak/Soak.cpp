/*
 * Runs a timed load through a daemon, between simulated clients and a simulated co-processor, and
 * puts each loss down to a cause. run() brings up the flag store, the co-processor, the daemon and
 * the clients in that order, then starts one thread for standing frames, one for pauses and one
 * per client, while its own thread follows the daemon's log and reports. Moments are kept in
 * seconds since start_, so that send times can be set against pauses, stalls and deaf windows. The
 * end has two steps: stopRequests_ ends new load, and finished_ ends the clients' reading after a
 * drain.
 */
#include "bench/communicator/soak/Soak.h"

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

#include <stowage.h>
#include "base/TembroConfig.h"
#include "bench/communicator/BenchSupport.h"
#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/DaemonProcess.h"
#include "bench/communicator/ProcessCost.h"
#include "bench/communicator/soak/DaemonLog.h"
#include "bench/communicator/soak/LossCause.h"
#include "bench/communicator/soak/Moments.h"
#include "bench/communicator/soak/RequestLedger.h"
#include "bench/communicator/soak/Stalls.h"
#include "bench/communicator/soak/StandingLedger.h"
#include "bench/communicator/soak/Windows.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "tools/tembrosim/TembroSim.h"

// Sorts the simulator's lines by prefix; a line with an unknown prefix is ignored. The length
// checks come before each substr(), which would throw if it started past the end of the line.
void Soak::onCoprocessorLine(const std::string& line) {
    if (line.rfind("rx ", 0) == 0) {
        // "rx TYPE LEN PAYLOAD": TYPE and LEN in 4 hex digits each.
        if (line.size() < 12)
            return;
        // TYPE fills columns 3 to 6 and LEN columns 8 to 11, so "rx 0012 0010 ..." gives a length
        // of 16 and its payload starts at column 13.
        const size_t length = std::stoul(line.substr(8, 4), nullptr, 16);
        // Counted before the tag is looked at, since writeStanding() takes these bytes from its
        // credit as the cost of the reply, whoever the frame belongs to.
        coprocessorCounts_.echoedBytes += tembro::frame::kHeaderLength + length;
        uint8_t head[kTagLength];
        if (line.size() < 13 + 2 * kTagLength)
            return;
        // Two hex digits make one byte: byte 0 is at columns 13 and 14, byte 1 at 15 and 16.
        for (size_t i = 0; i < kTagLength; ++i)
            head[i] = static_cast<uint8_t>(std::stoul(line.substr(13 + 2 * i, 2), nullptr, 16));
        Tag tag;
        // The client number comes off the line, so it is checked against kClientCount before it
        // indexes requests_.
        if (readTag(head, kTagLength, &tag) && tag.kind == kTagRequest && tag.client < kClientCount)
            requests_[tag.client].seenByCoprocessor(tag.seq);
        else
            ++coprocessorCounts_.strangeRequests;
    } else if (line.rfind("rx-", 0) == 0) {
        coprocessorCounts_.badFrames.add(since());
    } else if (line.rfind("tx-stall ", 0) == 0) {
        unsigned long gapMs = 0, writeMs = 0;
        if (std::sscanf(line.c_str(), "tx-stall %lu %lu", &gapMs, &writeMs) == 2) {
            // The window is reckoned back from now by the length of the write: 250 ms reported at
            // 12.0 s gives a stall from 11.75 s.
            const double now = since();
            stalls_.add(now - static_cast<double>(writeMs) / 1000, now, static_cast<double>(gapMs));
        }
    } else if (line.rfind("tx-failed", 0) == 0) {
        ++coprocessorCounts_.writeFailures;
    }
}

// Standing frames at the line rate, less what the replies take of it.
void Soak::writeStanding() {
    // The fixed seed gives the same lengths and targets, in the same order, on each run.
    std::mt19937 random(1);
    std::uniform_int_distribution<size_t> payloadLength(kStandingMinPayload, kStandingMaxPayload);
    std::uniform_int_distribution<size_t> target(0, std::size(kStandingTargets) - 1);
    if (!bench::raiseToRealTime())
        realTimeCoprocessor_ = false;
    // A negative stallAt_ counts as a stall already asked for, so none is requested below.
    bool stallAsked = stallAt_ < 0;
    double credit = 0;
    Clock::time_point last = Clock::now();
    uint64_t echoed = coprocessorCounts_.echoedBytes;
    size_t length = payloadLength(random);
    while (!stopRequests_) {
        const Clock::time_point now = Clock::now();
        const uint64_t echoedNow = coprocessorCounts_.echoedBytes;
        // Credit is in bytes: elapsed time earns it at the line rate, while replies and standing
        // frames spend it. Ten milliseconds earn a hundredth of kLineBytesPerSecond, less what was
        // echoed in between.
        credit += kLineBytesPerSecond * Seconds(now - last).count() -
                  static_cast<double>(echoedNow - echoed);
        // The upper bound limits the burst after a late wake-up; the lower one limits how long a
        // run of replies can hold the standing frames back.
        credit = std::max(-kMaxCreditBytes, std::min(credit, kMaxCreditBytes));
        last = now;
        echoed = echoedNow;
        // Time spent in a pause earns nothing, so the link does not come back to a burst of
        // saved-up frames.
        if (linkQuiet_) {
            credit = 0;
        } else if (credit >= static_cast<double>(tembro::frame::kHeaderLength + length)) {
            const size_t client = kStandingTargets[target(random)];
            // Asked for once, with the first frame that falls due at or after stallAt_.
            if (!stallAsked && since() >= stallAt_) {
                coprocessor_.stallNextFrame(kStallOnce);
                stallAsked = true;
            }
            // The number is taken before the write because the tag carries it, and because the
            // client's thread may receive the frame before sendFrame() has returned.
            const uint32_t seq = standing_[client].send(since());
            if (!coprocessor_.sendFrame(kClients[client].standingType,
                                        taggedPayload(kTagStanding, client, seq, length)))
                standing_[client].unwritten();
            // A failed write is charged like a good one, so failures do not turn into a tight
            // retry loop. The next length is drawn now because the credit test needs it before the
            // frame is built.
            credit -= static_cast<double>(tembro::frame::kHeaderLength + length);
            length = payloadLength(random);
            // No sleep while credit lasts: frames go out back to back until the next one costs
            // more than is left.
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Keeps at most one request outstanding for its client and reads whatever arrives meanwhile. Each
// pass does one thing: give up an overdue request, send the next one, or wait for a datagram.
void Soak::runClient(size_t index) {
    DaemonClient& client = *clients_[index];
    RequestLedger& ledger = requests_[index];
    const bool payloads = kClients[index].speaks == LocalClient::Speaks::Payloads;
    // Each client has its own fixed seed, so their sequences differ from one another but repeat
    // from run to run.
    std::mt19937 random(static_cast<unsigned>(100 + index));
    std::exponential_distribution<double> gapMs(1.0 / kMeanRequestGapMs);
    std::bernoulli_distribution large(kLargeRequestShare);
    std::uniform_int_distribution<size_t> smallLength(kRequestMinPayload, kSmallRequestMaxPayload);
    // Starts one above the longest small payload, so the two ranges do not overlap.
    std::uniform_int_distribution<size_t> largeLength(kSmallRequestMaxPayload + 1,
                                                      tembro::frame::kMaxPayloadLength);
    // The gap runs from the end of one request, answered or given up, to the next, so slow replies
    // lower the request rate.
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
        // Ends on finished_ and not on stopRequests_, so that replies and standing frames still
        // under way are read during the drain.
        while (!finished_) {
            Clock::time_point now = Clock::now();
            // The deadline is not looked at in here either: a request pending when the window
            // opens is given up only after it closes. It keeps its send time, which
            // causeOfRequest() then judges.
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
                // A client that speaks payloads sends the tagged bytes bare; the others put a
                // frame header with their request type before them.
                const std::vector<uint8_t> datagram =
                    payloads ? payload : tembro::frame::encode(requestType(index), payload);
                pending = true;
                deadline = now + kReplyDeadline;
                if (!client.send(datagram))
                    deadline = now;  // counted unanswered at once
                continue;
            }
            // The wait is cut to 50 ms even when nothing is due, so that finished_ and the deaf
            // window are noticed soon.
            Clock::time_point until = now + std::chrono::milliseconds(50);
            if (pending)
                until = std::min(until, deadline);
            else if (!stopRequests_)
                until = std::min(until, nextSend);
            // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on zero waits; a
            // moment already past gives 0 and not a negative wait.
            const auto waitMs =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, {})).count();
            const long n = client.receive(static_cast<int>(waitMs));
            if (n < 0)
                continue;
            // Only the reply to the current request clears pending, so standing frames and late
            // replies do not move nextSend.
            bool wasPending = pending;
            handleDatagram(index, client.data(), static_cast<size_t>(n), &pending, pendingSeq);
            if (wasPending && !pending)
                nextSend = Clock::now() + gap();
        }
    });
    // The flag is only ever cleared, so one client refused the priority is enough for a "no".
    // printFigures() reads it after the threads are joined.
    if (!raised)
        realTimeClients_ = false;
}

// Checks a datagram's tag, then its frame type, and credits it to a ledger. Whatever does not
// belong to this client counts as misrouted and goes no further.
void Soak::handleDatagram(size_t index, const uint8_t* data, size_t length, bool* pending,
                          uint32_t pendingSeq) {
    const bool payloads = kClients[index].speaks == LocalClient::Speaks::Payloads;
    const size_t skip = payloads ? 0 : tembro::frame::kHeaderLength;
    Tag tag;
    // The length test has to come first: length - skip is unsigned and would wrap for a datagram
    // shorter than a header.
    if (length < skip || !readTag(data + skip, length - skip, &tag) || tag.client != index) {
        ++misrouted_;
        return;
    }
    const uint16_t type = payloads ? 0 : tembro::frame::readType(data);
    if (tag.kind == kTagStanding) {
        // Bare payloads carry no type, so only framed clients can be checked for it.
        if (!payloads && type != kClients[index].standingType) {
            ++misrouted_;
            return;
        }
        // NaN stands for no send time, and then there is nothing to tell stalls_. Otherwise the
        // frame came through whole, and its send time shows that the daemon reads frames again.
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
    // If request 7 was given up and 8 is pending, a reply to 7 counts as late and 8 goes on
    // waiting.
    if (*pending && tag.seq == pendingSeq) {
        requests_[index].answered();
        *pending = false;
    } else {
        requests_[index].late();
    }
}

// Polls the daemon's flag every 10 ms. False means that the limit passed; the caller counts that
// and carries on.
bool Soak::waitForPaused(int32_t value) {
    const Clock::time_point limit = Clock::now() + kPauseConfirmLimit;
    while (Clock::now() < limit) {
        if (retrieveFlag(tembro::flags::kPaused, STOWAGE_VOLATILE) == value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Soak::pauseAndResume() {
    // Pauses are set by the run's clock, so a slow one does not shift those after it. A run too
    // short for kPauseFirst plus kPauseLastBeforeEnd has none.
    for (double next = kPauseFirst; next <= seconds_ - kPauseLastBeforeEnd; next += kPauseEvery) {
        while (Clock::now() < at(next)) {
            if (stopRequests_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard<std::mutex> lock(linkUp_);
        // The order matters: the standing writer is told to be quiet and the window is opened
        // before the daemon is asked to pause, so that the link does not go down outside a
        // recorded window. A frame already being written is left to kPauseMarginBefore.
        linkQuiet_ = true;
        const size_t window = pauses_.open(since());
        storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE);
        const bool paused = waitForPaused(1);
        std::this_thread::sleep_for(kPauseHold);
        storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE);
        const bool resumed = waitForPaused(0);
        // Closed only after the wait for the resume, and before the writer may send again, so that
        // the time the daemon takes to reopen the link belongs to the pause.
        pauses_.close(window, since());
        // A pause counts once here even if neither its start nor its end was confirmed.
        if (!paused || !resumed)
            ++pauseUnconfirmed_;
        linkQuiet_ = false;
    }
}

// Judges a lost standing frame by its send time, and the first match wins: a frame sent to kvp in
// a pause that overlaps a deaf window counts as Paused.
Cause Soak::causeOfStanding(size_t target, double t) const {
    if (pauses_.contains(t, kPauseMarginBefore, kPauseMarginAfter))
        return Cause::Paused;
    // The margin lies after the window, because frames sent just after it can still meet the queue
    // that filled up during it.
    if (target == kKvp && inDeafWindow(t, 0, kDeafMarginAfter))
        return Cause::NotReading;
    if (stalls_.contains(t, kStallMarginBefore, 0))
        return Cause::Stalled;
    return Cause::Other;
}

Cause Soak::causeOfRequest(size_t client, double t) const {
    if (pauses_.contains(t, kPauseMarginBefore, kPauseMarginAfter))
        return Cause::Paused;
    // Here the margin lies before the window: a request sent shortly before kvp stops has its
    // reply arrive while nobody reads.
    if (client == kKvp && inDeafWindow(t, kDeafMarginBefore, 0))
        return Cause::NotReading;
    // The stall hits the reply, which is written after the request was sent, hence a margin of its
    // own.
    if (stalls_.contains(t, kStallReplyMarginBefore, 0))
        return Cause::Stalled;
    return Cause::Other;
}

// Recomputes everything from the ledgers, so a loss can move from one cause to another between
// rows, for instance once the stall behind it has been reported.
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
    // Leaves out what a pause already covers, so that no moment falls into both classes and is
    // subtracted twice below.
    const auto stalled = [&](double at) {
        return !paused(at) && stalls_.contains(at, kStallMarginBefore, kLogPauseMarginAfter);
    };
    const auto inPause = [&](const Moments& m) { return m.count(paused); };
    const auto afterStall = [&](const Moments& m) { return m.count(stalled); };
    t.lineFaults = log_->lineFaults.total() + coprocessorCounts_.badFrames.total();
    t.lineFaultsStalled = afterStall(log_->lineFaults);
    // With 5 log faults, 2 of them in pauses and 1 after a stall, 2 remain outside; the
    // co-processor's own faults add theirs in the same way.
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

// Returns 0 if each condition holds, and 1 if one fails or the set-up does.
int Soak::run() {
    const std::string flags = scratch_ + "/soak-flags";
    const std::string logPath = scratch_ + "/soak-daemon.log";
    mkdir(scratch_.c_str(), 0755);
    mkdir(flags.c_str(), 0755);
    mkdir(kTembroSocketDir, 0755);
    // Set before the first flag is stored, so that this process and the daemon, which is started
    // with the same directory, share one store.
    setenv("STOWAGE_DIR", flags.c_str(), 1);
    // Clears a request that an earlier run in the same directory may have left, which would have
    // the daemon start out paused.
    storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE);

    coprocessor_.keepReceivedFrames(false);
    // Registered before open(), so that it is in place when the simulator's thread starts.
    coprocessor_.onThreadStart([this] {
        if (!bench::raiseToRealTime())
            realTimeCoprocessor_ = false;
    });
    coprocessor_.setReplyType(tembro::message::kBorderRouterRequest,
                              tembro::message::kBorderRouterData);
    std::string error;
    // The device has to exist before the daemon is started on it.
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
    // Reads what the daemon logged while starting and dates it 0, since start_ is not set yet and
    // since() would count from the clock's epoch.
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

    // Must be set before the threads start: since() and at() reckon from it in all of them.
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
            // Advances from the planned time and not from now, so that the delays of single rows
            // do not add up.
            nextReport += kReportEvery;
        }
    }
    stopRequests_ = true;
    // Long enough for a request sent at the last moment to reach its deadline and be counted
    // before the clients stop.
    std::this_thread::sleep_for(kReplyDeadline + kDrain);
    finished_ = true;
    for (std::thread& thread : threads)
        thread.join();
    // Only after the joins, when no reader can still take in a frame that would be written off
    // here.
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
    // The figures are all taken by now, so whatever the daemon does while stopping is not counted
    // against it.
    daemon.stop();
    clients_.clear();
    coprocessor_.close();
    std::printf("\nsoak: %s\n", ok ? "every condition holds" : "a condition FAILS");
    return ok ? 0 : 1;
}
