// The line that goes away and comes back, on the pseudo-terminal and on the
// serial driver's stand-in: how soon after the line is back the daemon
// answers again, and what it costs while the line stays gone, beside what it
// costs idle with the line there. Prints the figures with their targets;
// asserts nothing.
//
// Returns: the simulator takes its side of the line away and brings it back
// at the same path, kReturns times, for absences of different lengths so
// that the returns fall anywhere in the daemon's back-off. From the moment
// the line is back, c1 asks every kAskEveryMs (the daemon drops a request at
// once while it knows the line only as gone) until it has its reply.
//
// Environment: TEMBRO_BENCH_SCRATCH, TEMBRO_BENCH_DAEMON and
// TEMBRO_BENCH_DAEMON_LAUNCHER, as for bench_tembrocomm.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/TembroConfig.h"
#include "bench/communicator/BenchSettings.h"
#include "bench/communicator/BenchSupport.h"
#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/DaemonProcess.h"
#include "bench/communicator/ProcessCost.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

constexpr int kReturns = 20;
constexpr int kAskEveryMs = 2;
constexpr double kTargetMedianMs = 100;
constexpr double kTargetWorstMs = 1000;
// Absences of 300 ms to 1.3 s, drawn at random (the same each run), so that
// the returns fall anywhere between two of the daemon's tries.
std::chrono::milliseconds absence(std::mt19937& draw) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1299)(draw));
}
constexpr auto kGoneSettle = std::chrono::seconds(1);
constexpr auto kCostWindow = std::chrono::seconds(8);
constexpr double kTargetGoneWakeups = 25;
constexpr double kTargetGoneCpuPercent = 0.1;

// When the simulator last said the line is back.
class LineEvents {
  public:
    void seen(const std::string& line) {
        if (line.rfind("line-back ", 0) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            backAt = Clock::now();
            ++backs;
            changed.notify_all();
        }
    }
    // Waits until the line has come back `count` times; when it last did.
    bool waitForBack(int count, Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool back =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return backs >= count; });
        *at = backAt;
        return back;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point backAt;
    int backs = 0;
};

struct Cost {
    double wakeupsPerSecond = kNone;
    double cpuPercent = kNone;
};

Cost measureCost(pid_t daemon) {
    std::this_thread::sleep_for(kGoneSettle);
    ProcessCost before;
    ProcessCost after;
    const Clock::time_point start = Clock::now();
    if (!ProcessCost::sample(daemon, before))
        return {};
    std::this_thread::sleep_for(kCostWindow);
    if (!ProcessCost::sample(daemon, after))
        return {};
    const double seconds = Seconds(Clock::now() - start).count();
    return {static_cast<double>(after.contextSwitches - before.contextSwitches) / seconds,
            100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds};
}

struct DeviceFigures {
    std::vector<double> returnMs;  // line back to first reply, each return
    int unanswered = 0;
    Cost there;
    Cost gone;
    std::string why;  // empty when measured
};

DeviceFigures measure(const Device& device, const std::vector<std::string>& command,
                      const std::string& flags, const std::string& scratch) {
    DeviceFigures figures;
    LineEvents events;
    TembroSim coprocessor{[&events](const std::string& line) { events.seen(line); }};
    if (!openLink(coprocessor, device, &figures.why))
        return figures;
    const std::string log = scratch + "/bench-daemon-line-" + device.tag + ".log";
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    if (!startDaemonWithClients(daemon, clients, command, flags, log, &figures.why))
        return figures;
    DaemonClient& c1 = *clients[kRequester];

    std::printf("%s: idle with the line there...\n", device.tag);
    figures.there = measureCost(daemon.pid());

    std::printf("%s: %d returns...\n", device.tag, kReturns);
    std::mt19937 draw(1);
    for (int k = 0; k < kReturns; ++k) {
        const std::chrono::milliseconds away = absence(draw);
        std::thread unplug([&] { coprocessor.unplug(away, nullptr); });
        Clock::time_point back;
        const bool returned = events.waitForBack(k + 1, &back);
        unplug.join();
        if (!returned) {
            figures.why = "the simulator did not bring the line back";
            return figures;
        }
        bool answered = false;
        while (!answered && Clock::now() - back < std::chrono::seconds(10))
            answered = c1.exchange(frame(kRequestType, 0), kAskEveryMs);
        if (answered)
            figures.returnMs.push_back(Millis(Clock::now() - back).count());
        else
            ++figures.unanswered;
    }

    std::printf("%s: idle with the line gone...\n", device.tag);
    const auto longAway = kGoneSettle + kCostWindow + std::chrono::seconds(2);
    std::thread unplug([&] { coprocessor.unplug(longAway, nullptr); });
    figures.gone = measureCost(daemon.pid());
    unplug.join();
    return figures;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return kNone;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

void print(const Device& device, const DeviceFigures& f) {
    std::printf("\nthe line away and back, on %s\n", device.name);
    if (!f.why.empty()) {
        std::printf("  not measured: %s\n", f.why.c_str());
        return;
    }
    std::printf("  %-44s %10s %10s\n", "", "measured", "target");
    std::printf("  %-44s %10s %10s\n", "line back to first reply, median (ms)",
                number(percentile(f.returnMs, 0.5), 1).c_str(),
                ("<= " + number(kTargetMedianMs, 0)).c_str());
    std::printf("  %-44s %10s %10s\n", "line back to first reply, worst (ms)",
                number(percentile(f.returnMs, 1.0), 1).c_str(),
                ("<= " + number(kTargetWorstMs, 0)).c_str());
    std::printf("  %-44s %10zu %10s\n", "returns answered", f.returnMs.size(),
                std::to_string(kReturns).c_str());
    std::printf("  %-44s %10s %10s\n", "idle, line gone: wake-ups/s",
                number(f.gone.wakeupsPerSecond, 1).c_str(),
                ("<= " + number(kTargetGoneWakeups, 0)).c_str());
    std::printf("  %-44s %10s %10s\n", "idle, line gone: % of a core",
                number(f.gone.cpuPercent, 3).c_str(),
                ("<= " + number(kTargetGoneCpuPercent, 1)).c_str());
    std::printf("  %-44s %10s %10s\n", "idle, line there: wake-ups/s",
                number(f.there.wakeupsPerSecond, 1).c_str(), "");
    std::printf("  %-44s %10s %10s\n", "idle, line there: % of a core",
                number(f.there.cpuPercent, 3).c_str(), "");
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bench::Scratch where = bench::makeScratch();
    const std::string& scratch = where.dir;
    const std::string& flags = where.flags;
    const std::vector<std::string> command = bench::daemonUnderTest();
    std::printf("load average before: %s\n", firstLineOf("/proc/loadavg").c_str());
    std::vector<DeviceFigures> figures;
    for (const Device* device : kDevices)
        figures.push_back(measure(*device, command, flags, scratch));
    std::printf("load average after: %s\n", firstLineOf("/proc/loadavg").c_str());
    for (size_t d = 0; d < figures.size(); ++d)
        print(*kDevices[d], figures[d]);
    std::printf(
        "\nline back: from the simulator's new line at the same path to c1's first reply, c1\n"
        "asking every %d ms; absences of 0.3 to 1.3 s. Idle: context switches (each a\n"
        "wake-up) and CPU time of every thread of the daemon over %lld s.\n",
        kAskEveryMs, static_cast<long long>(kCostWindow.count()));
    return 0;
}
