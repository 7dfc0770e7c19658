// tembrocommd between local clients and the simulated co-processor on a
// pseudo-terminal, beside a program talking to the same simulator straight on
// the line and beside the line's own limit at 921600 bit/s: standing-frame
// forwarding, request round trips and rates, and what the daemon costs while
// idle. Prints the figures with the targets beside them; asserts nothing.
//
// Usage: bench_tembrocomm [idle]
//   idle  measures only the daemon's idle cost (e.g. of an emulated daemon)
// Environment:
//   TEMBRO_BENCH_SCRATCH          flag store and daemon log go here (default /tmp)
//   TEMBRO_BENCH_DAEMON           the daemon to run (default: tembrocommd beside this program)
//   TEMBRO_BENCH_DAEMON_LAUNCHER  words run before it, e.g. "qemu-mipsel -L /usr/mipsel-linux-gnu"
#include <limits.h>
#include <pthread.h>
#include <sched.h>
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
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTable.h"
#include "DaemonClient.h"
#include "DaemonProcess.h"
#include "DirectLine.h"
#include "FrameCodec.h"
#include "ProcessCost.h"
#include "TembroConfig.h"
#include "TembroSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

const double kNone = std::numeric_limits<double>::quiet_NaN();

using tembro::LocalClient;
const auto& kClients = tembro::clients::kAll;
constexpr size_t kRequester = 0;       // c1
constexpr size_t kStandingReader = 1;  // kvp, the client with a standing type
constexpr uint16_t kStandingType = tembro::clients::kKvp.standingType;

std::string daemonSidePath(const LocalClient& client) {
    return client.daemonSocketPath(kTembroSocketDir);
}
std::string clientSidePath(const LocalClient& client) {
    return client.ownSocketPath(kTembroSocketDir);
}

// The line and its limit.
constexpr double kLineBitsPerSecond = 921600;
constexpr double kBitTimesPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr size_t kHeaderLength = tembro::frame::kHeaderLength;

double lineSeconds(size_t frameBytes) {
    return kBitTimesPerByte * static_cast<double>(frameBytes) / kLineBitsPerSecond;
}

// The targets the figures are set against.
constexpr double kTargetLineRatio = 1.0;
constexpr double kTargetMedianMs = 0.3;
constexpr double kTargetP99Ms = 2.0;
constexpr double kTargetWakeupsPerSecond = 25;
constexpr double kTargetCpuPercent = 0.1;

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
};

std::vector<StandingCase> standingCases() {
    std::vector<StandingCase> cases;
    for (bool paced : {false, true}) {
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
    DaemonLines lines;            // the daemon's, during the run

    size_t lost() const { return frames > delivered ? frames - delivered : 0; }
};

struct Figures {
    std::vector<Latency> latency = std::vector<Latency>(kRequestCaseCount);
    double oneClientPerSecond = kNone;
    double fiveClientsPerSecond = kNone;
    std::vector<StandingRun> standing = std::vector<StandingRun>(standingCases().size());
    // Whether the reader of standing frames ran at real-time priority.
    bool realTimeReader = false;
};

struct IdleCost {
    double wakeupsPerSecond = kNone;
    double cpuPercent = kNone;
    size_t threads = 0;
};

std::vector<uint8_t> frame(uint16_t type, size_t payload) {
    std::vector<uint8_t> bytes(payload);
    for (size_t i = 0; i < payload; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return tembro::frame::encode(type, bytes);
}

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
// carrying it. Returns how many frames the line did not take.
size_t writeFrames(TembroSim& coprocessor, const std::vector<uint8_t>& one, size_t count,
                   bool paced, Clock::time_point start) {
    const size_t perWrite = std::max<size_t>(1, 65536 / one.size());
    std::vector<uint8_t> many;
    for (size_t i = 0; i < perWrite; ++i)
        many.insert(many.end(), one.begin(), one.end());
    const double period = paced ? lineSeconds(one.size()) : 0.0;
    size_t written = 0;
    while (written < count) {
        const double elapsed = Seconds(Clock::now() - start).count();
        const size_t due = paced ? std::min(count, static_cast<size_t>(elapsed / period)) : count;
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
        const Clock::time_point next = start + std::chrono::duration_cast<Clock::duration>(Seconds(
                                                   static_cast<double>(written + 1) * period));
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

// Runs `body` with the calling thread at real-time priority where the system
// allows it, so that a reader of standing frames is never kept off a CPU by
// the simulator or the daemon on a small machine: kvp's socket queue holds
// only a few datagrams, and a reader that falls behind loses frames whatever
// the daemon does. Returns whether the priority was had.
bool asRealTimeReader(const std::function<void()>& body) {
    int policy = 0;
    sched_param saved{};
    pthread_getschedparam(pthread_self(), &policy, &saved);
    sched_param realTime{};
    realTime.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const bool raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
    body();
    if (raised)
        pthread_setschedparam(pthread_self(), policy, &saved);
    return raised;
}

// Standing frames from the co-processor, read by `reader` as fast as it can.
template <typename Reader>
StandingRun measureStanding(TembroSim& coprocessor, Reader& reader, const StandingCase& how) {
    while (reader.receive(50) >= 0) {
    }
    const std::vector<uint8_t> one = frame(kStandingType, how.payload);
    StandingRun run;
    run.frames = framesFor(how.payload);
    std::atomic<bool> allWritten{false};
    Clock::time_point writtenAt;
    const double waitedBefore = readyWaitMs();
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        run.unwritten = writeFrames(coprocessor, one, run.frames, how.paced, start);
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
    if (run.delivered > 0)
        run.perSecond = static_cast<double>(run.delivered) / Seconds(last - start).count();
    if (run.delivered > 0)
        run.behindMs = std::max(0.0, Millis(last - writtenAt).count());
    return run;
}

size_t countLines(const std::string& file, const std::string& needle) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos)
            ++n;
    }
    return n;
}

DaemonLines countDaemonLines(const std::string& log) {
    return {countLines(log, "TC-HEADER"), countLines(log, "could not get value"),
            countLines(log, "no callback for type")};
}

Figures measureDirect(TembroSim& coprocessor, const std::string& device) {
    Figures figures;
    DirectLine line;
    if (!line.open(device)) {
        std::printf("cannot open %s\n", device.c_str());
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
    const std::vector<StandingCase> cases = standingCases();
    figures.realTimeReader = asRealTimeReader([&] {
        for (size_t i = 0; i < cases.size(); ++i)
            figures.standing[i] = measureStanding(coprocessor, line, cases[i]);
    });
    return figures;
}

Figures measureDaemon(TembroSim& coprocessor, std::vector<std::unique_ptr<DaemonClient>>& clients,
                      const std::string& log) {
    Figures figures;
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
    const std::vector<StandingCase> cases = standingCases();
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
// happens on the line or the sockets.
IdleCost measureIdle(pid_t daemon) {
    IdleCost idle;
    std::this_thread::sleep_for(kIdleSettle);
    ProcessCost before;
    ProcessCost after;
    const Clock::time_point start = Clock::now();
    if (!ProcessCost::sample(daemon, before))
        return idle;
    std::this_thread::sleep_for(kIdleWindow);
    if (!ProcessCost::sample(daemon, after))
        return idle;
    const double seconds = Seconds(Clock::now() - start).count();
    idle.wakeupsPerSecond =
        static_cast<double>(after.contextSwitches - before.contextSwitches) / seconds;
    idle.cpuPercent = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
    idle.threads = after.threads;
    return idle;
}

std::string binaryDir() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

// The launcher's words, then the daemon.
std::vector<std::string> daemonCommand() {
    std::vector<std::string> command;
    if (const char* launcher = std::getenv("TEMBRO_BENCH_DAEMON_LAUNCHER")) {
        std::istringstream words(launcher);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    const char* daemon = std::getenv("TEMBRO_BENCH_DAEMON");
    command.push_back(daemon ? daemon : binaryDir() + "/tembrocommd");
    return command;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string firstLineOf(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool waitUntilUp(DaemonClient& client) {
    for (int i = 0; i < 150; ++i) {
        if (client.exchange(frame(0x0100, 0), 100))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string number(double value, int decimals) {
    if (std::isnan(value))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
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

void printRow(const std::string& what, const std::string& line, const std::string& direct,
              const std::string& daemon, const std::string& ratioText, const std::string& target,
              const char* metText) {
    std::printf("  %-28s %8s %8s %11s  %-15s %-15s %s\n", what.c_str(), line.c_str(),
                direct.c_str(), daemon.c_str(), ratioText.c_str(), target.c_str(), metText);
}

std::string standingLabel(const StandingCase& how) {
    return std::to_string(how.payload) + " B, " +
           (how.paced ? "paced at the line" : "back to back");
}

void printStanding(const Figures& direct, const Figures& daemon) {
    std::printf("standing frames 0x%04X to kvp, frames/s\n", kStandingType);
    const std::vector<StandingCase> cases = standingCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const StandingRun& run = daemon.standing[i];
        const double limit = 1.0 / lineSeconds(kHeaderLength + cases[i].payload);
        const double toLine = run.perSecond / limit;
        // As printed, to two decimals: paced, a daemon that keeps up reads
        // 1.00 as long as its last delivery is less than 0.5 % of the run late.
        const bool keepsUp =
            !std::isnan(toLine) && std::round(toLine * 100) / 100 >= kTargetLineRatio;
        printRow(standingLabel(cases[i]), number(limit, 0), number(direct.standing[i].perSecond, 0),
                 number(run.perSecond, 0), std::isnan(toLine) ? "-" : number(toLine, 2) + "x line",
                 ">= 1.0x, 0 lost", met(keepsUp && run.lost() == 0));
    }
}

void printRequests(const Figures& direct, const Figures& daemon) {
    std::printf("request round trip, ms (line: request and reply carried at 921600 bit/s)\n");
    for (size_t i = 0; i < kRequestCaseCount; ++i) {
        const RequestCase& how = kRequestCases[i];
        const double lineMs = 2 * 1000 * lineSeconds(kHeaderLength + how.payload);
        const Latency& d = direct.latency[i];
        const Latency& t = daemon.latency[i];
        printRow(std::string(how.label) + ", median", number(lineMs, 3), number(d.medianMs, 3),
                 number(t.medianMs, 3), ratio(t.medianMs / d.medianMs, "direct"),
                 "<= " + number(kTargetMedianMs, 1), met(t.medianMs <= kTargetMedianMs));
        printRow(std::string(how.label) + ", p99", number(lineMs, 3), number(d.p99Ms, 3),
                 number(t.p99Ms, 3), ratio(t.p99Ms / d.p99Ms, "direct"),
                 "<= " + number(kTargetP99Ms, 1), met(t.p99Ms <= kTargetP99Ms));
    }
    std::printf("requests/s, 4 B each (line: one exchange at a time)\n");
    const double lineRate = 1.0 / (2 * lineSeconds(kHeaderLength));
    printRow("one client", number(lineRate, 0), number(direct.oneClientPerSecond, 0),
             number(daemon.oneClientPerSecond, 1),
             ratio(daemon.oneClientPerSecond / direct.oneClientPerSecond, "direct"), "", "");
    printRow("five clients at once", number(lineRate, 0), number(direct.fiveClientsPerSecond, 0),
             number(daemon.fiveClientsPerSecond, 1),
             ratio(daemon.fiveClientsPerSecond / direct.fiveClientsPerSecond, "direct"), "", "");
    int directUnanswered = 0;
    int daemonUnanswered = 0;
    for (size_t i = 0; i < kRequestCaseCount; ++i) {
        directUnanswered += direct.latency[i].unanswered;
        daemonUnanswered += daemon.latency[i].unanswered;
    }
    std::printf("  (round trips unanswered within %d ms: direct %d, tembrocommd %d)\n",
                kAnswerTimeoutMs, directUnanswered, daemonUnanswered);
}

void printIdle(const IdleCost& idle) {
    std::printf("idle for %lld s, whole process (%zu threads)\n",
                static_cast<long long>(kIdleWindow.count()), idle.threads);
    printRow("wake-ups/s", "-", "-", number(idle.wakeupsPerSecond, 1), "",
             "<= " + number(kTargetWakeupsPerSecond, 0),
             met(idle.wakeupsPerSecond <= kTargetWakeupsPerSecond));
    printRow("CPU, % of one core", "-", "-", number(idle.cpuPercent, 3), "",
             "<= " + number(kTargetCpuPercent, 1), met(idle.cpuPercent <= kTargetCpuPercent));
}

void printTableHead(bool idleOnly) {
    std::printf(idleOnly
                    ? "\ntembrocommd's idle cost (under a launcher: the launcher's whole process)\n"
                    : "\ntembrocommd beside a direct echo on the pseudo-terminal and the line's "
                      "limit\n");
    printRow("", "line", "direct", "tembrocommd", "ratio", "target", "met");
}

void printLosses(const Figures& direct, const Figures& daemon) {
    std::printf("\nstanding frames: sent, delivered, lost and why\n");
    std::printf("  %-28s %6s %6s %6s %5s %9s %6s %6s %7s %7s\n", "", "sent", "direct", "daemon",
                "lost", "lines", "unwrit", "queue", "behind", "waited");
    const std::vector<StandingCase> cases = standingCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const StandingRun& run = daemon.standing[i];
        const size_t accounted = run.unwritten + run.lines.total();
        const std::string lines = std::to_string(run.lines.badHeader) + "/" +
                                  std::to_string(run.lines.shortPayload) + "/" +
                                  std::to_string(run.lines.unknownType);
        std::printf("  %-28s %6zu %6zu %6zu %5zu %9s %6zu %6zu %7s %7s\n",
                    standingLabel(cases[i]).c_str(), run.frames, direct.standing[i].delivered,
                    run.delivered, run.lost(), lines.c_str(), run.unwritten,
                    run.lost() > accounted ? run.lost() - accounted : 0,
                    number(run.behindMs, 1).c_str(), number(run.readerWaitMs, 1).c_str());
    }
    const std::string queueLength = firstLineOf("/proc/sys/net/unix/max_dgram_qlen");
    std::printf(
        "  direct, daemon: frames that reached the reader whole; lost = sent - daemon, and why:\n"
        "  lines: the daemon's \"TC-HEADER\" / \"could not get value\" / \"no callback for type\"\n"
        "    lines; unwrit: frames the simulator could not write (the line's buffer stayed full);\n"
        "    queue: the rest, dropped at kvp's full socket queue (the daemon sends without\n"
        "    waiting; the queue holds %s datagrams, net.unix.max_dgram_qlen);\n"
        "  behind: ms from the last frame written to its delivery by the daemon;\n"
        "  waited: ms the reader, ready to run, waited for a CPU during the run (a reader that\n"
        "    waits longer than the queue lasts does not keep up, whatever the daemon does);\n"
        "  the reader ran at real-time priority: %s.\n",
        queueLength.empty() ? "?" : queueLength.c_str(),
        daemon.realTimeReader ? "yes" : "no (not allowed here; losses may be the reader's)");
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool idleOnly = argc == 2 && std::strcmp(argv[1], "idle") == 0;
    if (argc > 2 || (argc == 2 && !idleOnly)) {
        std::fprintf(stderr, "usage: %s [idle]\n", argv[0]);
        return 2;
    }
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    const std::string scratch = scratchEnv ? scratchEnv : "/tmp";
    const std::string flags = scratch + "/bench-flags";
    const std::string log = scratch + "/bench-daemon.log";
    mkdir(scratch.c_str(), 0755);
    mkdir(flags.c_str(), 0755);
    mkdir(kTembroSocketDir, 0755);
    const std::vector<std::string> command = daemonCommand();
    std::printf("load average before: %s\n", firstLineOf("/proc/loadavg").c_str());

    // Its report lines would cost every exchange alike; nobody reads them.
    TembroSim coprocessor{[](const std::string&) {}};
    // The border router's requests get a frame whose payload reaches it.
    coprocessor.setReplyType(tembro::message::kBorderRouterRequest,
                             tembro::message::kBorderRouterData);
    std::string error;
    if (!coprocessor.open(kTembroDevicePath, &error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }

    Figures direct;
    if (!idleOnly) {
        std::printf("straight on the pseudo-terminal...\n");
        direct = measureDirect(coprocessor, coprocessor.slavePath());
    }

    std::printf("through %s...\n", joined(command).c_str());
    DaemonProcess daemon;
    if (!daemon.start(command, flags, log)) {
        std::printf("cannot start %s\n", joined(command).c_str());
        return 1;
    }
    std::vector<std::unique_ptr<DaemonClient>> clients;
    for (const LocalClient& client : kClients) {
        clients.push_back(std::make_unique<DaemonClient>());
        if (!clients.back()->open(clientSidePath(client), daemonSidePath(client)))
            std::printf("cannot bind the socket of %s\n", client.name);
    }
    if (!waitUntilUp(*clients[kRequester])) {
        std::printf("the daemon did not answer; see %s\n", log.c_str());
        return 1;
    }
    std::printf("idle for %lld s...\n", static_cast<long long>(kIdleWindow.count()));
    const IdleCost idle = measureIdle(daemon.pid());
    Figures through;
    if (!idleOnly) {
        std::printf("requests and standing frames...\n");
        through = measureDaemon(coprocessor, clients, log);
    }
    daemon.stop();
    clients.clear();
    coprocessor.close();
    std::printf("load average after: %s\n", firstLineOf("/proc/loadavg").c_str());

    printTableHead(idleOnly);
    if (!idleOnly) {
        printStanding(direct, through);
        printRequests(direct, through);
    }
    printIdle(idle);
    if (!idleOnly) {
        printLosses(direct, through);
        std::printf("\n\"timeout waiting for response\" lines of the daemon: %zu\n",
                    countLines(log, "timeout waiting for response"));
        std::printf(
            "\nA pseudo-terminal has no line-rate delay: back to back shows the most the daemon\n"
            "can forward, paced shows whether it keeps up with the line. Ratios: frames/s to\n"
            "the line's limit, times to the direct echo. Figures from one run on a shared\n"
            "machine: compare within a run.\n");
    }
    return 0;
}
