// bench_device: the daemon's figures from inside the emulated controller (a
// MIPS 24Kc, one core, /proc/tembro_driver over the emulated UART), beside
// the same run on this host with the daemon on a pseudo-terminal. Each place
// runs the same shell commands (tools/controller/guest/tembro-device.sh and
// tembroprobe) against the simulator on its line. Under emulation absolute
// times mean little: times are given as ratios to a direct program in the
// same place, which talks to the line without the daemon; the counts (wake-
// ups, frames lost, overruns, bytes) are what carries over to the device.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/LinkProtocol.h"
#include "tools/controller/EmulatedController.h"
#include "tools/controller/ShellSession.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

using namespace std::chrono_literals;
using Figures = std::map<std::string, std::string>;

constexpr auto kCommandWait = 10min;
constexpr unsigned kBurstFrames = 1000;
constexpr unsigned kPacedFrames = 1000;
constexpr size_t kStandingPayload = 16;
constexpr auto kPacing = 2ms;

// The value after `name` in a line of "NAME VALUE" pairs ("" when absent).
std::string field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == name) {
            in >> word;
            return word;
        }
    }
    return "";
}

double number(const std::string& text) {
    return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr);
}

std::vector<uint8_t> numbered(uint32_t n) {
    std::vector<uint8_t> payload(kStandingPayload, 0x5A);
    for (size_t i = 0; i < 4; ++i) {
        payload[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    return payload;
}

// One place the daemon runs in: its shell, and the simulator on its line.
struct Place {
    std::string name;
    std::function<ShellSession::Result(const std::string&)> run;
    TembroSim* sim;
    bool isController;

    std::string ok(const std::string& command) {
        const ShellSession::Result result = run(command);
        if (!result.finished || result.status != 0) {
            fprintf(stderr, "%s: '%s' failed:\n%s", name.c_str(), command.c_str(),
                    result.text().c_str());
        }
        return result.text();
    }
};

void syncLink(Place& place) {
    static uint16_t probe = 0x0F00;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ++probe;
        char expected[64];
        snprintf(expected, sizeof expected, "no callback for type %04X", probe);
        place.sim->sendFrame(probe, {});
        if (place.run("waitfor 10 grep -q '" + std::string(expected) + "' \"$TEMBRO_LOG\"")
                .status == 0) {
            return;
        }
    }
    fprintf(stderr, "%s: the daemon never read the line\n", place.name.c_str());
}

// Standing frames to kvp, as one burst or paced; "delivered" and "lost".
void standing(Place& place, bool burst, Figures& out) {
    const unsigned count = burst ? kBurstFrames : kPacedFrames;
    const std::string before = place.ok("counter kvp.dropped_queue_full");
    place.ok("tembroprobe listen kvp " + std::to_string(count) +
             " 300 >/tmp/bench-listen.out 2>&1 & echo $! >/tmp/bench-listen.pid");
    place.ok("waitfor 120 test -S " +
             tembro::clients::kKvp.ownSocketPath(place.isController ? "/tmp" : TEMBRO_SOCKET_DIR));
    if (burst) {
        place.sim->sendBurst(tembro::message::kKvpEvent, numbered(0), count);
    } else {
        for (unsigned i = 0; i < count; ++i) {
            place.sim->sendFrame(tembro::message::kKvpEvent, numbered(i));
            std::this_thread::sleep_for(kPacing);
        }
    }
    const std::string got =
        place.ok("wait $(cat /tmp/bench-listen.pid); cat /tmp/bench-listen.out");
    const std::string after = place.ok("counter kvp.dropped_queue_full");
    const std::string kind = burst ? "burst" : "paced";
    const unsigned delivered = static_cast<unsigned>(number(field(got, "received")));
    out[kind + " delivered"] = std::to_string(delivered) + " of " + std::to_string(count);
    out[kind + " lost at the client's queue"] =
        std::to_string(static_cast<long>(number(after) - number(before)));
}

// Round trips of `bytes`, through the daemon and then direct.
void roundTrips(Place& place, unsigned count, unsigned bytes, bool direct, Figures& out) {
    const std::string text =
        place.ok(std::string("tembroprobe ") + (direct ? "rtt-direct " : "rtt ") +
                 std::to_string(count) + " " + std::to_string(bytes));
    const std::string mode = direct ? "rtt-direct" : "rtt";
    const std::string key = "rtt " + std::to_string(bytes) + " B ";
    out[key + (direct ? "direct" : "daemon") + " median/p99 us"] =
        field(text, "median_us") + " / " + field(text, "p99_us");
    out[key + (direct ? "direct" : "daemon") + " lost"] = field(text, "lost");
}

Figures measure(Place& place) {
    Figures out;
    place.ok("daemon_start");
    syncLink(place);
    const std::string idle = place.ok("tembroprobe idle $(cat \"$TEMBRO_PID\") 10");
    out["idle CPU %"] = field(idle, "cpu_percent");
    out["idle wake-ups/s"] = field(idle, "wakeups_per_s");
    roundTrips(place, 300, 4, false, out);
    roundTrips(place, 100, 1280, false, out);
    standing(place, true, out);
    standing(place, false, out);
    const std::string status = place.ok("cat /proc/$(cat \"$TEMBRO_PID\")/status");
    out["daemon resident KiB"] = field(status, "VmRSS:");
    out["daemon on disk bytes"] = place.ok("wc -c <$(command -v tembrocommd)");
    if (place.isController) {
        const std::string driver = place.ok("cat /proc/tembro_driver_counters");
        out["driver overruns"] = field(driver, "overruns");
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
    return out;
}

double medianOf(const std::string& pair) {
    return number(pair.substr(0, pair.find('/')));
}

void print(const Figures& device, const Figures& host) {
    printf(
        "\nThe daemon in the emulated controller beside the same run on this host's\n"
        "pseudo-terminal. Emulated times are the emulator's: compare the ratios to the\n"
        "direct program of the same place; counts carry over to the device.\n\n");
    printf("%-38s %-22s %-22s\n", "figure", "controller (emulated)", "host pseudo-terminal");
    for (const auto& [name, value] : device) {
        const auto there = host.find(name);
        printf("%-38s %-22s %-22s\n", name.c_str(), value.c_str(),
               there == host.end() ? "-" : there->second.c_str());
    }
    for (const char* bytes : {"4", "1280"}) {
        const std::string key = std::string("rtt ") + bytes + " B ";
        const auto ratio = [&](const Figures& f) {
            const double direct = medianOf(f.at(key + "direct median/p99 us"));
            return direct > 0 ? medianOf(f.at(key + "daemon median/p99 us")) / direct : 0.0;
        };
        printf("%-38s %-22s %-22s\n", (key + "median daemon/direct").c_str(),
               (std::to_string(ratio(device)).substr(0, 5) + "x").c_str(),
               (std::to_string(ratio(host)).substr(0, 5) + "x").c_str());
    }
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
    const auto booting = std::chrono::steady_clock::now();
    if (!controller.boot(std::chrono::seconds(600), &error)) {
        fprintf(stderr, "bench_device: %s\n", error.c_str());
        return 1;
    }
    printf("booted in %lld s\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - booting)
                                      .count()));
    TembroSim guestSim([](const std::string&) {});
    guestSim.keepReceivedFrames(false);
    if (!guestSim.openLine(controller.linePath(), &error)) {
        fprintf(stderr, "bench_device: %s\n", error.c_str());
        return 1;
    }
    Place device{"controller",
                 [&](const std::string& command) { return controller.run(command, kCommandWait); },
                 &guestSim, true};
    const Figures onDevice = measure(device);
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
    const Figures onHost = measure(host);
    shell.stop("exit", 10s);
    hostSim.close();

    print(onDevice, onHost);
    system(("rm -rf " + scratch).c_str());
    return 0;
}
