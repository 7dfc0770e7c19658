// tembrocommd between local clients and the simulated co-processor, on two
// devices one after the other: a pseudo-terminal, and the serial driver's
// stand-in without poll (EAGAIN on an empty read, 921600 bit/s, 4096-byte
// receive buffer), as on the controller. On each, beside a program talking to
// the same simulator straight on the line and beside the line's own limit:
// standing-frame forwarding, request round trips and rates, and what the
// daemon costs while idle. Prints the figures with the targets beside them;
// asserts nothing.
//
// Usage: bench_tembrocomm [idle|syscalls|capture|queue]
//   idle      measures only the daemon's idle cost (e.g. of an emulated daemon)
//   syscalls  counts the daemon's system calls per standing frame of a burst
//             (strace -f -c), less those of an idle window as long
//   capture   forwarding and round trips of the daemon (its counters always
//             on) without and with one subscriber of its capture, beside
//             another daemon (TEMBRO_BENCH_DAEMON_BESIDE, e.g. one built
//             before the counters), the daemons taking turns over several rounds
//   queue     standing frames to a reader at normal priority, paced and in a
//             burst, with everything on two cores and held to one as on the
//             controller: what reaches it, what is lost, how many frames
//             waited in the daemon at most (beside TEMBRO_BENCH_DAEMON_BESIDE)
// Environment:
//   TEMBRO_BENCH_SCRATCH          flag store and daemon logs go here (default /tmp)
//   TEMBRO_BENCH_DAEMON           the daemon to run (default: tembrocommd beside this program)
//   TEMBRO_BENCH_DAEMON_LAUNCHER  words run before it, e.g. "qemu-mipsel -L /usr/mipsel-linux-gnu"
//   TEMBRO_BENCH_DAEMON_BESIDE    syscalls, capture and queue: a second daemon (built with the
//                                 same paths, e.g. an older one) measured in the same run
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CallCounter.h"
#include "CaptureSubscriber.h"
#include "ClientTable.h"
#include "DaemonClient.h"
#include "DaemonProcess.h"
#include "DirectLine.h"
#include "FrameCodec.h"
#include "LinkCapture.h"
#include "MonitorConnection.h"
#include "OneCpu.h"
#include "ProcessCost.h"
#include "TembroConfig.h"
#include "TembroSim.h"

namespace {

using bench::asRealTimeReader;
using bench::binaryDir;
using bench::countLines;
using bench::daemonCommand;
using bench::firstLineOf;
using bench::frame;
using bench::joined;
using bench::number;
using bench::startClients;
using bench::waitUntilUp;

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

const double kNone = std::numeric_limits<double>::quiet_NaN();

using tembro::LocalClient;
const auto& kClients = tembro::clients::kAll;
constexpr size_t kRequester = 0;       // c1
constexpr size_t kStandingReader = 1;  // kvp, the client with a standing type
constexpr uint16_t kStandingType = tembro::clients::kKvp.standingType;

// The line and its limit.
constexpr double kLineBitsPerSecond = 921600;
constexpr double kBitTimesPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr size_t kHeaderLength = tembro::frame::kHeaderLength;

double lineSeconds(size_t frameBytes) {
    return kBitTimesPerByte * static_cast<double>(frameBytes) / kLineBitsPerSecond;
}

// The device the link runs on, and the targets set for it. On the driver's
// file the daemon cannot sleep until a byte comes, so it may look more often
// and later than on a terminal.
struct Device {
    const char* name;
    const char* tag;  // in file names and short labels
    bool driver;
    double targetMedianMs;
    double targetP99Ms;
    // The round-trip targets hold for what the daemon adds to the direct
    // echo, not for the whole round trip: on the driver the line itself
    // takes its time, which the direct echo pays as well.
    bool targetsOnAdded;
    double targetWakeupsPerSecond;
    double targetCpuPercent;
};
const Device kPty{"the pseudo-terminal", "pty", false, 0.3, 2.0, false, 25, 0.1};
const Device kDriver{
    "the driver stand-in without poll (EAGAIN when empty, 921600 bit/s, "
    "4096-byte receive buffer)",
    "driver",
    true,
    1.5,
    5.0,
    true,
    500,
    1.0};
const Device* const kDevices[] = {&kPty, &kDriver};

constexpr double kTargetLineRatio = 1.0;
constexpr double kTargetCallsPerFrame = 2.0;

// Standing frames: every size once back to back, once paced at the line rate.
constexpr size_t kStandingPayloads[] = {0, 16, 124, 508, 1280};
// Frames per run: what the line carries in this time, but no fewer than
// kMinStandingFrames.
constexpr double kStandingLineSeconds = 1.0;
constexpr size_t kMinStandingFrames = 100;
// A run ends when nothing has come for this long after the last frame was
// written.
constexpr auto kQuiet = std::chrono::milliseconds(500);
// The paced writer wakes at most this often and writes every frame then due.
constexpr auto kPacingTick = std::chrono::milliseconds(1);

struct StandingCase {
    size_t payload;
    bool paced;
    // 0: what the line carries in kStandingLineSeconds.
    size_t frames = 0;
};

// The stand-in carries bytes at the line rate whatever the writer does, so
// back to back would only measure the line again: paced only there.
std::vector<StandingCase> standingCases(const Device& device) {
    std::vector<StandingCase> cases;
    for (bool paced : {false, true}) {
        if (!paced && device.driver)
            continue;
        for (size_t payload : kStandingPayloads)
            cases.push_back({payload, paced});
    }
    return cases;
}

size_t framesFor(size_t payload) {
    const long onTheLine = std::lround(kStandingLineSeconds / lineSeconds(kHeaderLength + payload));
    return std::max(kMinStandingFrames, static_cast<size_t>(onTheLine));
}

// Request round trips: closed loop (the next request right after the reply)
// and at random times (exponential gaps, so that requests fall anywhere in
// the daemon's own cycles).
struct RequestCase {
    const char* label;
    size_t payload;
    bool atRandomTimes;
    int samples;
};
constexpr RequestCase kRequestCases[] = {
    {"4 B, closed loop", 0, false, 1000},
    {"1284 B, closed loop", 1280, false, 300},
    {"4 B, random times", 0, true, 500},
    {"1284 B, random times", 1280, true, 300},
};
constexpr size_t kRequestCaseCount = std::size(kRequestCases);
constexpr double kMeanGapMs = 3.0;
constexpr uint16_t kRequestType = 0x0101;
constexpr int kAnswerTimeoutMs = 1000;
constexpr auto kRateWindow = std::chrono::seconds(3);

constexpr auto kIdleSettle = std::chrono::seconds(1);
constexpr auto kIdleWindow = std::chrono::seconds(10);

// The burst whose system calls are counted.
constexpr size_t kBurstFrames = 2000;
constexpr size_t kBurstPayload = 16;
constexpr auto kBurstQuiet = std::chrono::seconds(2);
constexpr size_t kTopCalls = 6;

// The stand-in's counters that the figures use; unknown on a terminal.
struct LineCounters {
    bool known = false;
    uint64_t overruns = 0;
    uint64_t emptyReads = 0;
};

LineCounters lineCounters(const TembroSim& coprocessor) {
    LineCounters counters;
#ifdef TEMBRO_HAVE_DRIVER
    DriverCounters driver;
    if (coprocessor.driverCounters(&driver)) {
        counters.known = true;
        counters.overruns = driver.overruns;
        counters.emptyReads = driver.emptyReads;
    }
#else
    (void)coprocessor;
#endif
    return counters;
}

bool openLink(TembroSim& coprocessor, const Device& device, std::string* error) {
    if (!device.driver)
        return coprocessor.open(kTembroDevicePath, error);
#ifdef TEMBRO_HAVE_DRIVER
    return coprocessor.openDriver(kTembroDevicePath, DriverOptions{}, error);
#else
    *error = "the driver stand-in is not built here";
    return false;
#endif
}

// The daemon's lines that tell why a frame from the line went nowhere.
struct DaemonLines {
    size_t badHeader = 0;
    size_t shortPayload = 0;
    size_t unknownType = 0;

    size_t total() const { return badHeader + shortPayload + unknownType; }
    DaemonLines since(const DaemonLines& before) const {
        return {badHeader - before.badHeader, shortPayload - before.shortPayload,
                unknownType - before.unknownType};
    }
};

struct Latency {
    double medianMs = kNone;
    double p99Ms = kNone;
    int unanswered = 0;
};

struct StandingRun {
    size_t frames = 0;            // to be written
    size_t unwritten = 0;         // the line's buffer stayed full: the simulator gave up
    size_t delivered = 0;         // reached the reader whole, of the right type and length
    double perSecond = kNone;     // from the start of writing to the last delivery
    double behindMs = kNone;      // the last delivery after the last frame was written
    double readerWaitMs = kNone;  // the reader, ready to run, waited this long for a CPU
    double overrunBytes = kNone;  // lost at the stand-in's full receive buffer
    DaemonLines lines;            // the daemon's, during the run

    size_t lost() const { return frames > delivered ? frames - delivered : 0; }
    // Lost frames no line of the daemon and no unwritten frame accounts for.
    size_t queueDrops() const {
        const size_t accounted = unwritten + lines.total();
        return lost() > accounted ? lost() - accounted : 0;
    }
};

struct Figures {
    explicit Figures(const Device& device) : standing(standingCases(device).size()) {}

    std::vector<Latency> latency = std::vector<Latency>(kRequestCaseCount);
    double oneClientPerSecond = kNone;
    double fiveClientsPerSecond = kNone;
    std::vector<StandingRun> standing;
    // Whether the reader of standing frames ran at real-time priority.
    bool realTimeReader = false;
};

struct IdleCost {
    double wakeupsPerSecond = kNone;
    double cpuPercent = kNone;
    double emptyReadsPerSecond = kNone;  // the stand-in's, whoever read
    size_t threads = 0;
};

// What a client sends: a 4-byte frame of its own type, or for the border
// router a 4-byte payload.
std::vector<uint8_t> smallRequest(const LocalClient& client, uint16_t type) {
    return client.speaks == LocalClient::Speaks::Payloads ? std::vector<uint8_t>{1, 2, 3, 4}
                                                          : frame(type, 0);
}

// `Client` is a DirectLine or a DaemonClient.
template <typename Client>
Latency measureLatency(Client& client, const RequestCase& how) {
    const std::vector<uint8_t> request = frame(kRequestType, how.payload);
    // The same gaps in every run, for the direct line and the daemon alike.
    std::mt19937 random(8);
    std::exponential_distribution<double> gapMs(1.0 / kMeanGapMs);
    std::vector<double> ms;
    Latency result;
    for (int i = 0; i < how.samples; ++i) {
        if (how.atRandomTimes)
            std::this_thread::sleep_for(Millis(gapMs(random)));
        const Clock::time_point start = Clock::now();
        if (!client.exchange(request, kAnswerTimeoutMs)) {
            ++result.unanswered;
            continue;
        }
        ms.push_back(Millis(Clock::now() - start).count());
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        result.medianMs = ms[ms.size() / 2];
        result.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return result;
}

// Exchanges per second of `workers` threads running `exchange` in a loop.
double measureRate(int workers, const std::function<bool(int worker)>& exchange) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            while (!stop) {
                if (exchange(w))
                    ++done;
            }
        });
    }
    std::this_thread::sleep_for(kRateWindow);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    return static_cast<double>(done) / Seconds(Clock::now() - start).count();
}

// Writes `count` copies of `one` to the line from `start` on: all at once,
// or paced, each frame when a line at the line rate would have finished
// carrying it. `carriedByLine`: the device itself takes a frame's time to
// carry what is written (the stand-in), so each frame is handed over one
// frame's time earlier, when the line would start carrying it. Returns how
// many frames the line did not take.
size_t writeFrames(TembroSim& coprocessor, const std::vector<uint8_t>& one, size_t count,
                   bool paced, bool carriedByLine, Clock::time_point start) {
    const size_t perWrite = std::max<size_t>(1, 65536 / one.size());
    std::vector<uint8_t> many;
    for (size_t i = 0; i < perWrite; ++i)
        many.insert(many.end(), one.begin(), one.end());
    const double period = paced ? lineSeconds(one.size()) : 0.0;
    size_t written = 0;
    while (written < count) {
        const double elapsed = Seconds(Clock::now() - start).count();
        const size_t lead = carriedByLine ? 1 : 0;
        const size_t due =
            paced ? std::min(count, static_cast<size_t>(elapsed / period) + lead) : count;
        if (due > written) {
            const size_t n = std::min(due - written, perWrite);
            if (!coprocessor.sendRaw(std::vector<uint8_t>(
                    many.begin(), many.begin() + static_cast<long>(n * one.size()))))
                return count - written;
            written += n;
            continue;
        }
        // Not one sleep per frame: at the line's rate the small frames are
        // due tens of microseconds apart.
        const Clock::time_point next =
            start + std::chrono::duration_cast<Clock::duration>(Seconds(
                        static_cast<double>(written + 1 - (carriedByLine ? 1 : 0)) * period));
        std::this_thread::sleep_until(std::max(next, Clock::now() + kPacingTick));
    }
    return 0;
}

// How long the calling thread has waited for a CPU while ready to run, in ms
// (the second field of its schedstat); NaN when the kernel does not say.
double readyWaitMs() {
    std::ifstream in("/proc/thread-self/schedstat");
    double onCpuNs = 0;
    double waitedNs = 0;
    return in >> onCpuNs >> waitedNs ? waitedNs / 1e6 : kNone;
}

// Standing frames from the co-processor, read by `reader` as fast as it can.
template <typename Reader>
StandingRun measureStanding(TembroSim& coprocessor, Reader& reader, const StandingCase& how) {
    const bool carriedByLine = coprocessor.onDriver();
    while (reader.receive(50) >= 0) {
    }
    const std::vector<uint8_t> one = frame(kStandingType, how.payload);
    StandingRun run;
    run.frames = how.frames != 0 ? how.frames : framesFor(how.payload);
    std::atomic<bool> allWritten{false};
    Clock::time_point writtenAt;
    const LineCounters countersBefore = lineCounters(coprocessor);
    const double waitedBefore = readyWaitMs();
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        run.unwritten = writeFrames(coprocessor, one, run.frames, how.paced, carriedByLine, start);
        writtenAt = Clock::now();
        allWritten = true;
    });
    Clock::time_point last;
    Clock::time_point lastAny;
    for (;;) {
        const long n = reader.receive(static_cast<int>(kQuiet.count()));
        const Clock::time_point now = Clock::now();
        if (n >= 0) {
            lastAny = now;
            if (static_cast<size_t>(n) == one.size() &&
                std::equal(one.begin(), one.begin() + kHeaderLength, reader.data())) {
                ++run.delivered;
                last = now;
            }
            continue;
        }
        if (allWritten && now - std::max(lastAny, writtenAt) >= kQuiet)
            break;
    }
    run.readerWaitMs = readyWaitMs() - waitedBefore;
    writer.join();
    const LineCounters countersAfter = lineCounters(coprocessor);
    if (countersAfter.known)
        run.overrunBytes = static_cast<double>(countersAfter.overruns - countersBefore.overruns);
    if (run.delivered > 0)
        run.perSecond = static_cast<double>(run.delivered) / Seconds(last - start).count();
    if (run.delivered > 0)
        run.behindMs = std::max(0.0, Millis(last - writtenAt).count());
    return run;
}

DaemonLines countDaemonLines(const std::string& log) {
    return {countLines(log, "TC-HEADER"), countLines(log, "could not get value"),
            countLines(log, "no callback for type")};
}

Figures measureDirect(TembroSim& coprocessor, const Device& device) {
    Figures figures(device);
    DirectLine line;
    if (!line.open(coprocessor.slavePath(), !device.driver)) {
        std::printf("cannot open %s\n", coprocessor.slavePath().c_str());
        return figures;
    }
    for (size_t i = 0; i < kRequestCaseCount; ++i)
        figures.latency[i] = measureLatency(line, kRequestCases[i]);
    figures.oneClientPerSecond = measureRate(
        1, [&](int) { return line.exchange(frame(kRequestType, 0), kAnswerTimeoutMs); });
    // Five programs sharing one line take turns, one exchange at a time.
    std::mutex turn;
    figures.fiveClientsPerSecond = measureRate(5, [&](int w) {
        std::lock_guard<std::mutex> lock(turn);
        return line.exchange(frame(static_cast<uint16_t>(0x0110 + w), 0), kAnswerTimeoutMs);
    });
    const std::vector<StandingCase> cases = standingCases(device);
    figures.realTimeReader = asRealTimeReader([&] {
        for (size_t i = 0; i < cases.size(); ++i)
            figures.standing[i] = measureStanding(coprocessor, line, cases[i]);
    });
    return figures;
}

Figures measureDaemon(TembroSim& coprocessor, const Device& device,
                      std::vector<std::unique_ptr<DaemonClient>>& clients, const std::string& log) {
    Figures figures(device);
    DaemonClient& requester = *clients[kRequester];
    for (size_t i = 0; i < kRequestCaseCount; ++i)
        figures.latency[i] = measureLatency(requester, kRequestCases[i]);
    figures.oneClientPerSecond = measureRate(
        1, [&](int) { return requester.exchange(frame(kRequestType, 0), kAnswerTimeoutMs); });
    figures.fiveClientsPerSecond = measureRate(static_cast<int>(clients.size()), [&](int w) {
        const size_t i = static_cast<size_t>(w);
        return clients[i]->exchange(smallRequest(kClients[i], static_cast<uint16_t>(0x0110 + w)),
                                    kAnswerTimeoutMs);
    });
    const std::vector<StandingCase> cases = standingCases(device);
    figures.realTimeReader = asRealTimeReader([&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            const DaemonLines before = countDaemonLines(log);
            figures.standing[i] = measureStanding(coprocessor, *clients[kStandingReader], cases[i]);
            figures.standing[i].lines = countDaemonLines(log).since(before);
        }
    });
    return figures;
}

// Context switches and CPU time of the whole daemon process while nothing
// happens on the line or the sockets; on the stand-in also how often a read
// found its buffer empty.
IdleCost measureIdle(pid_t daemon, const TembroSim& coprocessor) {
    IdleCost idle;
    std::this_thread::sleep_for(kIdleSettle);
    ProcessCost before;
    ProcessCost after;
    const LineCounters countersBefore = lineCounters(coprocessor);
    const Clock::time_point start = Clock::now();
    if (!ProcessCost::sample(daemon, before))
        return idle;
    std::this_thread::sleep_for(kIdleWindow);
    if (!ProcessCost::sample(daemon, after))
        return idle;
    const double seconds = Seconds(Clock::now() - start).count();
    const LineCounters countersAfter = lineCounters(coprocessor);
    idle.wakeupsPerSecond =
        static_cast<double>(after.contextSwitches - before.contextSwitches) / seconds;
    idle.cpuPercent = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
    if (countersAfter.known)
        idle.emptyReadsPerSecond =
            static_cast<double>(countersAfter.emptyReads - countersBefore.emptyReads) / seconds;
    idle.threads = after.threads;
    return idle;
}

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
    std::printf("  %-28s %8s %8s %11s  %-15s %7s %5s  %-16s %s\n", what.c_str(), line.c_str(),
                direct.c_str(), daemon.c_str(), ratioText.c_str(), overruns.c_str(), queue.c_str(),
                target.c_str(), metText);
}

std::string standingLabel(const StandingCase& how) {
    return std::to_string(how.payload) + " B, " +
           (how.paced ? "paced at the line" : "back to back");
}

void printStanding(const Device& device, const Figures& direct, const Figures& daemon) {
    std::printf(
        "standing frames 0x%04X to kvp, frames/s%s\n", kStandingType,
        device.driver ? " (paced only: the stand-in itself carries bytes at the line rate)" : "");
    const std::vector<StandingCase> cases = standingCases(device);
    for (size_t i = 0; i < cases.size(); ++i) {
        const StandingRun& run = daemon.standing[i];
        const double limit = 1.0 / lineSeconds(kHeaderLength + cases[i].payload);
        const double toLine = run.perSecond / limit;
        // As printed, to two decimals: paced, a daemon that keeps up reads
        // 1.00 as long as its last delivery is less than 0.5 % of the run late.
        const bool keepsUp =
            !std::isnan(toLine) && std::round(toLine * 100) / 100 >= kTargetLineRatio;
        const bool noOverrun = std::isnan(run.overrunBytes) || run.overrunBytes == 0;
        printRow(standingLabel(cases[i]), number(limit, 0), number(direct.standing[i].perSecond, 0),
                 number(run.perSecond, 0), std::isnan(toLine) ? "-" : number(toLine, 2) + "x line",
                 number(run.overrunBytes, 0), std::to_string(run.queueDrops()),
                 device.driver ? ">= 1.0x, 0 lost/ov" : ">= 1.0x, 0 lost",
                 met(keepsUp && run.lost() == 0 && noOverrun));
    }
}

void printRequests(const Device& device, const Figures& direct, const Figures& daemon) {
    std::printf("request round trip, ms (line: request and reply carried at 921600 bit/s)%s\n",
                device.targetsOnAdded ? ";\n  targets on the daemon's own share: its figure less "
                                        "the direct echo's (ratio column: +ms added)"
                                      : "");
    for (size_t i = 0; i < kRequestCaseCount; ++i) {
        const RequestCase& how = kRequestCases[i];
        const double lineMs = 2 * 1000 * lineSeconds(kHeaderLength + how.payload);
        const Latency& d = direct.latency[i];
        const Latency& t = daemon.latency[i];
        const double judgedMedian = device.targetsOnAdded ? t.medianMs - d.medianMs : t.medianMs;
        const double judgedP99 = device.targetsOnAdded ? t.p99Ms - d.p99Ms : t.p99Ms;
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
    const double lineRate = 1.0 / (2 * lineSeconds(kHeaderLength));
    printRow("one client", number(lineRate, 0), number(direct.oneClientPerSecond, 0),
             number(daemon.oneClientPerSecond, 1),
             ratio(daemon.oneClientPerSecond / direct.oneClientPerSecond, "direct"), "", "", "",
             "");
    printRow("five clients at once", number(lineRate, 0), number(direct.fiveClientsPerSecond, 0),
             number(daemon.fiveClientsPerSecond, 1),
             ratio(daemon.fiveClientsPerSecond / direct.fiveClientsPerSecond, "direct"), "", "", "",
             "");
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
    std::printf("idle for %lld s, whole process (%zu threads)\n",
                static_cast<long long>(kIdleWindow.count()), idle.threads);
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
    printRow("", "line", "direct", "tembrocommd", "ratio", "overrun", "queue", "target", "met");
}

void printLosses(const Device& device, const Figures& direct, const Figures& daemon) {
    std::printf("\nstanding frames on the %s: sent, delivered, lost and why\n", device.tag);
    std::printf("  %-28s %6s %6s %6s %5s %9s %6s %6s %7s %7s %7s\n", "", "sent", "direct", "daemon",
                "lost", "lines", "unwrit", "queue", "overrun", "behind", "waited");
    const std::vector<StandingCase> cases = standingCases(device);
    for (size_t i = 0; i < cases.size(); ++i) {
        const StandingRun& run = daemon.standing[i];
        const std::string lines = std::to_string(run.lines.badHeader) + "/" +
                                  std::to_string(run.lines.shortPayload) + "/" +
                                  std::to_string(run.lines.unknownType);
        std::printf("  %-28s %6zu %6zu %6zu %5zu %9s %6zu %6zu %7s %7s %7s\n",
                    standingLabel(cases[i]).c_str(), run.frames, direct.standing[i].delivered,
                    run.delivered, run.lost(), lines.c_str(), run.unwritten, run.queueDrops(),
                    number(run.overrunBytes, 0).c_str(), number(run.behindMs, 1).c_str(),
                    number(run.readerWaitMs, 1).c_str());
    }
    std::printf(
        "  the reader ran at real-time priority: %s.\n",
        daemon.realTimeReader ? "yes" : "no (not allowed here; losses may be the reader's)");
}

void printColumnNotes() {
    const std::string queueLength = firstLineOf("/proc/sys/net/unix/max_dgram_qlen");
    std::printf(
        "\nColumns. line: the line's limit (frames/s, or ms for a request and its reply);\n"
        "  direct: a program on the same device without the daemon (on the stand-in it looks\n"
        "    every %ld us, having no poll); ratios: frames/s to the line's limit, times to the\n"
        "    direct echo, or on the stand-in ms the daemon adds to it;\n"
        "  overrun: bytes the stand-in lost at its full receive buffer during the run (\"-\" on\n"
        "    the pseudo-terminal, which has none);\n"
        "  direct, daemon: frames that reached the reader whole; lost = sent - daemon, and why:\n"
        "  lines: the daemon's \"TC-HEADER\" / \"could not get value\" / \"no callback for type\"\n"
        "    lines; unwrit: frames the simulator could not write (the line's buffer stayed full);\n"
        "    queue: the rest, dropped at kvp's full queue (its socket holds %s datagrams,\n"
        "    net.unix.max_dgram_qlen, then %zu frames or %zu bytes wait in the daemon), or\n"
        "    lost whole in an overrun;\n"
        "  behind: ms from the last frame written to its delivery by the daemon (on the\n"
        "    stand-in the line's carrying of that frame included; the paced writer there hands\n"
        "    each frame over when the line would start carrying it);\n"
        "  waited: ms the reader, ready to run, waited for a CPU during the run (a reader that\n"
        "    waits longer than the queue lasts does not keep up, whatever the daemon does).\n",
        DirectLine::kNoPollLookMicros, queueLength.empty() ? "?" : queueLength.c_str(),
        tembro::limits::kClientQueueFrames, tembro::limits::kClientQueueBytes);
}

struct DeviceRun {
    const Device* device;
    bool ok = false;
    Figures direct;
    Figures through;
    IdleCost idle;
    std::string log;

    explicit DeviceRun(const Device& d) : device(&d), direct(d), through(d) {}
};

// Starts the daemon and its clients and waits until it answers; false with
// `why` set when it does not.
bool startDaemonWithClients(DaemonProcess& daemon,
                            std::vector<std::unique_ptr<DaemonClient>>& clients,
                            const std::vector<std::string>& command, const std::string& flags,
                            const std::string& log, std::string* why) {
    if (!daemon.start(command, flags, log)) {
        *why = "cannot start " + joined(command);
        return false;
    }
    startClients(clients);
    if (!waitUntilUp(*clients[kRequester])) {
        *why = "the daemon did not answer; see " + log;
        return false;
    }
    return true;
}

// Everything on one device: the direct echo, then the daemon idle and busy.
DeviceRun runDevice(const Device& device, const std::vector<std::string>& command,
                    const std::string& flags, const std::string& scratch, bool idleOnly) {
    DeviceRun result(device);
    result.log = scratch + "/bench-daemon-" + device.tag + ".log";
    // Its report lines would cost every exchange alike; nobody reads them.
    TembroSim coprocessor{[](const std::string&) {}};
    // The border router's requests get a frame whose payload reaches it.
    coprocessor.setReplyType(tembro::message::kBorderRouterRequest,
                             tembro::message::kBorderRouterData);
    std::string error;
    if (!openLink(coprocessor, device, &error)) {
        std::printf("%s: %s\n", device.tag, error.c_str());
        return result;
    }
    if (!idleOnly) {
        std::printf("%s: straight on the line...\n", device.tag);
        result.direct = measureDirect(coprocessor, device);
    }
    std::printf("%s: through %s...\n", device.tag, joined(command).c_str());
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    if (!startDaemonWithClients(daemon, clients, command, flags, result.log, &error)) {
        std::printf("%s\n", error.c_str());
        return result;
    }
    std::printf("%s: idle for %lld s...\n", device.tag,
                static_cast<long long>(kIdleWindow.count()));
    result.idle = measureIdle(daemon.pid(), coprocessor);
    if (!idleOnly) {
        std::printf("%s: requests and standing frames...\n", device.tag);
        result.through = measureDaemon(coprocessor, device, clients, result.log);
    }
    daemon.stop();
    clients.clear();
    coprocessor.close();
    result.ok = true;
    return result;
}

void printDeviceRun(const DeviceRun& run, bool idleOnly) {
    const Device& device = *run.device;
    printTableHead(device, idleOnly);
    if (!run.ok) {
        std::printf("  not measured (see above)\n");
        return;
    }
    if (!idleOnly) {
        printStanding(device, run.direct, run.through);
        printRequests(device, run.direct, run.through);
    }
    printIdle(device, run.idle);
    if (!idleOnly) {
        printLosses(device, run.direct, run.through);
        std::printf("\"timeout waiting for response\" lines of the daemon: %zu\n",
                    countLines(run.log, "timeout waiting for response"));
    }
}

long totalOf(const std::map<std::string, long>& calls) {
    long total = 0;
    for (const auto& call : calls)
        total += call.second;
    return total;
}

struct CallCount {
    bool ok = false;
    std::string why;
    size_t threads = 0;
    size_t delivered = 0;
    double seconds = kNone;
    double overrunBytes = kNone;
    long burstCalls = 0;
    long idleCalls = 0;
    // The calls the burst added, most first.
    std::vector<std::pair<std::string, long>> top;

    double perFrame() const {
        return ok ? static_cast<double>(burstCalls - idleCalls) / kBurstFrames : kNone;
    }
};

// The daemon's system calls while it forwards a burst of standing frames to
// kvp, less those of an idle window as long.
CallCount countCalls(const Device& device, const std::vector<std::string>& command,
                     const std::string& flags, const std::string& scratch, const char* name) {
    CallCount result;
    const std::string log = scratch + "/bench-daemon-syscalls-" + name + "-" + device.tag + ".log";
    const std::string output = scratch + "/bench-strace-" + name + "-" + device.tag + ".txt";
    TembroSim coprocessor{[](const std::string&) {}};
    if (!openLink(coprocessor, device, &result.why))
        return result;
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    if (!startDaemonWithClients(daemon, clients, command, flags, log, &result.why))
        return result;
    std::this_thread::sleep_for(kIdleSettle);
    DaemonClient& reader = *clients[kStandingReader];
    while (reader.receive(50) >= 0) {
    }

    std::map<std::string, long> burstCalls;
    {
        CallCounter counter;
        if (!counter.start(daemon.pid(), output + ".burst", &result.why))
            return result;
        result.threads = counter.threads();
        const std::vector<uint8_t> payload(kBurstPayload, 0x5a);
        const size_t length = kHeaderLength + kBurstPayload;
        const LineCounters before = lineCounters(coprocessor);
        std::atomic<bool> sent{false};
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        std::thread sender([&] {
            coprocessor.sendBurst(kStandingType, payload, kBurstFrames);
            sent = true;
        });
        asRealTimeReader([&] {
            while (result.delivered < kBurstFrames) {
                const long n = reader.receive(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kBurstQuiet).count()));
                if (n < 0) {
                    if (sent)
                        break;
                    continue;
                }
                if (static_cast<size_t>(n) == length) {
                    ++result.delivered;
                    last = Clock::now();
                }
            }
        });
        sender.join();
        result.seconds = Seconds(last - start).count();
        const LineCounters after = lineCounters(coprocessor);
        if (after.known)
            result.overrunBytes = static_cast<double>(after.overruns - before.overruns);
        if (!counter.finish(&burstCalls)) {
            result.why = "no strace summary in " + output + ".burst";
            return result;
        }
    }
    std::map<std::string, long> idleCalls;
    {
        CallCounter counter;
        if (!counter.start(daemon.pid(), output + ".idle", &result.why))
            return result;
        std::this_thread::sleep_for(Seconds(result.seconds));
        if (!counter.finish(&idleCalls)) {
            result.why = "no strace summary in " + output + ".idle";
            return result;
        }
    }
    daemon.stop();
    clients.clear();
    coprocessor.close();

    result.burstCalls = totalOf(burstCalls);
    result.idleCalls = totalOf(idleCalls);
    for (const auto& call : burstCalls)
        result.top.emplace_back(call.first, call.second - idleCalls[call.first]);
    std::sort(result.top.begin(), result.top.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    if (result.top.size() > kTopCalls)
        result.top.resize(kTopCalls);
    result.ok = true;
    return result;
}

struct NamedDaemon {
    const char* name;
    std::vector<std::string> command;
};

void printCallCounts(const std::vector<NamedDaemon>& daemons,
                     const std::vector<std::vector<CallCount>>& counts) {
    std::printf(
        "\nsystem calls of the daemon per standing frame: a burst of %zu frames of %zu B "
        "from the co-processor\nto kvp, strace -f -c on every thread, less an idle "
        "window as long\n",
        kBurstFrames, kBurstPayload);
    for (const NamedDaemon& daemon : daemons)
        std::printf("  %s: %s\n", daemon.name, joined(daemon.command).c_str());
    std::printf("  %-30s", "");
    for (const NamedDaemon& daemon : daemons)
        std::printf(" %12s", daemon.name);
    std::printf("  %-8s %s\n", "target", "met");
    const auto row = [&](const Device& device, const char* what,
                         const std::function<std::string(const CallCount&)>& cell,
                         const std::string& target, bool judged) {
        std::printf("  %-30s", (std::string(device.tag) + ": " + what).c_str());
        std::string metText;
        for (const auto& perDaemon : counts) {
            const CallCount& c = perDaemon[device.driver ? 1 : 0];
            std::printf(" %12s", c.ok ? cell(c).c_str() : "-");
            if (judged)
                metText += std::string(metText.empty() ? "" : "/") +
                           (c.ok ? met(c.perFrame() <= kTargetCallsPerFrame) : "-");
        }
        std::printf("  %-8s %s\n", target.c_str(), metText.c_str());
    };
    for (const Device* device : kDevices) {
        row(
            *device, "frames delivered",
            [](const CallCount& c) {
                return std::to_string(c.delivered) + "/" + std::to_string(kBurstFrames);
            },
            "", false);
        row(
            *device, "burst took, s", [](const CallCount& c) { return number(c.seconds, 3); }, "",
            false);
        if (device->driver)
            row(
                *device, "overrun bytes",
                [](const CallCount& c) { return number(c.overrunBytes, 0); }, "0", false);
        row(
            *device, "calls in the burst",
            [](const CallCount& c) { return std::to_string(c.burstCalls); }, "", false);
        row(
            *device, "calls idle as long",
            [](const CallCount& c) { return std::to_string(c.idleCalls); }, "", false);
        row(
            *device, "calls per frame", [](const CallCount& c) { return number(c.perFrame(), 2); },
            "<= " + number(kTargetCallsPerFrame, 0), true);
    }
    std::printf("  the calls the burst added, most first:\n");
    for (size_t d = 0; d < daemons.size(); ++d) {
        for (const Device* device : kDevices) {
            const CallCount& c = counts[d][device->driver ? 1 : 0];
            std::printf("    %s, %s (%zu threads traced): ", daemons[d].name, device->tag,
                        c.threads);
            if (!c.ok) {
                std::printf("not measured: %s\n", c.why.c_str());
                continue;
            }
            for (size_t i = 0; i < c.top.size(); ++i)
                std::printf("%s%s %ld", i == 0 ? "" : ", ", c.top[i].first.c_str(),
                            c.top[i].second);
            std::printf("\n");
        }
    }
}

// The capture mode's figures: forwarding on the line, and closed-loop round
// trips, of one daemon, with or without a capture subscriber.
const StandingCase kCaptureStanding[] = {{16, false}, {16, true}, {1280, true}};
constexpr size_t kCaptureRequests[] = {0, 1};

struct CaptureRun {
    bool ok = false;
    std::string why;
    std::vector<StandingRun> standing;
    std::vector<Latency> latency;
    // The daemon's time on a CPU (every thread, kernel included) per frame
    // that crossed it, of each case above: steadier than the times the
    // frames took, which wait for the other processes as well.
    std::vector<double> standingCpuUs;
    std::vector<double> latencyCpuUs;
    uint64_t records = 0;
    uint64_t lost = 0;
};

// Microseconds on a CPU per frame, of `body`, which returns how many frames
// crossed the daemon.
double daemonCpuPerFrame(pid_t daemon, const std::function<size_t()>& body) {
    ProcessCost before;
    ProcessCost after;
    const bool sampled = ProcessCost::sample(daemon, before);
    const size_t frames = body();
    if (!sampled || !ProcessCost::sample(daemon, after) || frames == 0)
        return kNone;
    return (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(frames);
}

CaptureRun measureCaptureCost(const Device& device, const std::vector<std::string>& command,
                              const std::string& flags, const std::string& scratch,
                              const std::string& name, bool subscribe) {
    CaptureRun result;
    const std::string log = scratch + "/bench-daemon-capture-" + name + "-" + device.tag + ".log";
    TembroSim coprocessor{[](const std::string&) {}};
    if (!openLink(coprocessor, device, &result.why))
        return result;
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    if (!startDaemonWithClients(daemon, clients, command, flags, log, &result.why))
        return result;
    CaptureSubscriber subscriber;
    if (subscribe && !subscriber.start(tembro::monitor::socketPath(kTembroMonitorDir), &result.why))
        return result;
    for (size_t i : kCaptureRequests) {
        result.latencyCpuUs.push_back(daemonCpuPerFrame(daemon.pid(), [&] {
            result.latency.push_back(measureLatency(*clients[kRequester], kRequestCases[i]));
            // A request and its reply.
            return 2 *
                   static_cast<size_t>(kRequestCases[i].samples - result.latency.back().unanswered);
        }));
    }
    asRealTimeReader([&] {
        for (const StandingCase& how : kCaptureStanding) {
            result.standingCpuUs.push_back(daemonCpuPerFrame(daemon.pid(), [&] {
                // Back to back only where the device does not pace the line
                // itself.
                result.standing.push_back(
                    how.paced || !device.driver
                        ? measureStanding(coprocessor, *clients[kStandingReader], how)
                        : StandingRun{});
                return result.standing.back().delivered;
            }));
        }
    });
    subscriber.stop();
    result.records = subscriber.records();
    result.lost = subscriber.lost();
    daemon.stop();
    clients.clear();
    coprocessor.close();
    result.ok = true;
    return result;
}

// What the daemon executes per frame, as callgrind counts it: far steadier
// than a time on a shared machine, though not fixed (how many frames one read
// brings varies with the load). The traffic is paced standing frames and closed-loop round trips,
// which lose nothing even at the emulator's speed; an idle run as long, less,
// leaves what the frames cost.
const StandingCase kInstructionStanding{16, true};
const RequestCase& kInstructionRequests = kRequestCases[0];

struct InstructionRun {
    bool ok = false;
    std::string why;
    double perFrame = kNone;
};

// The instructions callgrind counted in a run of `seconds` of the daemon,
// with traffic or idle; `frames` is how many crossed it.
bool countDaemonInstructions(const std::vector<std::string>& command, const std::string& flags,
                             const std::string& scratch, const std::string& name, bool traffic,
                             double* seconds, double* instructions, size_t* frames,
                             std::string* error) {
    const std::string counts = scratch + "/bench-callgrind-" + name + ".out";
    const std::string log = scratch + "/bench-daemon-callgrind-" + name + ".log";
    std::remove(counts.c_str());
    std::vector<std::string> launched{"valgrind", "--tool=callgrind",
                                      "--callgrind-out-file=" + counts};
    launched.insert(launched.end(), command.begin(), command.end());
    TembroSim coprocessor{[](const std::string&) {}};
    if (!openLink(coprocessor, kPty, error))
        return false;
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    if (!startDaemonWithClients(daemon, clients, launched, flags, log, error))
        return false;
    const Clock::time_point start = Clock::now();
    if (traffic) {
        const Latency latency = measureLatency(*clients[kRequester], kInstructionRequests);
        const StandingRun standing =
            measureStanding(coprocessor, *clients[kStandingReader], kInstructionStanding);
        *frames = 2 * static_cast<size_t>(kInstructionRequests.samples - latency.unanswered) +
                  standing.delivered;
        *seconds = Seconds(Clock::now() - start).count();
    } else {
        std::this_thread::sleep_for(Seconds(*seconds));
    }
    daemon.stop();
    clients.clear();
    coprocessor.close();
    std::ifstream in(counts);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals: ", 0) == 0) {
            *instructions = std::stod(line.substr(8));
            return true;
        }
    }
    *error = "callgrind left no totals in " + counts;
    return false;
}

InstructionRun measureInstructions(const std::vector<std::string>& command,
                                   const std::string& flags, const std::string& scratch,
                                   const std::string& name) {
    InstructionRun run;
    double seconds = 0;
    double busy = 0;
    double idle = 0;
    size_t frames = 0;
    if (!countDaemonInstructions(command, flags, scratch, name, true, &seconds, &busy, &frames,
                                 &run.why) ||
        !countDaemonInstructions(command, flags, scratch, name + "-idle", false, &seconds, &idle,
                                 nullptr, &run.why))
        return run;
    if (frames == 0) {
        run.why = "no frame crossed the daemon";
        return run;
    }
    run.perFrame = (busy - idle) / static_cast<double>(frames);
    run.ok = true;
    return run;
}

// Rounds of the capture comparison: on a shared machine one run of a daemon
// differs from the next by more than the few per cent to be seen, so the
// daemons take turns, each figure is the median of its rounds, and each ratio
// that of the medians. On the driver the line sets the pace, and one run
// differs little from the next.
constexpr int kCaptureRoundsPty = 7;
constexpr int kCaptureRoundsDriver = 3;

double medianOf(std::vector<double> values) {
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    if (values.empty())
        return kNone;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One daemon's runs, a round each.
using CaptureRounds = std::vector<CaptureRun>;

double medianFigure(const CaptureRounds& rounds,
                    const std::function<double(const CaptureRun&)>& of) {
    std::vector<double> values;
    for (const CaptureRun& run : rounds)
        values.push_back(run.ok ? of(run) : kNone);
    return medianOf(values);
}

struct RatioSpread {
    double median = kNone;
    double low = kNone;
    double high = kNone;
};

// The ratio of the medians of two daemons' figures, and the lowest and
// highest ratio within one round.
RatioSpread ratioOf(const CaptureRounds& top, const CaptureRounds& bottom,
                    const std::function<double(const CaptureRun&)>& of) {
    std::vector<double> ratios;
    for (size_t r = 0; r < top.size() && r < bottom.size(); ++r) {
        if (top[r].ok && bottom[r].ok && !std::isnan(of(top[r]) / of(bottom[r])))
            ratios.push_back(of(top[r]) / of(bottom[r]));
    }
    RatioSpread spread;
    if (ratios.empty())
        return spread;
    spread.median = medianFigure(top, of) / medianFigure(bottom, of);
    spread.low = *std::min_element(ratios.begin(), ratios.end());
    spread.high = *std::max_element(ratios.begin(), ratios.end());
    return spread;
}

void printCaptureCost(const std::vector<NamedDaemon>& daemons, const Device& device,
                      const std::vector<CaptureRounds>& runs) {
    // runs: [before (if any)], now without, now with one subscriber.
    const bool beside = runs.size() == 3;
    const CaptureRounds none;
    const CaptureRounds& before = beside ? runs[0] : none;
    const CaptureRounds& now = runs[runs.size() - 2];
    const CaptureRounds& with = runs.back();
    std::printf("\ncounters and one capture subscriber on %s, %zu rounds\n", device.name,
                now.size());
    if (beside)
        std::printf("  before: %s\n", joined(daemons[1].command).c_str());
    std::printf("  now:    %s (counters on), then with one subscriber reading its capture\n",
                joined(daemons[0].command).c_str());
    std::printf("  %-46s %8s %8s %8s %8s %-13s %8s  %-24s %s\n", "", "before", "now", "with sub",
                "now/bef", " (rounds)", "with/now", "target", "met");
    const auto row = [&](const std::string& what,
                         const std::function<double(const CaptureRun&)>& of, int decimals,
                         bool higherIsBetter, double lineRatio, bool judged = true) {
        const double w = medianFigure(with, of);
        // Lost frames are shown, not compared.
        const RatioSpread nowRatio = judged ? ratioOf(now, before, of) : RatioSpread{};
        const RatioSpread withRatio = judged ? ratioOf(with, now, of) : RatioSpread{};
        std::string target;
        std::string metText;
        if (!judged) {
            metText = "";
        } else if (!std::isnan(lineRatio)) {
            target = "with sub 1.00x line";
            metText = std::isnan(w) ? "-" : met(std::lround(w * lineRatio * 100) >= 100);
        } else {
            target = "now within 5 % of before";
            metText = std::isnan(nowRatio.median) ? "-"
                      : higherIsBetter            ? met(nowRatio.median >= 0.95)
                                                  : met(nowRatio.median <= 1.05);
        }
        const std::string spread =
            std::isnan(nowRatio.median)
                ? ""
                : "(" + number(nowRatio.low, 2) + "-" + number(nowRatio.high, 2) + ")";
        std::printf("  %-46s %8s %8s %8s %8s %-13s %8s  %-24s %s\n", what.c_str(),
                    number(medianFigure(before, of), decimals).c_str(),
                    number(medianFigure(now, of), decimals).c_str(), number(w, decimals).c_str(),
                    number(nowRatio.median, 3).c_str(), spread.c_str(),
                    number(withRatio.median, 3).c_str(), target.c_str(), metText.c_str());
    };
    for (size_t i = 0; i < std::size(kCaptureStanding); ++i) {
        const StandingCase& how = kCaptureStanding[i];
        if (!how.paced && device.driver)
            continue;
        const size_t bytes = kHeaderLength + how.payload;
        const auto perSecond = [i](const CaptureRun& r) { return r.standing[i].perSecond; };
        row(std::to_string(bytes) + " B " + (how.paced ? "paced" : "back to back") + ", frames/s",
            perSecond, 0, true, kNone);
        if (how.paced) {
            row(
                std::to_string(bytes) + " B paced, share of the line",
                [&](const CaptureRun& r) { return perSecond(r) * lineSeconds(bytes); }, 2, true,
                1.0);
        }
        row(
            std::to_string(bytes) + " B " + (how.paced ? "paced" : "back to back") + ", lost",
            [i](const CaptureRun& r) { return static_cast<double>(r.standing[i].lost()); }, 0,
            false, kNone, false);
        row(
            std::to_string(bytes) + " B " + (how.paced ? "paced" : "back to back") +
                ", CPU us/frame",
            [i](const CaptureRun& r) { return r.standingCpuUs[i]; }, 2, false, kNone);
    }
    for (size_t i = 0; i < std::size(kCaptureRequests); ++i) {
        const RequestCase& how = kRequestCases[kCaptureRequests[i]];
        row(
            std::string("round trip ") + how.label + ", median ms",
            [i](const CaptureRun& r) { return r.latency[i].medianMs; }, 3, false, kNone);
        row(
            std::string("round trip ") + how.label + ", p99 ms",
            [i](const CaptureRun& r) { return r.latency[i].p99Ms; }, 3, false, kNone);
        row(
            std::string("round trip ") + how.label + ", CPU us/frame",
            [i](const CaptureRun& r) { return r.latencyCpuUs[i]; }, 2, false, kNone);
    }
    uint64_t records = 0;
    uint64_t lost = 0;
    for (const CaptureRounds& rounds : runs) {
        for (const CaptureRun& run : rounds) {
            if (!run.ok)
                std::printf("  not measured: %s\n", run.why.c_str());
        }
    }
    for (const CaptureRun& run : with) {
        records += run.records;
        lost += run.lost;
    }
    std::printf("  the subscriber: %llu records, %llu lost by the daemon's monitor\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(lost));
}

// instructions: [before (if any)], now, in the order the daemons were
// counted (the one before first).
void printInstructions(const std::vector<NamedDaemon>& daemons,
                       const std::vector<InstructionRun>& instructions) {
    const bool beside = daemons.size() > 1;
    const InstructionRun& now = instructions.back();
    const InstructionRun none;
    const InstructionRun& before = beside ? instructions.front() : none;
    std::printf(
        "\ninstructions the daemon executes per frame on the pseudo-terminal (callgrind;\n"
        "%d round trips (%s) and standing frames (%s), less an idle run as long)\n",
        kInstructionRequests.samples, kInstructionRequests.label,
        standingLabel(kInstructionStanding).c_str());
    std::printf("  %-10s %-10s %-10s %s\n", "before", "now", "now/bef", "added");
    std::printf("  %-10s %-10s %-10s %s\n", number(before.perFrame, 0).c_str(),
                number(now.perFrame, 0).c_str(), number(now.perFrame / before.perFrame, 3).c_str(),
                number(now.perFrame - before.perFrame, 0, true).c_str());
    for (const InstructionRun& run : instructions) {
        if (!run.ok)
            std::printf("  not counted: %s\n", run.why.c_str());
    }
}

}  // namespace

// A client that is a moment behind: standing frames to kvp, whose reader
// runs at normal priority as a client process does, paced at the line rate
// and in a burst written back to back, with the daemon, the co-processor's
// side and the reader on every CPU or held to one, as on the controller.
constexpr size_t kQueuePayloads[] = {0, 16, 124};
constexpr size_t kQueueBurstFrames = 1000;
constexpr size_t kQueueBurstPayload = 16;

struct QueueCase {
    StandingCase standing;
    bool oneCore;
};

std::vector<QueueCase> queueCases() {
    std::vector<QueueCase> cases;
    for (bool oneCore : {false, true}) {
        for (size_t payload : kQueuePayloads)
            cases.push_back({{payload, true}, oneCore});
    }
    cases.push_back({{kQueueBurstPayload, false, kQueueBurstFrames}, true});
    return cases;
}

struct QueueRun {
    StandingRun standing;
    // The most frames that waited in the daemon for kvp; -1 when the daemon
    // does not say (one without a queue).
    long long highWater = -1;
    std::string why;  // empty when measured
};

// The daemon's counter `name` from its monitor; -1 when it has none.
long long monitorCounter(const std::string& name) {
    MonitorConnection monitor;
    std::string error;
    if (!monitor.open(tembro::monitor::socketPath(kTembroMonitorDir), tembro::monitor::kStats,
                      error))
        return -1;
    std::string text = monitor.pending;
    uint8_t chunk[4096];
    long n;
    while ((n = monitor.receive(chunk, sizeof chunk, 2000)) > 0)
        text.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    std::istringstream lines(text);
    std::string key;
    long long value;
    while (lines >> key >> value) {
        if (key == name)
            return value;
    }
    return -1;
}

QueueRun measureQueueCase(const Device& device, const std::vector<std::string>& command,
                          const std::string& flags, const std::string& scratch,
                          const QueueCase& how) {
    QueueRun run;
    const OneCpu cpu(how.oneCore);
    if (how.oneCore && !cpu.heldToOne()) {
        run.why = "cannot hold the run to one CPU here";
        return run;
    }
    TembroSim coprocessor{[](const std::string&) {}};
    if (!openLink(coprocessor, device, &run.why))
        return run;
    const std::string log = scratch + "/bench-daemon-queue-" + device.tag + ".log";
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    if (!startDaemonWithClients(daemon, clients, command, flags, log, &run.why))
        return run;
    run.standing = measureStanding(coprocessor, *clients[kStandingReader], how.standing);
    run.standing.lines = countDaemonLines(log);
    run.highWater = monitorCounter(std::string(tembro::clients::kKvp.name) + ".queue_high_water");
    return run;
}

void printQueueRuns(const std::vector<NamedDaemon>& daemons, const Device& device,
                    const std::vector<std::vector<QueueRun>>& runs) {
    std::printf("\nstanding frames to kvp, its reader at normal priority, on %s\n", device.name);
    std::printf("  %-34s", "");
    for (const NamedDaemon& daemon : daemons)
        std::printf(" | %-6s %8s %6s %6s", daemon.name, "x line", "lost", "held");
    std::printf(" | %s\n", "target");
    const std::vector<QueueCase> cases = queueCases();
    for (size_t c = 0; c < cases.size(); ++c) {
        const QueueCase& how = cases[c];
        const std::string label =
            standingLabel(how.standing) +
            (how.standing.frames != 0 ? ", " + std::to_string(how.standing.frames) + " frames"
                                      : "") +
            (how.oneCore ? ", 1 CPU" : ", all CPUs");
        std::printf("  %-34s", label.c_str());
        for (size_t d = 0; d < daemons.size(); ++d) {
            const QueueRun& run = runs[d][c];
            if (!run.why.empty()) {
                std::printf(" | %-24s", "not measured");
                continue;
            }
            const double limit = 1.0 / lineSeconds(kHeaderLength + how.standing.payload);
            const std::string share =
                how.standing.paced ? number(run.standing.perSecond / limit, 2) + "x" : "-";
            std::printf(" | %-6s %8s %6zu %6s", "", share.c_str(), run.standing.lost(),
                        run.highWater < 0 ? "-" : std::to_string(run.highWater).c_str());
        }
        std::printf(" | %s\n", how.standing.paced ? "1.00x, 0 lost" : "0 lost");
    }
    for (size_t d = 0; d < daemons.size(); ++d) {
        for (size_t c = 0; c < cases.size(); ++c) {
            if (!runs[d][c].why.empty())
                std::printf("  %s, case %zu: %s\n", daemons[d].name, c + 1, runs[d][c].why.c_str());
        }
    }
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc == 2 ? argv[1] : "";
    if (argc > 2 || (argc == 2 && mode != "idle" && mode != "syscalls" && mode != "capture" &&
                     mode != "queue")) {
        std::fprintf(stderr, "usage: %s [idle|syscalls|capture|queue]\n", argv[0]);
        return 2;
    }
    const bool idleOnly = mode == "idle";
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    const std::string scratch = scratchEnv ? scratchEnv : "/tmp";
    const std::string flags = scratch + "/bench-flags";
    mkdir(scratch.c_str(), 0755);
    mkdir(flags.c_str(), 0755);
    mkdir(kTembroSocketDir, 0755);
    const char* daemonEnv = std::getenv("TEMBRO_BENCH_DAEMON");
    const std::vector<std::string> command =
        daemonCommand(daemonEnv ? daemonEnv : binaryDir() + "/tembrocommd");
    std::printf("load average before: %s\n", firstLineOf("/proc/loadavg").c_str());

    if (mode == "syscalls") {
        std::vector<NamedDaemon> daemons{{"A", command}};
        if (const char* beside = std::getenv("TEMBRO_BENCH_DAEMON_BESIDE"))
            daemons.push_back({"B", daemonCommand(beside)});
        std::vector<std::vector<CallCount>> counts;
        for (const NamedDaemon& daemon : daemons) {
            counts.emplace_back();
            for (const Device* device : kDevices) {
                std::printf("%s, %s: a burst under strace...\n", daemon.name, device->tag);
                counts.back().push_back(
                    countCalls(*device, daemon.command, flags, scratch, daemon.name));
            }
        }
        std::printf("load average after: %s\n", firstLineOf("/proc/loadavg").c_str());
        printCallCounts(daemons, counts);
        return 0;
    }

    if (mode == "queue") {
        std::vector<NamedDaemon> daemons{{"now", command}};
        if (const char* beside = std::getenv("TEMBRO_BENCH_DAEMON_BESIDE"))
            daemons.push_back({"before", daemonCommand(beside)});
        // runs[device][daemon][case]; the daemons take turns case by case.
        std::vector<std::vector<std::vector<QueueRun>>> runs;
        const std::vector<QueueCase> cases = queueCases();
        for (const Device* device : kDevices) {
            runs.emplace_back(daemons.size());
            for (size_t c = 0; c < cases.size(); ++c) {
                for (size_t d = 0; d < daemons.size(); ++d) {
                    std::printf("%s, the daemon %s: %s%s...\n", device->tag, daemons[d].name,
                                standingLabel(cases[c].standing).c_str(),
                                cases[c].oneCore ? ", one CPU" : "");
                    runs.back()[d].push_back(
                        measureQueueCase(*device, daemons[d].command, flags, scratch, cases[c]));
                }
            }
        }
        std::printf("load average after: %s\n", firstLineOf("/proc/loadavg").c_str());
        for (size_t d = 0; d < std::size(kDevices); ++d)
            printQueueRuns(daemons, *kDevices[d], runs[d]);
        std::printf(
            "\nx line: frames/s delivered to the line's limit (paced only); lost: written less\n"
            "delivered; held: the most frames that waited in the daemon for kvp (\"-\": the\n"
            "daemon does not say). 1 CPU: the daemon, the co-processor's side and the reader\n"
            "all held to one CPU, as on the controller, at nice -10 where allowed, so that the\n"
            "machine's other load does not share it.\n");
        return 0;
    }

    if (mode == "capture") {
        std::vector<NamedDaemon> daemons{{"now", command}};
        if (const char* beside = std::getenv("TEMBRO_BENCH_DAEMON_BESIDE"))
            daemons.push_back({"before", daemonCommand(beside)});
        struct Turn {
            const char* name;
            const std::vector<std::string>* command;
            bool subscribe;
        };
        std::vector<Turn> turns;
        if (daemons.size() > 1)
            turns.push_back({"before", &daemons[1].command, false});
        turns.push_back({"now", &command, false});
        turns.push_back({"with", &command, true});
        // runs[device][turn][round]
        std::vector<std::vector<CaptureRounds>> runs;
        for (const Device* device : kDevices) {
            runs.emplace_back(turns.size());
            const int rounds = device->driver ? kCaptureRoundsDriver : kCaptureRoundsPty;
            for (int round = 0; round < rounds; ++round) {
                // Each round starts with another daemon, so that none is
                // always first or last.
                for (size_t k = 0; k < turns.size(); ++k) {
                    const size_t t = (k + static_cast<size_t>(round)) % turns.size();
                    std::printf("%s, round %d of %d: %s%s...\n", device->tag, round + 1, rounds,
                                turns[t].name == std::string("before") ? "the daemon before"
                                                                       : "the daemon now",
                                turns[t].subscribe ? ", with one capture subscriber" : "");
                    runs.back()[t].push_back(measureCaptureCost(*device, *turns[t].command, flags,
                                                                scratch, turns[t].name,
                                                                turns[t].subscribe));
                }
            }
        }
        // Counted last, in runs of their own: the emulator slows the daemon
        // some fifty times.
        std::vector<InstructionRun> instructions;
        const bool counting = std::system("command -v valgrind >/dev/null 2>&1") == 0;
        if (counting) {
            for (size_t d = daemons.size(); d-- > 0;) {
                std::printf("the daemon %s under callgrind...\n", daemons[d].name);
                instructions.push_back(
                    measureInstructions(daemons[d].command, flags, scratch, daemons[d].name));
            }
        }
        std::printf("load average after: %s\n", firstLineOf("/proc/loadavg").c_str());
        for (size_t d = 0; d < std::size(kDevices); ++d)
            printCaptureCost(daemons, *kDevices[d], runs[d]);
        if (counting)
            printInstructions(daemons, instructions);
        else
            std::printf("\ninstructions per frame: skipped, valgrind is not installed\n");
        std::printf(
            "\nThe daemons ran in turns: each figure is the median of its rounds, each ratio the\n"
            "ratio of those medians, with the lowest and highest ratio within a round in\n"
            "brackets.\n"
            "Paced frames come at the line's rate, so the line's share is the figure that\n"
            "counts there; back to back shows the most the daemon forwards. CPU us/frame: the\n"
            "daemon's time on a CPU, every thread and the kernel's work for it, per frame that\n"
            "crossed it.\n");
        return 0;
    }

    std::vector<DeviceRun> runs;
    for (const Device* device : kDevices)
        runs.push_back(runDevice(*device, command, flags, scratch, idleOnly));
    std::printf("load average after: %s\n", firstLineOf("/proc/loadavg").c_str());
    for (const DeviceRun& run : runs)
        printDeviceRun(run, idleOnly);
    if (!idleOnly) {
        printColumnNotes();
        std::printf(
            "\nA pseudo-terminal has no line-rate delay: back to back shows the most the daemon\n"
            "can forward, paced shows whether it keeps up with the line. The stand-in carries\n"
            "every byte at 921600 bit/s both ways, so its direct echo already pays the line.\n"
            "Figures from one run on a shared machine: compare within a run.\n");
    }
    return 0;
}
