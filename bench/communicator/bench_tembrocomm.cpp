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

#include "base/TembroConfig.h"
#include "bench/communicator/BenchReport.h"
#include "bench/communicator/BenchSettings.h"
#include "bench/communicator/BenchSupport.h"
#include "bench/communicator/CallCounter.h"
#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/DaemonProcess.h"
#include "bench/communicator/DirectLine.h"
#include "bench/communicator/OneCpu.h"
#include "bench/communicator/ProcessCost.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "tests/support/CaptureSubscriber.h"
#include "tools/tembroclient/MonitorConnection.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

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
// Frames with four payload bytes or more carry their number from 0 there.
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
            for (size_t f = 0; f < n && one.size() >= kHeaderLength + 4; ++f) {
                const size_t number = written + f;
                for (size_t b = 0; b < 4; ++b)
                    many[f * one.size() + kHeaderLength + b] =
                        static_cast<uint8_t>(number >> (24 - 8 * b));
            }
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
    run.frameBytes = one.size();
    bool numbered = false;
    uint32_t lastNumber = 0;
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
                if (one.size() >= kHeaderLength + 4) {
                    const uint8_t* p = reader.data() + kHeaderLength;
                    const uint32_t number =
                        uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
                    // A gap is a loss, counted apart; out of order is a
                    // number at or below one that came before.
                    if (numbered && number <= lastNumber)
                        ++run.outOfOrder;
                    numbered = true;
                    lastNumber = number;
                }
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
    // A reading that has no value yet says "-".
    std::istringstream lines(text);
    std::string key;
    std::string value;
    while (lines >> key >> value) {
        if (key == name)
            return value == "-" ? -1 : std::stoll(value);
    }
    return -1;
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
            const long long droppedBefore = monitorCounter("kvp.dropped_queue_full");
            figures.standing[i] = measureStanding(coprocessor, *clients[kStandingReader], cases[i]);
            figures.standing[i].lines = countDaemonLines(log).since(before);
            const long long droppedAfter = monitorCounter("kvp.dropped_queue_full");
            if (droppedBefore >= 0 && droppedAfter >= 0)
                figures.standing[i].queueDropped =
                    static_cast<double>(droppedAfter - droppedBefore);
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

struct DeviceRun {
    const Device* device;
    bool ok = false;
    Figures direct;
    Figures through;
    IdleCost idle;
    std::string log;

    explicit DeviceRun(const Device& d) : device(&d), direct(d), through(d) {}
};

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
    const bench::Scratch where = bench::makeScratch();
    const std::string& scratch = where.dir;
    const std::string& flags = where.flags;
    const std::vector<std::string> command = bench::daemonUnderTest();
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
