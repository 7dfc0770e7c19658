/*
 * Turns measured figures into text tables on standard output; nothing is measured here and no
 * state is kept between calls. The main table goes through one row printer, so printTableHead has
 * to come first for the standing, request and idle rows to stand under their column names. Each
 * row puts the line's computed limit, the direct program and the daemon side by side, then judges
 * the daemon against the device's targets. The loss table has its own layout and splits the frames
 * that the standing rows only count as lost. A figure that was not measured travels as NaN and is
 * turned into a dash when printed.
 */
#include "bench/communicator/BenchReport.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/communicator/DirectLine.h"
#include "protocol/LinkProtocol.h"

// Three significant digits, so 1.2345 against "direct" gives "1.23x direct" and 12.345 gives
// "12.3x direct". A NaN on either side of the caller's division arrives here as NaN and prints as
// a dash.
std::string ratio(double value, const char* of) {
    if (std::isnan(value))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3gx %s", value, of);
    return text;
}

const char* met(bool yes) {
    return yes ? "yes" : "no";
}

// One row of a device's table; `overruns` and `queue` only for standing frames.
void printRow(const std::string& what, const std::string& line, const std::string& direct,
              const std::string& daemon, const std::string& ratioText, const std::string& overruns,
              const std::string& queue, const std::string& target, const char* metText) {
    // The widths are minimums: a longer text is printed whole and pushes the rest of its row to
    // the right. Cells without a value are passed as empty strings to keep the later columns in
    // place.
    std::printf("  %-28s %8s %8s %11s  %-15s %7s %5s  %-16s %s\n", what.c_str(), line.c_str(),
                direct.c_str(), daemon.c_str(), ratioText.c_str(), overruns.c_str(), queue.c_str(),
                target.c_str(), metText);
}

std::string standingLabel(const StandingCase& how) {
    return std::to_string(how.payload) + " B, " +
           (how.paced ? "paced at the line" : "back to back");
}

// Both Figures must have been built for this same device: their standing vectors are sized from
// standingCases(device), and the loop pairs case and run by index alone.
void printStanding(const Device& device, const Figures& direct, const Figures& daemon) {
    std::printf(
        "standing frames 0x%04X to kvp, frames/s%s\n", kStandingType,
        device.driver ? " (paced only: the stand-in itself carries bytes at the line rate)" : "");
    const std::vector<StandingCase> cases = standingCases(device);
    for (size_t i = 0; i < cases.size(); ++i) {
        const StandingRun& run = daemon.standing[i];
        // Frames per second the wire could carry at most. With the 4-byte header the request
        // labels imply, an empty payload takes 40 bit times, so 921600 / 40 = 23040 frames/s; a
        // 1280-byte payload allows about 72.
        const double limit = 1.0 / lineSeconds(kHeaderLength + cases[i].payload);
        const double toLine = run.perSecond / limit;
        // As printed, to two decimals: paced, a daemon that keeps up reads
        // 1.00 as long as its last delivery is less than 0.5 % of the run late.
        const bool keepsUp =
            !std::isnan(toLine) && std::round(toLine * 100) / 100 >= kTargetLineRatio;
        // NaN means the device has no overrun counter, as on the pseudo-terminal, and must not
        // fail the row; lost frames still do.
        const bool noOverrun = std::isnan(run.overrunBytes) || run.overrunBytes == 0;
        printRow(standingLabel(cases[i]), number(limit, 0), number(direct.standing[i].perSecond, 0),
                 number(run.perSecond, 0), std::isnan(toLine) ? "-" : number(toLine, 2) + "x line",
                 number(run.overrunBytes, 0), std::to_string(run.lost()),
                 device.driver ? ">= 1.0x, 0 lost/ov" : ">= 1.0x, 0 lost",
                 met(keepsUp && run.lost() == 0 && noOverrun));
    }
}

// Prints two rows per request case, median and p99, then the request rates and the unanswered
// counts. An unmeasured latency is NaN, and since NaN compares false with its target, its row
// reads "no" rather than passing.
void printRequests(const Device& device, const Figures& direct, const Figures& daemon) {
    std::printf("request round trip, ms (line: request and reply carried at 921600 bit/s)%s\n",
                device.targetsOnAdded ? ";\n  targets on the daemon's own share: its figure less "
                                        "the direct echo's (ratio column: +ms added)"
                                      : "");
    for (size_t i = 0; i < kRequestCaseCount; ++i) {
        const RequestCase& how = kRequestCases[i];
        // Request and reply are taken as equally long, hence the 2; the 1000 turns seconds into
        // ms. A 4-byte frame gives 0.087 ms both ways, a 1284-byte one 27.865 ms.
        const double lineMs = 2 * 1000 * lineSeconds(kHeaderLength + how.payload);
        const Latency& d = direct.latency[i];
        const Latency& t = daemon.latency[i];
        // With targets on the added time, a daemon median of 1.9 ms beside a direct 0.6 ms is
        // judged as 1.3 ms and meets a 1.5 ms target. The p99 figure is likewise the difference of
        // two percentiles, not a percentile of differences.
        const double judgedMedian = device.targetsOnAdded ? t.medianMs - d.medianMs : t.medianMs;
        const double judgedP99 = device.targetsOnAdded ? t.p99Ms - d.p99Ms : t.p99Ms;
        // Keeps the ratio column in step with what is judged: a signed difference such as "+1.300"
        // where the targets hold for the added time, otherwise the quotient such as "1.23x
        // direct".
        const auto shown = [&](double daemonMs, double directMs, double judged) {
            return device.targetsOnAdded ? number(judged, 3, true)
                                         : ratio(daemonMs / directMs, "direct");
        };
        const std::string on = device.targetsOnAdded ? "added <= " : "<= ";
        printRow(std::string(how.label) + ", median", number(lineMs, 3), number(d.medianMs, 3),
                 number(t.medianMs, 3), shown(t.medianMs, d.medianMs, judgedMedian), "", "",
                 on + number(device.targetMedianMs, 1), met(judgedMedian <= device.targetMedianMs));
        printRow(std::string(how.label) + ", p99", number(lineMs, 3), number(d.p99Ms, 3),
                 number(t.p99Ms, 3), shown(t.p99Ms, d.p99Ms, judgedP99), "", "",
                 on + number(device.targetP99Ms, 1), met(judgedP99 <= device.targetP99Ms));
    }
    std::printf("requests/s, 4 B each (line: one exchange at a time)\n");
    // One exchange carries a bare header each way, 80 bit times in all for 4 bytes, so the limit
    // is 11520 exchanges/s. The five-client row uses the same limit. Neither rate has a target, so
    // the last two cells stay empty.
    const double lineRate = 1.0 / (2 * lineSeconds(kHeaderLength));
    printRow("one client", number(lineRate, 0), number(direct.oneClientPerSecond, 0),
             number(daemon.oneClientPerSecond, 1),
             ratio(daemon.oneClientPerSecond / direct.oneClientPerSecond, "direct"), "", "", "",
             "");
    printRow("five clients at once", number(lineRate, 0), number(direct.fiveClientsPerSecond, 0),
             number(daemon.fiveClientsPerSecond, 1),
             ratio(daemon.fiveClientsPerSecond / direct.fiveClientsPerSecond, "direct"), "", "", "",
             "");
    // Summed over all the request cases, so this line tells that some round trips went unanswered
    // but not in which case.
    int directUnanswered = 0;
    int daemonUnanswered = 0;
    for (size_t i = 0; i < kRequestCaseCount; ++i) {
        directUnanswered += direct.latency[i].unanswered;
        daemonUnanswered += daemon.latency[i].unanswered;
    }
    std::printf("  (round trips unanswered within %d ms: direct %d, tembrocommd %d)\n",
                kAnswerTimeoutMs, directUnanswered, daemonUnanswered);
}

void printIdle(const Device& device, const IdleCost& idle) {
    // The cast fixes the argument to what %lld expects, whatever integer type the duration counts
    // in.
    std::printf("idle for %lld s, whole process (%zu threads)\n",
                static_cast<long long>(kIdleWindow.count()), idle.threads);
    // The idle cost belongs to the daemon alone, so the line and direct columns hold dashes. An
    // unmeasured NaN fails the comparison and reads "no".
    printRow("wake-ups/s", "-", "-", number(idle.wakeupsPerSecond, 1), "", "", "",
             "<= " + number(device.targetWakeupsPerSecond, 0),
             met(idle.wakeupsPerSecond <= device.targetWakeupsPerSecond));
    printRow("CPU, % of one core", "-", "-", number(idle.cpuPercent, 3), "", "", "",
             "<= " + number(device.targetCpuPercent, 1),
             met(idle.cpuPercent <= device.targetCpuPercent));
    if (device.driver)
        printRow("stand-in's empty reads/s", "-", "-", number(idle.emptyReadsPerSecond, 1), "", "",
                 "", "", "");
}

void printTableHead(const Device& device, bool idleOnly) {
    if (idleOnly)
        std::printf(
            "\ntembrocommd's idle cost on %s (under a launcher: the launcher's whole "
            "process)\n",
            device.name);
    else
        std::printf("\ntembrocommd beside a direct echo and the line's limit on %s\n", device.name);
    // The column names go through printRow as well, so a change of its widths moves heading and
    // figures together.
    printRow("", "line", "direct", "tembrocommd", "ratio", "overrun", "lost", "target", "met");
}

// Splits each run's losses so that driver, queue and else add up to lost. For 100 frames of 20
// bytes with 90 delivered, 50 overrun bytes and 5 queue drops, lost is 10: driver 50 / 20 = 2,
// queue 5, else 3. As in printStanding, the runs are matched to the device's cases by index.
void printLosses(const Device& device, const Figures& direct, const Figures& daemon) {
    std::printf("\nstanding frames on the %s: sent, delivered, lost and why\n", device.tag);
    std::printf("  %-28s %6s %6s %6s %5s %6s %6s %6s %5s %9s %6s %7s %7s %7s\n", "", "sent",
                "direct", "daemon", "lost", "driver", "queue", "else", "order", "lines", "unwrit",
                "overrun", "behind", "waited");
    const std::vector<StandingCase> cases = standingCases(device);
    for (size_t i = 0; i < cases.size(); ++i) {
        const StandingRun& run = daemon.standing[i];
        // Three counts in one cell, in the order bad header, short payload, unknown type: "0/0/3"
        // means three frames of a type without a callback.
        const std::string lines = std::to_string(run.lines.badHeader) + "/" +
                                  std::to_string(run.lines.shortPayload) + "/" +
                                  std::to_string(run.lines.unknownType);
        const std::string order = cases[i].payload < 4 ? "-" : std::to_string(run.outOfOrder);
        // This format must keep the widths of the heading above, as this table does not use
        // printRow. When the daemon's queue count is unknown the cell shows "?", and lostAtQueue()
        // gives 0, so any such drops are counted under else. The temporary strings behind c_str()
        // live until the call returns.
        std::printf("  %-28s %6zu %6zu %6zu %5zu %6zu %6s %6zu %5s %9s %6zu %7s %7s %7s\n",
                    standingLabel(cases[i]).c_str(), run.frames, direct.standing[i].delivered,
                    run.delivered, run.lost(), run.lostAtDriver(),
                    std::isnan(run.queueDropped) ? "?" : std::to_string(run.lostAtQueue()).c_str(),
                    run.lostElsewhere(), order.c_str(), lines.c_str(), run.unwritten,
                    number(run.overrunBytes, 0).c_str(), number(run.behindMs, 1).c_str(),
                    number(run.readerWaitMs, 1).c_str());
    }
    std::printf(
        "  the reader ran at real-time priority: %s.\n",
        daemon.realTimeReader ? "yes" : "no (not allowed here; losses may be the reader's)");
}

void printColumnNotes() {
    // Read at print time from the running system; an unreadable file gives an empty string, shown
    // as "?" in the text.
    const std::string queueLength = firstLineOf("/proc/sys/net/unix/max_dgram_qlen");
    std::printf(
        "\nColumns. line: the line's limit (frames/s, or ms for a request and its reply);\n"
        "  direct: a program on the same device without the daemon (on the stand-in it looks\n"
        "    every %ld us, having no poll); ratios: frames/s to the line's limit, times to the\n"
        "    direct echo, or on the stand-in ms the daemon adds to it;\n"
        "  overrun: bytes the stand-in lost at its full receive buffer during the run (\"-\" on\n"
        "    the pseudo-terminal, which has none);\n"
        "  direct, daemon: frames that reached the reader whole; lost = sent - daemon, and where:\n"
        "    driver: in the stand-in's full receive buffer (its overrun bytes as frames: a byte\n"
        "    lost costs the frame it falls in, so at least the whole frames they make);\n"
        "    queue: dropped at kvp's full queue, as the daemon counts them "
        "(kvp.dropped_queue_full;\n"
        "    its socket holds %s datagrams, net.unix.max_dgram_qlen, then %zu frames or %zu\n"
        "    bytes wait in the daemon; \"?\": its monitor did not answer); else: the rest;\n"
        "  order: frames, numbered in their first four payload bytes, whose number is at or\n"
        "    below one that came before (\"-\": too short to carry one);\n"
        "  lines: the daemon's \"TC-HEADER\" / \"could not get value\" / \"no callback for type\"\n"
        "    lines; unwrit: frames the simulator could not write (the line's buffer stayed full);\n"
        "  behind: ms from the last frame written to its delivery by the daemon (on the\n"
        "    stand-in the line's carrying of that frame included; the paced writer there hands\n"
        "    each frame over when the line would start carrying it);\n"
        "  waited: ms the reader, ready to run, waited for a CPU during the run (a reader that\n"
        "    waits longer than the queue lasts does not keep up, whatever the daemon does).\n",
        DirectLine::kNoPollLookMicros, queueLength.empty() ? "?" : queueLength.c_str(),
        tembro::limits::kClientQueueFrames, tembro::limits::kClientQueueBytes);
}
