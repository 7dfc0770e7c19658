// libtembrolink beside a bare socket client of the same daemon, in one run:
// requests/s of c1 from one thread with a bare socket (sendto, poll, recv),
// from one thread through the library, and from four threads on one
// handle, against the simulated co-processor on a pseudo-terminal. The
// three take turns over rounds, each round starting with another, since one
// run of a daemon differs from the next by more than the few per cent to be
// seen: every figure is the median of its rounds, every ratio the ratio of
// the medians, with the lowest and highest ratio within one round beside
// it. Beside each, the client's own CPU time per request (its threads',
// the kernel's work for them included). Prints figures; asserts nothing.
//
// Environment: TEMBRO_BENCH_SCRATCH (flag store and the daemon's log,
// default /tmp), TEMBRO_BENCH_DAEMON (default: tembrocommd beside this
// program), TEMBRO_BENCH_DAEMON_LAUNCHER.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tembrolink.h>
#include "base/TembroConfig.h"
#include "bench/communicator/BenchSupport.h"
#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/DaemonProcess.h"
#include "protocol/ClientTable.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRounds = 5;
constexpr auto kWindow = std::chrono::seconds(2);
constexpr int kAnswerTimeoutMs = 1000;
constexpr int kThreads = 4;
constexpr double kTarget = 0.95;

// How one way of asking did in one round.
struct Rate {
    double perSecond = 0;
    double cpuMicrosPerRequest = 0;
    long unanswered = 0;
};

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return Seconds(std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec))
        .count();
}

// Requests per second of `threads` threads calling `ask(thread)` in a loop
// for the window; `ask` says whether its reply came.
Rate measure(int threads, const std::function<bool(int thread)>& ask) {
    std::atomic<bool> stop{false};
    std::vector<long> answered(threads, 0);
    std::vector<long> unanswered(threads, 0);
    std::vector<double> cpu(threads, 0);
    std::vector<std::thread> running;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const double before = threadCpuSeconds();
            while (!stop) {
                ++(ask(t) ? answered[t] : unanswered[t]);
            }
            cpu[t] = threadCpuSeconds() - before;
        });
    }
    std::this_thread::sleep_for(kWindow);
    stop = true;
    for (std::thread& thread : running) {
        thread.join();
    }
    const double seconds = Seconds(Clock::now() - start).count();
    Rate rate;
    long total = 0;
    double cpuTotal = 0;
    for (int t = 0; t < threads; ++t) {
        total += answered[t];
        rate.unanswered += unanswered[t];
        cpuTotal += cpu[t];
    }
    rate.perSecond = total / seconds;
    rate.cpuMicrosPerRequest = total > 0 ? cpuTotal * 1e6 / total : 0;
    return rate;
}

// c1 as a bare socket: until the daemon answers it, then its rate.
Rate measureBare(const tembro::LocalClient& c1) {
    DaemonClient client;
    if (!client.open(c1.ownSocketPath(kTembroSocketDir), c1.daemonSocketPath(kTembroSocketDir)) ||
        !bench::waitUntilUp(client)) {
        std::printf("the bare client got no answer\n");
        return {};
    }
    const std::vector<uint8_t> request = bench::frame(0x0210, 0);
    return measure(1, [&](int) { return client.exchange(request, kAnswerTimeoutMs); });
}

// c1 through the library, from `threads` threads on one handle, each with
// request types of its own.
Rate measureLibrary(const tembro::LocalClient& c1, int threads) {
    tembrolink* link = nullptr;
    const int opened = tembrolink_open(c1.name, kTembroSocketDir, &link);
    if (opened != 0) {
        std::printf("cannot open c1: %s\n", tembrolink_strerror(opened));
        return {};
    }
    tembrolink_message reply;
    // The daemon finds the new socket at c1's path by its directory watch.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    while (tembrolink_request(link, 0x0100, nullptr, 0, 100, &reply) != 0 &&
           Clock::now() < deadline) {
    }
    const Rate rate = measure(threads, [&](int thread) {
        tembrolink_message own;
        return tembrolink_request(link, static_cast<uint16_t>(0x0210 + thread), nullptr, 0,
                                  kAnswerTimeoutMs, &own) == 0;
    });
    tembrolink_close(link);
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Column {
    const char* name;
    std::vector<Rate> rounds;

    std::vector<double> rates() const {
        std::vector<double> values;
        for (const Rate& rate : rounds) {
            values.push_back(rate.perSecond);
        }
        return values;
    }
    double medianRate() const { return median(rates()); }
    double medianCpu() const {
        std::vector<double> values;
        for (const Rate& rate : rounds) {
            values.push_back(rate.cpuMicrosPerRequest);
        }
        return median(values);
    }
    long unanswered() const {
        long total = 0;
        for (const Rate& rate : rounds) {
            total += rate.unanswered;
        }
        return total;
    }
};

// Median of `of` over `to`, with the lowest and highest ratio of a round.
std::string ratio(const Column& of, const Column& to) {
    double low = 1e9;
    double high = 0;
    for (size_t i = 0; i < of.rounds.size() && i < to.rounds.size(); ++i) {
        if (to.rounds[i].perSecond > 0) {
            const double one = of.rounds[i].perSecond / to.rounds[i].perSecond;
            low = std::min(low, one);
            high = std::max(high, one);
        }
    }
    const double whole = to.medianRate() > 0 ? of.medianRate() / to.medianRate() : 0;
    return bench::number(whole, 3) + "x (rounds " + bench::number(low, 3) + " to " +
           bench::number(high, 3) + ")";
}

}  // namespace

int main() {
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    const std::string scratch = scratchEnv != nullptr ? scratchEnv : "/tmp";
    mkdir(scratch.c_str(), 0755);
    const char* daemonEnv = std::getenv("TEMBRO_BENCH_DAEMON");
    const std::vector<std::string> command = bench::daemonCommand(
        daemonEnv != nullptr ? daemonEnv : bench::binaryDir() + "/tembrocommd");
    const tembro::LocalClient& c1 = tembro::clients::kC1;
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        unlink(client.ownSocketPath(kTembroSocketDir).c_str());
    }

    TembroSim coprocessor{[](const std::string&) {}};
    std::string error;
    if (!coprocessor.open(kTembroDevicePath, &error)) {
        std::printf("cannot play the co-processor at %s: %s\n", kTembroDevicePath, error.c_str());
        return 1;
    }
    DaemonProcess daemon;
    const std::string log = scratch + "/bench-tembrolink-daemon.log";
    if (!daemon.start(command, scratch + "/bench-tembrolink-flags", log)) {
        std::printf("cannot start %s\n", bench::joined(command).c_str());
        return 1;
    }
    std::printf("requests of c1 through %s on a pseudo-terminal, %d rounds of %lld s each...\n",
                bench::joined(command).c_str(), kRounds, static_cast<long long>(kWindow.count()));

    Column bare{"bare socket, 1 thread", {}};
    Column one{"library, 1 thread", {}};
    Column four{"library, 4 threads on one handle", {}};
    const std::vector<std::function<void()>> turns = {
        [&] { bare.rounds.push_back(measureBare(c1)); },
        [&] { one.rounds.push_back(measureLibrary(c1, 1)); },
        [&] { four.rounds.push_back(measureLibrary(c1, kThreads)); },
    };
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < turns.size(); ++i) {
            turns[(round + i) % turns.size()]();
        }
    }
    daemon.stop();
    coprocessor.close();

    std::printf("\n| client | requests/s (median) | client CPU per request | unanswered |\n");
    std::printf("|---|---|---|---|\n");
    for (const Column* column : {&bare, &one, &four}) {
        std::printf("| %s | %s | %s µs | %ld |\n", column->name,
                    bench::number(column->medianRate(), 0).c_str(),
                    bench::number(column->medianCpu(), 1).c_str(), column->unanswered());
    }
    std::printf("\nlibrary, 1 thread / bare: %s; target >= %.2fx\n", ratio(one, bare).c_str(),
                kTarget);
    std::printf("library, 4 threads / bare: %s\n", ratio(four, bare).c_str());
    std::printf("library, 4 threads / 1 thread: %s\n", ratio(four, one).c_str());
    return 0;
}
