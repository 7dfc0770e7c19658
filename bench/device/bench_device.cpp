// bench_device: the daemon's figures from inside the emulated controller (a
// MIPS 24Kc, one core, /proc/tembro_driver over the emulated UART), beside
// the same run on this host with the daemon on a pseudo-terminal. Each place
// runs the same shell commands (tools/controller/guest/tembro-device.sh and
// tembroprobe) against the simulator on its line, which paces what it
// writes at the rate the daemon set (10 bits a byte), as the co-processor's
// UART does; one burst goes unpaced, as fast as the line takes it, for
// stress. Under emulation absolute times mean little: times are given as
// ratios to a direct program in the same place, which talks to the line
// without the daemon; the counts (wake-ups, system calls, frames lost and
// where, overruns, bytes) are what carries over to the device.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/LinkProtocol.h"
#include "tools/controller/EmulatedController.h"
#include "tools/controller/ShellSession.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, std::string>;

constexpr auto kCommandWait = 10min;
constexpr unsigned kBurstFrames = 1000;
constexpr size_t kBurstPayload = 16;
// The paced runs: payloads, and how many frames of each.
constexpr size_t kPayloads[] = {0, 16, 124, 1280};
constexpr unsigned kCounts[] = {1000, 10000};
// The rate the host's daemon sets its pseudo-terminal to (its default).
constexpr uint32_t kHostRate = 921600;
// How long the system calls of a burst and of idling are traced.
constexpr unsigned kTraceSeconds = 6;
// The line taken away in the controller: how many returns of each way, and
// how long the daemon's idle cost is measured while the line stays away.
constexpr unsigned kReturns = 20;
constexpr unsigned kGoneIdleSeconds = 10;

// The value after `name` in a line of "NAME VALUE" pairs ("" when absent).
std::string field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        // Whole words are compared, so asking for "overruns" does not stop at "uart-overruns" in
        // the driver's counters.
        if (word == name) {
            in >> word;
            return word;
        }
    }
    return "";
}

// An absent figure counts as 0, so a probe that printed nothing shows up as "0 of 1000" and does
// not end the run. Text after the number, such as a newline, is ignored.
double number(const std::string& text) {
    return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr);
}

std::string fixed(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One place the daemon runs in: its shell, and the simulator on its line.
struct Place {
    // Lets measure run the same commands wherever the daemon is. The simulator is borrowed: it
    // must stay open for as long as the place is in use.
    std::string name;
    std::function<ShellSession::Result(const std::string&)> run;
    TembroSim* sim;
    bool isController;

    // A failed command is reported on stderr, but its output is still returned and the run goes
    // on, so the figures drawn from it may be empty.
    std::string ok(const std::string& command) {
        const ShellSession::Result result = run(command);
        if (!result.finished || result.status != 0) {
            fprintf(stderr, "%s: '%s' failed:\n%s", name.c_str(), command.c_str(),
                    result.text().c_str());
        }
        return result.text();
    }
};

// Shows that the daemon reads the line by sending a frame of a type it has no callback for and
// looking for its complaint in the log. Without this, the first measurements could start before
// the daemon is listening.
void syncLink(Place& place) {
    static uint16_t probe = 0x0F00;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Each attempt takes a new type, and the counter carries on from one place to the next, so
        // a log line from an earlier attempt cannot pass for an answer to this one. The first type
        // tried is 0F01.
        ++probe;
        char expected[64];
        snprintf(expected, sizeof expected, "no callback for type %04X", probe);
        place.sim->sendFrame(probe, {});
        // Uses run and not ok, since a miss here is expected and only leads to another attempt.
        if (place.run("waitfor 10 grep -q '" + std::string(expected) + "' \"$TEMBRO_LOG\"")
                .status == 0) {
            return;
        }
    }
    // Only a message: measure carries on after it.
    fprintf(stderr, "%s: the daemon never read the line\n", place.name.c_str());
}

// What the place counts before and after a run: the driver's overruns, the
// frames dropped at kvp's queue, the guest's timer interrupts and clock,
// and this host's clock.
struct Marks {
    double overruns = 0;
    double queueDrops = 0;
    double timerInterrupts = 0;
    double uptime = 0;
    Clock::time_point hostTime;
};

Marks mark(Place& place) {
    Marks marks;
    const std::string text = place.ok(
        "echo queue $(counter kvp.dropped_queue_full) overruns $(sed -n 's/.* overruns "
        "\\([0-9]*\\) .*/\\1/p' /proc/tembro_driver_counters 2>/dev/null) timer $(awk '/timer/ "
        "{ n += $2 } END { print n }' /proc/interrupts) uptime $(cut -d' ' -f1 /proc/uptime)");
    marks.hostTime = Clock::now();
    marks.queueDrops = number(field(text, "queue"));
    marks.overruns = number(field(text, "overruns"));
    marks.timerInterrupts = number(field(text, "timer"));
    marks.uptime = number(field(text, "uptime"));
    return marks;
}

// One run of standing frames to kvp, numbered, and where those lost went.
struct StandingResult {
    std::string label;
    unsigned sent = 0;
    size_t payload = 0;
    std::string listener;  // tembroprobe listen's line
    double driverLost = 0;
    double queueLost = 0;
    double overrunBytes = 0;
    double timerPerSecond = 0;
    double clockBehind = 0;
};

StandingResult standing(Place& place, const std::string& label, size_t payload, unsigned count,
                        uint32_t pace) {
    StandingResult result;
    result.label = label;
    result.sent = count;
    result.payload = payload;
    place.ok("tembroprobe listen kvp " + std::to_string(count) +
             " 300 $(cat \"$TEMBRO_PID\") >/tmp/bench-listen.out 2>&1 &"
             " echo $! >/tmp/bench-listen.pid");
    place.ok("waitfor 120 test -S " +
             tembro::clients::kKvp.ownSocketPath(place.isController ? "/tmp" : TEMBRO_SOCKET_DIR));
    const Marks before = mark(place);
    place.sim->setPace(pace);
    place.sim->sendBurst(tembro::message::kKvpEvent, std::vector<uint8_t>(payload, 0x5A), count,
                         true);
    result.listener = place.ok("wait $(cat /tmp/bench-listen.pid); cat /tmp/bench-listen.out");
    const Marks after = mark(place);
    const double frameBytes = static_cast<double>(tembro::frame::kHeaderLength + payload);
    result.overrunBytes = after.overruns - before.overruns;
    // A byte lost in the driver costs the frame it falls in (the reader
    // finds its way back at the next header): at least the whole frames
    // those bytes make, at most one frame a byte.
    result.driverLost = result.overrunBytes / frameBytes;
    result.queueLost = after.queueDrops - before.queueDrops;
    const double hostSeconds =
        std::chrono::duration<double>(after.hostTime - before.hostTime).count();
    result.timerPerSecond =
        hostSeconds > 0 ? (after.timerInterrupts - before.timerInterrupts) / hostSeconds : 0;
    result.clockBehind = hostSeconds - (after.uptime - before.uptime);
    return result;
}

// Round trips of `bytes`, through the daemon and then direct.
void roundTrips(Place& place, unsigned count, unsigned bytes, bool direct, Figures& out) {
    const std::string text =
        place.ok(std::string("tembroprobe ") + (direct ? "rtt-direct " : "rtt ") +
                 std::to_string(count) + " " + std::to_string(bytes));
    const std::string key = "rtt " + std::to_string(bytes) + " B ";
    out[key + (direct ? "direct" : "daemon") + " median/p99 us"] =
        field(text, "median_us") + " / " + field(text, "p99_us");
    out[key + (direct ? "direct" : "daemon") + " lost"] = field(text, "lost");
}

struct Measured {
    Figures figures;
    std::vector<StandingResult> runs;
    std::string threads;
    std::string idleThreads;
    std::string burstCalls;
    std::string idleCalls;
    double callsPerFrame = 0;
    // The line taken away (tembroprobe returns; idle while it stays away).
    std::string returnsAfterReload;
    std::string returnsAfterReset;
    std::string idleWhileGone;
};

// The system calls of kvp's standing frames: a traced burst less a traced
// idle window as long, per frame delivered.
void systemCalls(Place& place, uint32_t rate, Measured& measured) {
    const std::string pid = "$(cat \"$TEMBRO_PID\")";
    const std::string seconds = std::to_string(kTraceSeconds);
    measured.idleCalls = place.ok("tembroprobe syscalls " + pid + " " + seconds);
    place.ok("tembroprobe syscalls " + pid + " " + seconds +
             " >/tmp/bench-calls.out 2>&1 & echo $! >/tmp/bench-calls.pid; sleep 1");
    const StandingResult traced = standing(place, "traced", kBurstPayload, kBurstFrames, rate);
    measured.burstCalls = place.ok("wait $(cat /tmp/bench-calls.pid); cat /tmp/bench-calls.out");
    const double delivered = number(field(traced.listener, "received"));
    if (delivered > 0) {
        measured.callsPerFrame = (number(field(measured.burstCalls, "syscalls")) -
                                  number(field(measured.idleCalls, "syscalls"))) /
                                 delivered;
    }
    measured.figures["traced 1000 x 16 B: delivered"] = fixed(delivered, 0);
}

// The driver's module unloaded and loaded again, and the driver reset, each
// kReturns times: from the line's return to the first reply; then the
// daemon's idle cost while the module stays unloaded.
void lineAway(Place& place, Measured& measured) {
    const std::string count = std::to_string(kReturns);
    measured.returnsAfterReload = place.ok("tembroprobe returns " + count + " reload");
    measured.returnsAfterReset = place.ok("tembroprobe returns " + count + " reset");
    // Once the daemon has said this absence began (its log holds the
    // earlier ones too), and a second more for it to settle in its back-off.
    place.ok(
        "before=$(grep -c 'TC-LINE: the line is gone' \"$TEMBRO_LOG\");"
        " rmmod tembro_driver && waitfor 10 sh -c \"[ \\$(grep -c 'TC-LINE: the line is gone'"
        " '$TEMBRO_LOG') -gt $before ]\" && sleep 1");
    measured.idleWhileGone =
        place.ok("tembroprobe idle $(cat \"$TEMBRO_PID\") " + std::to_string(kGoneIdleSeconds));
    place.ok("insmod /lib/modules/tembro_driver.ko");
    syncLink(place);
}

Measured measure(Place& place) {
    Measured measured;
    Figures& out = measured.figures;
    place.ok("daemon_start");
    syncLink(place);
    // The rate the daemon set, which the co-processor's side paces at.
    uint32_t rate = kHostRate;
    if (place.isController) {
        rate = static_cast<uint32_t>(
            number(field(place.ok("cat /proc/tembro_driver_counters"), "rate")));
    }
    out["line rate bit/s (paced at it)"] = std::to_string(rate);
    place.sim->setPace(rate);
    const std::string pid = "$(cat \"$TEMBRO_PID\")";
    const std::string idle = place.ok("tembroprobe idle " + pid + " 10");
    out["idle CPU %"] = field(idle, "cpu_percent");
    out["idle wake-ups/s"] = field(idle, "wakeups_per_s");
    measured.idleThreads = field(idle, "threads");
    out["daemon resident KiB, idle"] = field(place.ok("cat /proc/" + pid + "/status"), "VmRSS:");
    measured.threads = place.ok("tembroprobe threads " + pid);
    roundTrips(place, 300, 4, false, out);
    roundTrips(place, 100, 1280, false, out);

    measured.runs.push_back(standing(place, "unpaced burst", kBurstPayload, kBurstFrames, 0));
    const std::vector<std::pair<std::string, uint32_t>> rates =
        place.isController
            ? std::vector<std::pair<std::string, uint32_t>>{{"1x", rate}, {"0.5x", rate / 2}}
            : std::vector<std::pair<std::string, uint32_t>>{{"1x", rate}};
    for (const auto& [share, pace] : rates) {
        for (const size_t payload : kPayloads) {
            for (const unsigned count : kCounts) {
                if (!place.isController && count > kCounts[0]) {
                    continue;
                }
                measured.runs.push_back(standing(place, share + " line", payload, count, pace));
            }
        }
    }
    if (place.isController) {
        systemCalls(place, rate, measured);
        lineAway(place, measured);
    }
    place.sim->setPace(rate);
    const std::string status = place.ok("cat /proc/" + pid + "/status");
    out["daemon resident KiB, after the runs"] = field(status, "VmRSS:");
    out["daemon address space KiB"] = field(status, "VmSize:");
    out["daemon on disk bytes"] = place.ok("wc -c <$(command -v tembrocommd)");
    if (place.isController) {
        const std::string driver = place.ok("cat /proc/tembro_driver_counters");
        out["driver overruns, whole run"] = field(driver, "overruns");
        out["driver uart-overruns"] = field(driver, "uart-overruns");
        out["driver empty reads"] = field(driver, "empty-reads");
        // The plug-in in the effect host stand-in, paced as on the device:
        // what of its mappings is resident once it has rendered a while.
        const std::string plugin = "/usr/lib/tembro/plugins/libretrobarspectrum.so";
        out["plug-in on disk bytes"] = place.ok("wc -c <" + plugin);
        place.ok("fxhost " + plugin +
                 " --layout /usr/share/tembro/layouts/wide120.json --signal beat --seconds 60"
                 " --live >/dev/null 2>&1 & echo $! >/tmp/fxhost.pid");
        place.ok(
            "waitfor 60 grep -q libretrobarspectrum /proc/$(cat /tmp/fxhost.pid)/maps"
            " && sleep 3");
        out["plug-in resident KiB"] = place.ok(
            "awk '/^[0-9a-f]+-[0-9a-f]+ / { mine = /libretrobarspectrum/ }"
            " mine && /^Rss:/ { kib += $2 } END { print kib }' /proc/$(cat /tmp/fxhost.pid)/smaps");
        out["fxhost resident KiB"] =
            field(place.ok("cat /proc/$(cat /tmp/fxhost.pid)/status"), "VmRSS:");
        place.ok("kill $(cat /tmp/fxhost.pid); wait $(cat /tmp/fxhost.pid) 2>/dev/null; true");
    }
    place.ok("daemon_stop");
    roundTrips(place, 300, 4, true, out);
    roundTrips(place, 100, 1280, true, out);
    for (auto& entry : out) {
        while (!entry.second.empty() &&
               (entry.second.back() == '\n' || entry.second.back() == ' ')) {
            entry.second.pop_back();
        }
    }
    return measured;
}

// Takes the part before the slash: "850 / 1900" gives 850, and a pair with nothing before the
// slash gives 0.
double medianOf(const std::string& pair) {
    return number(pair.substr(0, pair.find('/')));
}

void printRuns(const std::string& where, const Measured& measured) {
    printf(
        "\nStanding frames to kvp in the %s, numbered, kvp listening through libtembrolink\n"
        "(tembroprobe listen). lost: at the driver (its overrun bytes as frames: at least\n"
        "the whole frames they make), at kvp's queue (kvp.dropped_queue_full), elsewhere (the\n"
        "rest); order: frames numbered at or below one before them (\"-\": no payload to\n"
        "number); CPU: the daemon's and\n"
        "the listener's share of the core from the first frame to the last, and the core's\n"
        "busy share (\"-\": all came within one of the listener's measures, 250 ms); us/f,\n"
        "wake/f: the daemon's CPU time (us) and context switches per frame delivered; timer/s,\n"
        "behind: the guest's timer interrupts a second and how far its clock fell behind\n"
        "this host's over the run.\n",
        where.c_str());
    printf("%-14s %6s %6s %11s %7s %7s %7s %6s %7s %7s %7s %6s %6s %9s %6s\n", "run", "bytes",
           "sent", "delivered", "driver", "queue", "else", "order", "daemon%", "listen%", "busy%",
           "us/f", "wake/f", "timer/s", "behind");
    for (const StandingResult& run : measured.runs) {
        const std::string& l = run.listener;
        const double delivered = number(field(l, "received"));
        const double elsewhere =
            std::max(0.0, run.sent - delivered - run.queueLost - run.driverLost);
        const std::string order =
            run.payload == 0
                ? "-"
                : (field(l, "backwards") == "0" ? "ok" : field(l, "backwards") + " back");
        // A run whose frames all came within one of the listener's measures
        // has no span to share out.
        const bool spanned = number(field(l, "seconds")) > 0;
        const auto share = [&](const char* name) { return spanned ? field(l, name) : "-"; };
        const std::string usPerFrame =
            spanned && delivered > 0 ? fixed(number(field(l, "daemon_cpu_percent")) / 100.0 *
                                                 number(field(l, "seconds")) * 1e6 / delivered,
                                             0)
                                     : "-";
        const std::string switchesPerFrame =
            spanned && delivered > 0 ? fixed(number(field(l, "daemon_switches")) / delivered, 2)
                                     : "-";
        printf("%-14s %6zu %6u %11s %7s %7s %7s %6s %7s %7s %7s %6s %6s %9s %6s\n",
               run.label.c_str(), run.payload, run.sent, fixed(delivered, 0).c_str(),
               fixed(run.driverLost, run.driverLost > 0 && run.driverLost < 10 ? 1 : 0).c_str(),
               fixed(run.queueLost, 0).c_str(), fixed(elsewhere, 0).c_str(), order.c_str(),
               share("daemon_cpu_percent").c_str(), share("listener_cpu_percent").c_str(),
               share("core_busy_percent").c_str(), usPerFrame.c_str(), switchesPerFrame.c_str(),
               fixed(run.timerPerSecond, 0).c_str(), fixed(run.clockBehind, 2).c_str());
    }
}

void printLineAway(const Measured& device) {
    printf(
        "\nThe line taken away in the controller, %u times each way: the driver's module\n"
        "unloaded for 300 ms to 1.3 s and loaded again, and the driver reset (its file\n"
        "fails until opened again). return: from the module loaded again (or the reset)\n"
        "to the first reply to c1, which asks every 2 ms (tembroprobe returns); then the\n"
        "daemon's idle cost while the module stays unloaded, over %u s.\n",
        kReturns, kGoneIdleSeconds);
    printf("%-34s %-18s %-18s\n", "figure", "controller", "target");
    const auto returns = [](const std::string& text) {
        return fixed(number(field(text, "median_us")) / 1000.0, 1) + " / " +
               fixed(number(field(text, "worst_us")) / 1000.0, 1) + " (" + field(text, "lost") +
               " unanswered)";
    };
    printf("%-34s %-18s %-18s\n", "return after a reload, median/worst ms",
           returns(device.returnsAfterReload).c_str(), "<= 100 / <= 1000");
    printf("%-34s %-18s %-18s\n", "return after a reset, median/worst ms",
           returns(device.returnsAfterReset).c_str(), "<= 100 / <= 1000");
    printf("%-34s %-18s %-18s\n", "idle while gone, CPU %",
           field(device.idleWhileGone, "cpu_percent").c_str(), "<= 0.5");
    printf("%-34s %-18s %-18s\n", "idle while gone, wake-ups/s",
           field(device.idleWhileGone, "wakeups_per_s").c_str(), "-");
    printf("idle while gone, wake-ups/s by thread: %s\n",
           field(device.idleWhileGone, "threads").c_str());
}

void print(const Measured& device, const Measured& host) {
    printf(
        "\nThe daemon in the emulated controller beside the same run on this host's\n"
        "pseudo-terminal. Emulated times are the emulator's: compare the ratios to the\n"
        "direct program of the same place; counts carry over to the device.\n\n");
    printf("%-38s %-22s %-22s\n", "figure", "controller (emulated)", "host pseudo-terminal");
    for (const auto& [name, value] : device.figures) {
        const auto there = host.figures.find(name);
        printf("%-38s %-22s %-22s\n", name.c_str(), value.c_str(),
               there == host.figures.end() ? "-" : there->second.c_str());
    }
    for (const char* bytes : {"4", "1280"}) {
        const std::string key = std::string("rtt ") + bytes + " B ";
        const auto ratio = [&](const Figures& f) {
            const auto direct = f.find(key + "direct median/p99 us");
            const auto daemon = f.find(key + "daemon median/p99 us");
            if (direct == f.end() || daemon == f.end() || medianOf(direct->second) <= 0) {
                return 0.0;
            }
            return medianOf(daemon->second) / medianOf(direct->second);
        };
        printf("%-38s %-22s %-22s\n", (key + "median daemon/direct").c_str(),
               (fixed(ratio(device.figures), 3) + "x").c_str(),
               (fixed(ratio(host.figures), 3) + "x").c_str());
    }
    printf("\nidle wake-ups/s by thread: controller %s; host %s\n", device.idleThreads.c_str(),
           host.idleThreads.c_str());
    printf(
        "\nthe daemon's threads (name, stack room below where it waits, deepest it went), "
        "controller:\n%s",
        device.threads.c_str());
    printf("host:\n%s", host.threads.c_str());
    printf(
        "\nsystem calls in the controller, traced %u s (the trace slows the daemon: counts, "
        "not times):\n  idle:  %s  1000 x 16 B at the line rate: %s  per frame delivered, "
        "less idle: %.2f\n",
        kTraceSeconds, device.idleCalls.c_str(), device.burstCalls.c_str(), device.callsPerFrame);
    printRuns("controller", device);
    printRuns("host's pseudo-terminal", host);
    printLineAway(device);
}

// The files of one image's tree and their sizes.
std::vector<std::pair<std::string, long long>> gFiles;

int addFile(const char* path, const struct stat* st, int kind, struct FTW*) {
    if (kind == FTW_F) {
        gFiles.emplace_back(path, static_cast<long long>(st->st_size));
    }
    return 0;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Each file of each image that scripts/device-image.sh made, and the
// deliverables' own files against their budget.
void printImages(const std::string& imageDir) {
    printf("\nThe images (make device-image; file sizes in bytes, as unpacked):\n");
    const long long kernel = fileSize(imageDir + "/vmlinuz");
    for (const char* image : {"firmware", "test"}) {
        const std::string tree = imageDir + "/" + image;
        gFiles.clear();
        nftw(tree.c_str(), addFile, 16, FTW_PHYS);
        std::sort(gFiles.begin(), gFiles.end());
        long long unpacked = 0;
        printf("\n%s image (%s):\n", image, tree.c_str());
        for (const auto& [path, size] : gFiles) {
            printf("  %10lld  %s\n", size, path.substr(tree.size()).c_str());
            unpacked += size;
        }
        const long long packed = fileSize(imageDir + "/" + image + ".cpio.gz");
        printf(
            "  %zu files, %lld bytes unpacked; initramfs %lld bytes packed, kernel %lld, "
            "image %lld\n",
            gFiles.size(), unpacked, packed, kernel, packed + kernel);
    }
    const std::string firmware = imageDir + "/firmware";
    long long own = 0;
    printf("\nthe deliverables' own files (target <= 1 MiB together):\n");
    for (const char* file :
         {"/usr/sbin/tembrocommd", "/usr/lib/tembro/plugins/libretrobarspectrum.so",
          "/usr/lib/libtembrolink.so.1"}) {
        struct stat st {};
        if (stat((firmware + file).c_str(), &st) == 0) {
            printf("  %10lld  %s\n", static_cast<long long>(st.st_size), file);
            own += st.st_size;
        }
    }
    printf("  %10lld  together (%.2f MiB)\n", own, static_cast<double>(own) / 1048576.0);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char scratchTemplate[] = "/tmp/tembro-bdev.XXXXXX";
    const std::string scratch = mkdtemp(scratchTemplate);
    const std::string functions =
        std::string(TEMBRO_BENCH_SOURCE_DIR) + "/tools/controller/guest/tembro-device.sh";

    // The controller.
    EmulatedController controller(TEMBRO_DEVICE_IMAGE_DIR, scratch);
    std::string error;
    const auto booting = Clock::now();
    if (!controller.boot(std::chrono::seconds(600), &error)) {
        fprintf(stderr, "bench_device: %s\n", error.c_str());
        return 1;
    }
    printf("booted in %lld s\n",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - booting).count()));
    TembroSim guestSim([](const std::string&) {});
    guestSim.keepReceivedFrames(false);
    if (!guestSim.openLine(controller.linePath(), &error)) {
        fprintf(stderr, "bench_device: %s\n", error.c_str());
        return 1;
    }
    Place device{"controller",
                 [&](const std::string& command) { return controller.run(command, kCommandWait); },
                 &guestSim, true};
    const Measured onDevice = measure(device);
    guestSim.close();
    controller.shutdown();

    // The host, with this tree's programs and their scratch paths.
    ShellSession shell;
    const std::string socketDir = TEMBRO_SOCKET_DIR;
    system(("mkdir -p " + socketDir).c_str());
    if (!shell.start(
            {"env", "PATH=" + std::string(TEMBRO_BENCH_BIN_DIR) + ":" + getenv("PATH"),
             "TEMBRO_LOG=" + scratch + "/daemon.log", "TEMBRO_PID=" + scratch + "/daemon.pid",
             "STOWAGE_DIR=" + scratch + "/stowage", "sh", "-s"},
            ". " + functions + "; echo @@ready", "@@ready", 30s, &error)) {
        fprintf(stderr, "bench_device: %s\n", error.c_str());
        return 1;
    }
    TembroSim hostSim([](const std::string&) {});
    hostSim.keepReceivedFrames(false);
    if (!hostSim.open(TEMBRO_DEVICE_PATH, &error)) {
        fprintf(stderr, "bench_device: %s\n", error.c_str());
        return 1;
    }
    Place host{"host", [&](const std::string& command) { return shell.run(command, kCommandWait); },
               &hostSim, false};
    const Measured onHost = measure(host);
    shell.stop("exit", 10s);
    hostSim.close();

    print(onDevice, onHost);
    printImages(TEMBRO_DEVICE_IMAGE_DIR);
    system(("rm -rf " + scratch).c_str());
    return 0;
}
