// tembroprobe: measures the daemon and its line from inside the controller,
// for the device tests and the device benchmark. One mode per run:
//   tembroprobe listen CLIENT COUNT SECONDS   frames (or the border router's
//       payloads) to CLIENT until COUNT came, SECONDS passed before the
//       first, or 10 s passed without one after it
//   tembroprobe rtt COUNT BYTES               closed-loop round trips of c1
//       through the daemon
//   tembroprobe rtt-direct COUNT BYTES        the same straight on the
//       serial driver's file, with the daemon stopped
//   tembroprobe idle PID SECONDS              the CPU share and wake-ups of
//       PID's threads over SECONDS
// Each prints one line of "NAME VALUE" pairs.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "toolcli/ToolCommandLine.h"
#include "tools/tembroclient/ClientSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
// The request type of the round trips: one the co-processor answers and
// that no client takes unasked.
constexpr uint16_t kRequestType = 0x0201;
// How long one round trip may take before it counts as lost.
constexpr int kReplyWaitMs = 2000;
// How often the direct program looks at a driver file that has no poll.
constexpr auto kDirectLook = std::chrono::microseconds(50);
// A listener that got frames and then none for this long has all there is.
constexpr auto kListenQuiet = std::chrono::seconds(10);

std::string socketDir() {
    return TEMBRO_SOCKET_DIR;
}

// Sequence numbers in the first four payload bytes, as the device tests
// send paced frames: "breaks" counts frames whose number is not the one
// after the previous frame's.
struct Sequence {
    bool started = false;
    uint32_t last = 0;
    unsigned breaks = 0;

    void see(const uint8_t* payload, size_t length) {
        if (length < 4) {
            return;
        }
        const uint32_t number = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                                (uint32_t{payload[2]} << 8) | payload[3];
        if (started && number != last + 1) {
            ++breaks;
        }
        started = true;
        last = number;
    }
};

int listen(const std::string& name, unsigned count, unsigned seconds) {
    const tembro::LocalClient* client = tembro::clients::find(name);
    if (client == nullptr) {
        fprintf(stderr, "tembroprobe: no client %s\n", name.c_str());
        return 2;
    }
    ClientSocket socket;
    std::string error;
    if (!socket.open(client->ownSocketPath(socketDir()), error)) {
        fprintf(stderr, "tembroprobe: %s\n", error.c_str());
        return 1;
    }
    const bool frames = client->speaks == tembro::LocalClient::Speaks::Frames;
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<uint8_t> buffer(tembro::frame::kMaxLength + 1);
    unsigned received = 0;
    unsigned long long bytes = 0;
    Sequence sequence;
    while (received < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        const long n = socket.receive(buffer.data(), buffer.size(), static_cast<int>(left.count()));
        if (n < 0) {
            break;
        }
        if (n == ClientSocket::kNothing) {
            continue;
        }
        ++received;
        deadline = Clock::now() + kListenQuiet;
        bytes += static_cast<unsigned long long>(n);
        const size_t skip = frames ? tembro::frame::kHeaderLength : 0;
        if (static_cast<size_t>(n) >= skip) {
            sequence.see(buffer.data() + skip, static_cast<size_t>(n) - skip);
        }
    }
    printf("received %u bytes %llu breaks %u\n", received, bytes, sequence.breaks);
    return 0;
}

struct Times {
    std::vector<double> us;
    unsigned lost = 0;

    void print(const char* what) {
        std::sort(us.begin(), us.end());
        const auto at = [this](double share) {
            return us.empty() ? 0.0
                              : us[std::min(us.size() - 1, static_cast<size_t>(share * us.size()))];
        };
        printf("%s %zu lost %u median_us %.0f p99_us %.0f\n", what, us.size(), lost, at(0.5),
               at(0.99));
    }
};

std::vector<uint8_t> request(unsigned bytes, unsigned number) {
    std::vector<uint8_t> payload(bytes);
    for (unsigned i = 0; i < bytes; ++i) {
        payload[i] = static_cast<uint8_t>(number + i);
    }
    return tembro::frame::encode(kRequestType, payload);
}

int roundTrips(unsigned count, unsigned bytes) {
    const tembro::LocalClient& c1 = tembro::clients::kC1;
    ClientSocket socket;
    std::string error;
    if (!socket.open(c1.ownSocketPath(socketDir()), error)) {
        fprintf(stderr, "tembroprobe: %s\n", error.c_str());
        return 1;
    }
    Times times;
    std::vector<uint8_t> reply(tembro::frame::kMaxLength + 1);
    for (unsigned i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = request(bytes, i);
        const auto sent = Clock::now();
        if (!socket.sendTo(c1.daemonSocketPath(socketDir()), frame.data(), frame.size(), error)) {
            fprintf(stderr, "tembroprobe: %s\n", error.c_str());
            return 1;
        }
        const long n = socket.receive(reply.data(), reply.size(), kReplyWaitMs);
        if (n != static_cast<long>(frame.size())) {
            ++times.lost;
            continue;
        }
        times.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    times.print("rtt");
    return 0;
}

int directRoundTrips(unsigned count, unsigned bytes) {
    const int fd = open(TEMBRO_DEVICE_PATH, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "tembroprobe: %s: %s\n", TEMBRO_DEVICE_PATH, strerror(errno));
        return 1;
    }
    Times times;
    std::vector<uint8_t> reply(tembro::frame::kMaxLength);
    for (unsigned i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = request(bytes, i);
        const auto sent = Clock::now();
        size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                std::this_thread::sleep_for(kDirectLook);
            }
        }
        const auto deadline = sent + std::chrono::milliseconds(kReplyWaitMs);
        size_t got = 0;
        while (got < frame.size() && Clock::now() < deadline) {
            const ssize_t n = read(fd, reply.data() + got, frame.size() - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else {
                std::this_thread::sleep_for(kDirectLook);
            }
        }
        if (got < frame.size()) {
            ++times.lost;
            continue;
        }
        times.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    close(fd);
    times.print("rtt-direct");
    return 0;
}

// CPU ticks (user and system) and context switches of every thread of `pid`.
bool threadUse(const std::string& pid, unsigned long long* ticks, unsigned long long* switches) {
    *ticks = 0;
    *switches = 0;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    // The fields after the command name, which may hold blanks: utime is
    // the 14th field, stime the 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            *ticks += std::stoull(field);
        }
    }
    const std::string tasks = "/proc/" + pid + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                *switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    closedir(dir);
    return true;
}

int idle(const std::string& pid, unsigned seconds) {
    unsigned long long ticksBefore = 0, switchesBefore = 0, ticksAfter = 0, switchesAfter = 0;
    const auto start = Clock::now();
    if (!threadUse(pid, &ticksBefore, &switchesBefore)) {
        fprintf(stderr, "tembroprobe: no process %s\n", pid.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (!threadUse(pid, &ticksAfter, &switchesAfter)) {
        fprintf(stderr, "tembroprobe: process %s ended\n", pid.c_str());
        return 1;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    printf("cpu_percent %.3f wakeups_per_s %.1f\n",
           100.0 * static_cast<double>(ticksAfter - ticksBefore) * tick / elapsed,
           static_cast<double>(switchesAfter - switchesBefore) / elapsed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ToolCommandLine line("tembroprobe",
                         "Measures the daemon and its line from inside the controller; prints one\n"
                         "line of NAME VALUE pairs.",
                         "Exit status: 0 measured, 1 a socket, the driver file or the process\n"
                         "could not be used, 2 bad use.");
    CLI::App& app = line.app();
    app.require_subcommand(1);
    std::string client;
    std::string pid;
    unsigned count = 0;
    unsigned number = 0;
    CLI::App* listenMode =
        app.add_subcommand("listen",
                           "Frames to CLIENT until COUNT came or SECONDS passed\n"
                           "(10 s without one once they came)");
    listenMode->add_option("CLIENT", client)->required();
    listenMode->add_option("COUNT", count)->required();
    listenMode->add_option("SECONDS", number)->required();
    CLI::App* rttMode = app.add_subcommand("rtt", "COUNT round trips of BYTES through c1");
    rttMode->add_option("COUNT", count)->required();
    rttMode->add_option("BYTES", number)->required()->check(CLI::Range(0u, 1280u));
    CLI::App* directMode =
        app.add_subcommand("rtt-direct", "COUNT round trips of BYTES on the driver file");
    directMode->add_option("COUNT", count)->required();
    directMode->add_option("BYTES", number)->required()->check(CLI::Range(0u, 1280u));
    CLI::App* idleMode = app.add_subcommand("idle", "CPU share and wake-ups of PID over SECONDS");
    idleMode->add_option("PID", pid)->required();
    idleMode->add_option("SECONDS", number)->required()->check(CLI::Range(1u, 3600u));
    const int status = line.parse(argc, argv, std::cout, std::cerr);
    if (status != ToolCommandLine::kProceed) {
        return status;
    }
    if (*listenMode) {
        return listen(client, count, number);
    }
    if (*rttMode) {
        return roundTrips(count, number);
    }
    if (*directMode) {
        return directRoundTrips(count, number);
    }
    return idle(pid, number);
}
