// What a bad byte costs tembrocommd on a gapless stream of kvp's 16-byte
// standing frames, paced at the line rate on the simulator's
// pseudo-terminal:
// - one fault at every byte of a frame, of every kind (the byte dropped,
//   a byte inserted before it, each of its bits flipped), each in a stretch
//   of the stream of its own with the line silent between stretches: the
//   frames lost to it, worst and mean, and the frames given out changed;
// - the share of the stream given out whole at bit error rates of 1e-6,
//   1e-5 and 1e-4, with bits flipped only, and with bytes also dropped and
//   gained.
// What the daemon made of each frame is read from its capture (forwarded to
// kvp, queued for it or dropped at its queue's bound alike), so how fast a
// client reads does not count. Beside the daemon, TEMBRO_BENCH_DAEMON_BESIDE
// names another (built with the same paths, e.g. one from before the frame
// reader found its way back), measured in the same run. Prints figures;
// asserts nothing.
//
// Environment: TEMBRO_BENCH_SCRATCH, TEMBRO_BENCH_DAEMON,
// TEMBRO_BENCH_DAEMON_LAUNCHER, TEMBRO_BENCH_DAEMON_BESIDE, as for
// bench_tembrocomm.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/TembroConfig.h"
#include "bench/communicator/BenchSupport.h"
#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/DaemonProcess.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "tests/support/Frames.h"
#include "tests/support/GivenOutFrames.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Kind = LineNoise::Kind;

constexpr double kLineBytesPerSecond = 921600 / 10.0;
constexpr size_t kFrameLength = 16;
// A stretch of the stream with one fault: frames before the one hit, and
// after it to the stretch's end (0.25 s of the line in all).
constexpr size_t kStretchFrames = 1440;
constexpr size_t kHitFrame = 40;
// Silence between stretches: past the daemon's 100 ms, so that nothing of
// one reaches into the next.
constexpr auto kBetween = std::chrono::milliseconds(250);
constexpr auto kQuiet = std::chrono::milliseconds(600);

struct ErrorRateCase {
    double rate;
    bool flipsOnly;
    std::chrono::seconds length;
};
const ErrorRateCase kErrorRates[] = {
    {1e-6, true, std::chrono::seconds(20)},  {1e-5, true, std::chrono::seconds(10)},
    {1e-4, true, std::chrono::seconds(10)},  {1e-6, false, std::chrono::seconds(20)},
    {1e-5, false, std::chrono::seconds(10)}, {1e-4, false, std::chrono::seconds(10)},
};
constexpr uint32_t kSeed = 28;

// kvp's standing frame number `seq`.
Bytes standingFrame(uint32_t seq) {
    return tembro::test::standingFrame(tembro::clients::kKvp.standingType, seq,
                                       kFrameLength - tembro::frame::kHeaderLength);
}

// The daemon against the simulator, with its clients and a capture
// subscriber that keeps the frames the daemon gave out for kvp.
class Bench {
  public:
    bool start(const std::vector<std::string>& command, const std::string& flags,
               const std::string& log, std::string* why) {
        std::string error;
        if (!sim.open(kTembroDevicePath, &error)) {
            *why = error;
            return false;
        }
        if (!daemon.start(command, flags, log)) {
            *why = "cannot start " + bench::joined(command);
            return false;
        }
        bench::startClients(clients);
        if (!bench::waitUntilUp(*clients[0])) {
            *why = "the daemon did not answer; see " + log;
            return false;
        }
        return given.start(tembro::monitor::socketPath(kTembroMonitorDir),
                           tembro::clients::kKvp.name, why);
    }

    // Writes `frames` paced at the line rate, a millisecond's worth at a time.
    void stream(const std::vector<Bytes>& frames) {
        const Clock::time_point start = Clock::now();
        size_t written = 0;
        double bytes = 0;
        while (written < frames.size()) {
            const double due =
                std::chrono::duration<double>(Clock::now() - start).count() * kLineBytesPerSecond;
            Bytes chunk;
            for (; written < frames.size() && bytes < due; ++written) {
                chunk.insert(chunk.end(), frames[written].begin(), frames[written].end());
                bytes += static_cast<double>(frames[written].size());
            }
            if (!chunk.empty()) {
                sim.sendRaw(chunk);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Waits until the capture has been quiet for kQuiet; what the daemon
    // gave out for kvp since the last call.
    std::vector<Bytes> takeGiven() { return given.take(kQuiet); }

    uint64_t recordsLost() const { return given.recordsLost(); }

    TembroSim sim{[](const std::string&) {}};

  private:
    DaemonProcess daemon;
    std::vector<std::unique_ptr<DaemonClient>> clients;
    GivenOutFrames given;
};

// The frames of `sent` given out whole, and those given out that the
// stream does not have.
struct Outcome {
    size_t whole = 0;
    size_t changed = 0;
};

Outcome compare(const std::vector<Bytes>& sent, uint32_t firstSeq,
                const std::vector<Bytes>& given) {
    Outcome outcome;
    std::vector<bool> seen(sent.size(), false);
    for (const Bytes& frame : given) {
        const uint32_t seq = tembro::test::seqOf(frame) - firstSeq;
        if (seq < sent.size() && frame == sent[seq] && !seen[seq]) {
            seen[seq] = true;
            ++outcome.whole;
        } else {
            ++outcome.changed;
        }
    }
    return outcome;
}

struct FaultCase {
    Kind kind;
    size_t offset;  // in the frame hit
    uint8_t value;  // the bit flipped, or the byte inserted
    std::string group;
};

std::vector<FaultCase> faultCases() {
    std::vector<FaultCase> cases;
    for (size_t offset = 0; offset < kFrameLength; ++offset) {
        const bool header = offset < tembro::frame::kHeaderLength;
        cases.push_back({Kind::Drop, offset, 0, "a byte dropped"});
        cases.push_back({Kind::Insert, offset, 0x5A, "a byte inserted"});
        for (uint8_t bit = 0; bit < 8; ++bit) {
            cases.push_back({Kind::Flip, offset, bit,
                             header ? "a header bit flipped" : "a payload bit flipped"});
        }
    }
    return cases;
}

struct FaultFigures {
    bool ok = false;
    std::string why;
    // Per case: frames lost, changed frames given out.
    std::vector<size_t> lost;
    std::vector<size_t> changed;
    uint64_t recordsLost = 0;
};

FaultFigures measureFaults(const std::vector<std::string>& command, const std::string& flags,
                           const std::string& log) {
    FaultFigures figures;
    Bench bench;
    if (!bench.start(command, flags, log, &figures.why)) {
        return figures;
    }
    uint32_t seq = 1;
    for (const FaultCase& fault : faultCases()) {
        std::vector<Bytes> frames;
        const uint32_t firstSeq = seq;
        for (size_t i = 0; i < kStretchFrames; ++i) {
            frames.push_back(standingFrame(seq++));
        }
        bench.sim.noise().schedule(kHitFrame * kFrameLength + fault.offset, fault.kind,
                                   fault.value);
        bench.stream(frames);
        std::this_thread::sleep_for(kBetween);
        const Outcome outcome = compare(frames, firstSeq, bench.takeGiven());
        figures.lost.push_back(frames.size() - outcome.whole);
        figures.changed.push_back(outcome.changed);
    }
    figures.recordsLost = bench.recordsLost();
    figures.ok = true;
    return figures;
}

struct RateFigures {
    bool ok = false;
    std::string why;
    // Per case: frames sent, given out whole, changed; faults put in.
    std::vector<size_t> sent;
    std::vector<size_t> whole;
    std::vector<size_t> changed;
    std::vector<uint64_t> faults;
    uint64_t recordsLost = 0;
};

RateFigures measureErrorRates(const std::vector<std::string>& command, const std::string& flags,
                              const std::string& log) {
    RateFigures figures;
    Bench bench;
    if (!bench.start(command, flags, log, &figures.why)) {
        return figures;
    }
    uint32_t seq = 1;
    for (const ErrorRateCase& rate : kErrorRates) {
        std::vector<Bytes> frames;
        const uint32_t firstSeq = seq;
        const double count =
            std::chrono::duration<double>(rate.length).count() * kLineBytesPerSecond / kFrameLength;
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            frames.push_back(standingFrame(seq++));
        }
        const LineNoise::Counts before = bench.sim.noise().counts();
        bench.sim.noise().setBitErrorRate(
            rate.rate, kSeed,
            rate.flipsOnly ? std::vector<Kind>{Kind::Flip}
                           : std::vector<Kind>{Kind::Flip, Kind::Drop, Kind::Insert});
        bench.stream(frames);
        bench.sim.noise().stop();
        const LineNoise::Counts after = bench.sim.noise().counts();
        const Outcome outcome = compare(frames, firstSeq, bench.takeGiven());
        figures.sent.push_back(frames.size());
        figures.whole.push_back(outcome.whole);
        figures.changed.push_back(outcome.changed);
        figures.faults.push_back(after.dropped + after.inserted + after.flipped - before.dropped -
                                 before.inserted - before.flipped);
    }
    figures.recordsLost = bench.recordsLost();
    figures.ok = true;
    return figures;
}

struct Named {
    std::string name;
    std::vector<std::string> command;
    FaultFigures faults;
    RateFigures rates;
};

void printFaults(const std::vector<Named>& daemons) {
    const std::vector<FaultCase> cases = faultCases();
    std::printf(
        "\none fault in a stretch of %zu standing frames of %zu bytes, gapless at 921600 bit/s, "
        "at every byte of frame %zu: frames lost to it (whole frames not given out), worst and "
        "mean, and frames given out changed (target: worst <= 2, the frame hit and the next; "
        "none changed but where a payload bit was flipped)\n",
        kStretchFrames, kFrameLength, kHitFrame);
    std::printf("  %-22s %6s", "fault", "cases");
    for (const Named& d : daemons) {
        std::printf("  %8s %8s %9s", (d.name + " worst").c_str(), "mean", "changed");
    }
    std::printf("\n");
    std::vector<std::string> groups{"all"};
    for (const FaultCase& c : cases) {
        if (std::find(groups.begin(), groups.end(), c.group) == groups.end()) {
            groups.push_back(c.group);
        }
    }
    for (const std::string& group : groups) {
        size_t count = 0;
        for (const FaultCase& c : cases) {
            count += group == "all" || c.group == group;
        }
        std::printf("  %-22s %6zu", group.c_str(), count);
        for (const Named& d : daemons) {
            if (!d.faults.ok) {
                std::printf("  %8s %8s %9s", "-", "-", "-");
                continue;
            }
            size_t worst = 0;
            size_t sum = 0;
            size_t changed = 0;
            for (size_t i = 0; i < cases.size(); ++i) {
                if (group == "all" || cases[i].group == group) {
                    worst = std::max(worst, d.faults.lost[i]);
                    sum += d.faults.lost[i];
                    changed += d.faults.changed[i];
                }
            }
            std::printf(
                "  %8zu %8s %9zu", worst,
                bench::number(static_cast<double>(sum) / static_cast<double>(count), 2).c_str(),
                changed);
        }
        std::printf("\n");
    }
    for (const Named& d : daemons) {
        if (!d.faults.ok) {
            std::printf("  %s: not measured: %s\n", d.name.c_str(), d.faults.why.c_str());
        } else if (d.faults.recordsLost != 0) {
            std::printf("  %s: the capture lost %llu records\n", d.name.c_str(),
                        static_cast<unsigned long long>(d.faults.recordsLost));
        }
    }
    // Where it costs more than the bound, which faults.
    for (const Named& d : daemons) {
        if (!d.faults.ok) {
            continue;
        }
        std::map<std::string, std::vector<std::string>> over;
        for (size_t i = 0; i < cases.size(); ++i) {
            if (d.faults.lost[i] > 2) {
                over[cases[i].group].push_back(
                    "byte " + std::to_string(cases[i].offset) +
                    (cases[i].kind == Kind::Flip ? " bit " + std::to_string(cases[i].value) : "") +
                    ": " + std::to_string(d.faults.lost[i]));
            }
        }
        for (const auto& [group, which] : over) {
            std::printf("  %s, %s, more than 2 lost:", d.name.c_str(), group.c_str());
            for (const std::string& w : which) {
                std::printf(" %s;", w.c_str());
            }
            std::printf("\n");
        }
    }
}

void printRates(const std::vector<Named>& daemons) {
    std::printf(
        "\na gapless stream of standing frames of %zu bytes at 921600 bit/s with random faults "
        "(seed %u): the share of frames given out whole, frames given out changed, faults put "
        "in\n",
        kFrameLength, kSeed);
    std::printf("  %-32s %8s", "bit error rate", "frames");
    for (const Named& d : daemons) {
        std::printf("  %12s %8s %7s", (d.name + " whole").c_str(), "changed", "faults");
    }
    std::printf("\n");
    for (size_t i = 0; i < std::size(kErrorRates); ++i) {
        const ErrorRateCase& c = kErrorRates[i];
        char label[64];
        std::snprintf(label, sizeof label, "%.0e, %s", c.rate,
                      c.flipsOnly ? "bits flipped" : "flipped, dropped, inserted");
        const RateFigures* any = nullptr;
        for (const Named& d : daemons) {
            any = d.rates.ok ? &d.rates : any;
        }
        std::printf("  %-32s %8s", label, any ? std::to_string(any->sent[i]).c_str() : "-");
        for (const Named& d : daemons) {
            if (!d.rates.ok) {
                std::printf("  %12s %8s %7s", "-", "-", "-");
                continue;
            }
            std::printf("  %11s%% %8zu %7llu",
                        bench::number(100.0 * static_cast<double>(d.rates.whole[i]) /
                                          static_cast<double>(d.rates.sent[i]),
                                      3)
                            .c_str(),
                        d.rates.changed[i], static_cast<unsigned long long>(d.rates.faults[i]));
        }
        std::printf("\n");
    }
    for (const Named& d : daemons) {
        if (!d.rates.ok) {
            std::printf("  %s: not measured: %s\n", d.name.c_str(), d.rates.why.c_str());
        } else if (d.rates.recordsLost != 0) {
            std::printf("  %s: the capture lost %llu records\n", d.name.c_str(),
                        static_cast<unsigned long long>(d.rates.recordsLost));
        }
    }
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bench::Scratch where = bench::makeScratch();
    const std::string& scratch = where.dir;
    const std::string& flags = where.flags;
    std::vector<Named> daemons{{"now", bench::daemonUnderTest(), {}, {}}};
    if (const char* beside = std::getenv("TEMBRO_BENCH_DAEMON_BESIDE")) {
        daemons.push_back({"before", bench::daemonCommand(beside), {}, {}});
    }
    std::printf("load average before: %s\n", bench::firstLineOf("/proc/loadavg").c_str());
    for (Named& d : daemons) {
        const std::string log = scratch + "/bench-daemon-noise-" + d.name;
        std::printf("%s (%s): one fault at every byte of a frame...\n", d.name.c_str(),
                    bench::joined(d.command).c_str());
        d.faults = measureFaults(d.command, flags, log + "-faults.log");
        std::printf("%s: at bit error rates...\n", d.name.c_str());
        d.rates = measureErrorRates(d.command, flags, log + "-rates.log");
    }
    std::printf("load average after: %s\n", bench::firstLineOf("/proc/loadavg").c_str());
    printFaults(daemons);
    printRates(daemons);
    std::printf(
        "\nWhat the daemon gave out for kvp is read from its capture: forwarded, queued or "
        "dropped at kvp's queue's bound alike. A fault's cost is counted within its stretch, which "
        "ends in a "
        "silence longer than the daemon's 100 ms: a daemon that stays out of step loses the rest "
        "of the stretch, not more.\n");
    return 0;
}
