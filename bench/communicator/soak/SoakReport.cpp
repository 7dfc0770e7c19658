/*
 * Prints what the run counted: a row at each report, and at the end tables by client, totals and
 * the conditions that decide run()'s result. report() adds to samples_, which printFigures() and
 * printConclusions() read afterwards, so the closing row has to be taken before them. The closing
 * functions share one Totals, so their figures agree, and read a few counters straight from the
 * members once the load's threads are joined. Losses in pauses, at a client that was not reading
 * or after stalls are shown but fail no condition; the rest do.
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

// Samples the daemon's cost, keeps the sample and prints one row. The counts run from the start of
// the load, but the CPU share covers only the time since the sample before.
void Soak::report(const char* when, bool underLoad) {
    Sample sample;
    sample.underLoad = underLoad;
    {
        // This can wait for as long as a pause lasts. The time is read after the lock is taken, so
        // that it belongs to the cost sampled next to it and the CPU share is divided by the time
        // that really passed.
        std::lock_guard<std::mutex> lock(linkUp_);
        sample.t = since();
        sample.ok = ProcessCost::sample(daemonPid_, sample.cost);
    }
    // Points into samples_, so it must not be used after the push_back below, which may move the
    // elements.
    const Sample* last = samples_.empty() ? &startSample_ : &samples_.back();
    // If 0.6 s of CPU time were used over 60 s, the share is 1.0 %. When either sample failed the
    // field keeps its initial value, and printFigures() leaves out rows whose share is NaN.
    if (sample.ok && last->ok)
        sample.cpuPercent =
            100.0 * (sample.cost.cpuSeconds - last->cost.cpuSeconds) / (sample.t - last->t);
    // A failed sample is kept as well: it is how printConclusions() learns that the daemon was
    // gone.
    samples_.push_back(sample);

    const Totals t = tally();
    if (!headerPrinted_) {
        // Each group title is as wide as its columns with the spaces between them: "requests"
        // takes 24, for 7 + 1 + 7 + 1 + 8. A change of width has to be made here, in the column
        // names and in the row format.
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
    // A frame unreadable on the line can show up twice, as a line fault and as a standing frame
    // lost for no known cause, so the line faults are taken off the "other" column. With 5 lost
    // and 3 faults the row shows 3 and 2; with 3 lost and 5 faults it shows 5 and 0, as min()
    // keeps the unsigned difference from wrapping.
    const uint64_t lineLost = std::min(lostOther, t.lineFaultsOutside);
    // The daemon's timeouts in a pause have no field of their own in Totals and are what the other
    // two classes leave: of 10 timeouts with 2 outside and 3 after a stall, 5 fell in pauses.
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

namespace {

const char* holds(bool yes) {
    return yes ? "holds" : "FAILS";
}

}  // namespace

// Breaks the totals down by client, in the order of kClients. The causes are joined into one
// string so that each set can be aligned as a single column.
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
        // The order has to match the heading above: standing frames begin with the full queue,
        // then paused.
        const std::string lost = std::to_string(s.lost[causeIndex(Cause::NotReading)]) + " / " +
                                 std::to_string(s.lost[causeIndex(Cause::Paused)]) + " / " +
                                 std::to_string(s.lost[causeIndex(Cause::Stalled)]) + " / " +
                                 std::to_string(s.lost[causeIndex(Cause::Other)]);
        // Requests begin with paused and have kvp's stops second, unlike the standing frames
        // beside them.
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

// Lists the first kStallsListed stalls, though the count and the longest gap cover all of them.
// Both come from one copy of the list, so they agree with the lines below.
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
        // The last column is the delay from the noting of the stall to the sending of the first
        // whole frame: noted at 12.50 s and in step at 12.75 s prints "+250.0 ms". An infinite end
        // means that no such frame came, and is tested first so that it is not printed as a
        // number.
        std::printf("    %.1f s  %.0f ms  %s\n", s.noted, s.gapMs,
                    std::isinf(s.to)
                        ? "none came"
                        : ("+" + bench::number(1000 * (s.to - s.noted), 1) + " ms").c_str());
    }
    // The test also guards the subtraction, which is unsigned.
    if (stalls.size() > kStallsListed)
        std::printf("    and %zu more\n", stalls.size() - kStallsListed);
}

// Prints the figures that do not depend on a single client, the pauses, the stalls and the CPU
// share. It decides nothing; the verdict is left to printConclusions().
void Soak::printFigures(const Totals& t) const {
    uint64_t unwritten = 0;
    uint64_t neverCarried = 0;
    // These two sums are not in Totals, so they are added up here from the figures of each client.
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
        tembro::flags::kPaused, static_cast<long long>(kPauseConfirmLimit.count()), kDeafFor,
        kDeafFirst, kDeafEvery, realTimeClients_ ? "yes" : "no (not allowed here)",
        realTimeCoprocessor_ ? "yes" : "no (not allowed here)");
    printStalls();
    double cpuSum = 0;
    double cpuMax = 0;
    size_t cpuRows = 0;
    for (const Sample& s : samples_) {
        // One NaN would turn the whole mean into NaN. Rows not under load, such as the closing
        // one, would pull it down.
        if (std::isnan(s.cpuPercent) || !s.underLoad)
            continue;
        cpuSum += s.cpuPercent;
        cpuMax = std::max(cpuMax, s.cpuPercent);
        ++cpuRows;
    }
    // Without a usable row the line is left out, which also avoids dividing by zero. The mean
    // gives each row the same weight, however long the time it covers.
    if (cpuRows > 0)
        std::printf(
            "daemon's CPU share under load, by minute: mean %.2f %%, highest %.2f %% of "
            "one core\n",
            cpuSum / static_cast<double>(cpuRows), cpuMax);
}

// Judges the run and returns true only if each condition holds. None of them ends the function
// early, so a failing run still prints its full list.
bool Soak::printConclusions(const Totals& t) const {
    // Flat after the first minute: every later sample against the first.
    const Sample* base = nullptr;
    bool alive = true;
    uint64_t rssMax = 0;
    // The minima start at the largest value, so the first good sample replaces them.
    size_t fdsMin = SIZE_MAX, fdsMax = 0, thrMin = SIZE_MAX, thrMax = 0;
    for (const Sample& s : samples_) {
        // One failed sample is enough to say that the daemon did not last, even if a later one
        // works. It is skipped for the rest, so that figures never measured do not enter the
        // minima and maxima.
        if (!s.ok) {
            alive = false;
            continue;
        }
        // The base is the first sample that worked, normally the one from the first report. The
        // pointer stays valid because samples_ does not grow in here.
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
    // Prints one condition and folds it into the result: once one has failed, all stays false.
    const auto condition = [&](bool ok, const std::string& text) {
        std::printf("  %s: %s\n", holds(ok), text.c_str());
        all = all && ok;
    };
    condition(alive, "the daemon ran to the end");
    // The closing row counts as a sample, so a run that ends before its first report has just that
    // one and fails here for want of anything to compare.
    if (base == nullptr || samples_.size() < 2) {
        condition(false,
                  "RSS, descriptors and threads flat after the first minute: too few "
                  "samples");
    } else {
        const std::string later = std::to_string(samples_.size() - 1) + " later samples";
        // Only growth counts: memory may fall below the base freely, or rise above it by up to
        // kRssToleranceKiB.
        condition(rssMax <= base->cost.residentKiB + kRssToleranceKiB,
                  "RSS flat after the first minute: " + std::to_string(base->cost.residentKiB) +
                      " KiB at " + bench::number(base->t, 0) + " s, at most " +
                      std::to_string(rssMax) + " KiB in " + later + " (tolerance +" +
                      std::to_string(kRssToleranceKiB) + " KiB, two steps of the heap's growth)");
        // The base is itself among the samples, so both ends equal to it means that each good
        // sample had the same number. A base of 14 with a single later 15 fails through the
        // maximum.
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
    // The parts are unsigned, so barring a wrap the sum is zero only when each of them is. A frame
    // that is both lost and unreadable adds to two of them, which does not matter as the sum is
    // only compared with zero.
    const uint64_t lostOtherwise = t.standingLost[causeIndex(Cause::Other)] + t.outOfOrder +
                                   t.lineFaultsOutside + misrouted_ + t.strange +
                                   t.stallsNeverInStep;
    // Only the sum decides. The losses to kvp's queue, to pauses and after stalls appear in the
    // text so that a reader can see what was excused.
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
    // Three counts have to be zero: requests without a known cause for their timeout, the daemon's
    // timeouts outside pauses and stalls, and pauses whose start or end was not confirmed.
    // Timeouts after stalls are printed but do not fail it.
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
