// Request latency and throughput of tembrocommd between local clients and the
// simulated co-processor on a pseudo-terminal, against a program talking to
// the same simulator straight on the line, without the daemon. Prints
// figures; asserts nothing.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonClient.h"
#include "DirectLine.h"
#include "TembroConfig.h"
#include "TembroSim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerTimeoutMs = 1000;
constexpr int kSmallSamples = 1000;
constexpr int kLargeSamples = 300;
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr size_t kBurstFrames = 2000;
constexpr size_t kBurstPayload = 16;

const char* const kClients[] = {"c1", "kvp", "arq", "sys", "otbr"};

struct Latency {
    double medianUs = 0;
    double p99Us = 0;
    int lost = 0;
};

struct Burst {
    size_t delivered = 0;
    double perSecond = 0;
};

struct Figures {
    Latency small;
    Latency large;
    double oneClientPerSecond = 0;
    double fiveClientsPerSecond = 0;
    Burst standing;
};

std::vector<uint8_t> frame(uint16_t type, size_t payload) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                               static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
    for (size_t i = 0; i < payload; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

// What a client sends: a 4-byte frame of its own type, or for the border
// router a 4-byte payload.
std::vector<uint8_t> smallRequest(const std::string& client, uint16_t type) {
    return client == "otbr" ? std::vector<uint8_t>{1, 2, 3, 4} : frame(type, 0);
}

// `Client` is a DirectLine or a DaemonClient.
template <typename Client>
Latency measureLatency(Client& client, const std::vector<uint8_t>& request, int samples) {
    std::vector<double> us;
    Latency result;
    for (int i = 0; i < samples; ++i) {
        const Clock::time_point start = Clock::now();
        if (!client.exchange(request, kAnswerTimeoutMs)) {
            ++result.lost;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        result.medianUs = us[us.size() / 2];
        result.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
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
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Standing frames sent back to back, read by `reader` as fast as it can.
template <typename Client>
Burst measureBurst(TembroSim& coprocessor, Client& reader) {
    while (reader.receive(50) >= 0) {
    }
    std::vector<uint8_t> payload(kBurstPayload);
    for (size_t i = 0; i < kBurstPayload; ++i)
        payload[i] = static_cast<uint8_t>(i);
    Burst burst;
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { coprocessor.sendBurst(0x9401, payload, kBurstFrames); });
    Clock::time_point last = start;
    while (reader.receive(1000) >= 0) {
        ++burst.delivered;
        last = Clock::now();
    }
    sender.join();
    const double seconds = std::chrono::duration<double>(last - start).count();
    burst.perSecond = seconds > 0 ? static_cast<double>(burst.delivered) / seconds : 0.0;
    return burst;
}

Figures measureDirect(TembroSim& coprocessor, const std::string& device) {
    Figures figures;
    DirectLine line;
    if (!line.open(device)) {
        std::printf("cannot open %s\n", device.c_str());
        return figures;
    }
    figures.small = measureLatency(line, frame(0x0101, 0), kSmallSamples);
    figures.large = measureLatency(line, frame(0x0102, 1280), kLargeSamples);
    figures.oneClientPerSecond =
        measureRate(1, [&](int) { return line.exchange(frame(0x0101, 0), kAnswerTimeoutMs); });
    // Five programs sharing one line take turns, one exchange at a time.
    std::mutex turn;
    figures.fiveClientsPerSecond = measureRate(5, [&](int w) {
        std::lock_guard<std::mutex> lock(turn);
        return line.exchange(frame(static_cast<uint16_t>(0x0110 + w), 0), kAnswerTimeoutMs);
    });
    figures.standing = measureBurst(coprocessor, line);
    return figures;
}

Figures measureDaemon(TembroSim& coprocessor, std::vector<std::unique_ptr<DaemonClient>>& clients) {
    Figures figures;
    DaemonClient& c1 = *clients[0];
    figures.small = measureLatency(c1, frame(0x0101, 0), kSmallSamples);
    figures.large = measureLatency(c1, frame(0x0102, 1280), kLargeSamples);
    figures.oneClientPerSecond =
        measureRate(1, [&](int) { return c1.exchange(frame(0x0101, 0), kAnswerTimeoutMs); });
    figures.fiveClientsPerSecond = measureRate(5, [&](int w) {
        return clients[static_cast<size_t>(w)]->exchange(
            smallRequest(kClients[w], static_cast<uint16_t>(0x0110 + w)), kAnswerTimeoutMs);
    });
    // To kvp, the client with the standing type 0x9401.
    figures.standing = measureBurst(coprocessor, *clients[1]);
    return figures;
}

pid_t startDaemon(const std::string& binDir, const std::string& flags, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("STOWAGE_DIR", flags.c_str(), 1);
        if (!freopen(log.c_str(), "w", stdout))
            _exit(127);
        const std::string program = binDir + "/tembrocommd";
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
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

std::string binaryDir() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

void printRow(const char* what, double direct, double daemon, const char* unit) {
    std::printf("  %-34s %12.1f %12.1f %-3s x%.3g\n", what, direct, daemon, unit,
                direct > 0 ? daemon / direct : 0.0);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    const std::string scratch = scratchEnv ? scratchEnv : "/tmp";
    const std::string flags = scratch + "/bench-flags";
    const std::string log = scratch + "/bench-daemon.log";
    mkdir(scratch.c_str(), 0755);
    mkdir(flags.c_str(), 0755);
    mkdir(kTembroSocketDir, 0755);

    // Its report lines would cost every exchange alike; nobody reads them.
    TembroSim coprocessor{[](const std::string&) {}};
    // The border router's requests get a frame whose payload reaches it.
    coprocessor.setReplyType(0x0900, 0x8901);
    std::string error;
    if (!coprocessor.open(kTembroDevicePath, &error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }

    std::printf("straight on the pseudo-terminal...\n");
    const Figures direct = measureDirect(coprocessor, coprocessor.slavePath());

    std::printf("through tembrocommd...\n");
    const pid_t daemon = startDaemon(binaryDir(), flags, log);
    std::vector<std::unique_ptr<DaemonClient>> clients;
    for (const char* name : kClients) {
        clients.push_back(std::make_unique<DaemonClient>());
        const std::string dir = kTembroSocketDir;
        if (!clients.back()->open(dir + "/tc_2_" + name, dir + "/" + name + "_2_tc"))
            std::printf("cannot bind the socket of %s\n", name);
    }
    bool up = false;
    for (int i = 0; i < 150 && !up; ++i) {
        up = clients[0]->exchange(frame(0x0100, 0), 100);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        std::printf("the daemon did not answer; see %s\n", log.c_str());
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
        return 1;
    }
    const Figures through = measureDaemon(coprocessor, clients);

    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    clients.clear();
    coprocessor.close();

    std::printf("\nrequest round trips (pseudo-terminal, no line-rate delay)\n");
    std::printf("  %-34s %12s %12s\n", "", "direct", "tembrocommd");
    printRow("4-byte frame, median", direct.small.medianUs, through.small.medianUs, "us");
    printRow("4-byte frame, 99th percentile", direct.small.p99Us, through.small.p99Us, "us");
    printRow("1284-byte frame, median", direct.large.medianUs, through.large.medianUs, "us");
    printRow("1284-byte frame, 99th percentile", direct.large.p99Us, through.large.p99Us, "us");
    printRow("requests/s, one client", direct.oneClientPerSecond, through.oneClientPerSecond, "/s");
    printRow("requests/s, five clients at once", direct.fiveClientsPerSecond,
             through.fiveClientsPerSecond, "/s");
    std::printf("  (ratio column: tembrocommd / direct)\n");
    std::printf("  unanswered within %d ms: direct %d, tembrocommd %d\n", kAnswerTimeoutMs,
                direct.small.lost + direct.large.lost, through.small.lost + through.large.lost);
    std::printf("  \"timeout waiting for response\" lines of the daemon: %zu\n",
                countLines(log, "timeout waiting for response"));
    std::printf("\nstanding frames (0x9401, %zu-byte payload), %zu sent back to back\n",
                kBurstPayload, kBurstFrames);
    std::printf("  %-34s %12zu %12zu\n", "frames delivered", direct.standing.delivered,
                through.standing.delivered);
    printRow("frames/s delivered", direct.standing.perSecond, through.standing.perSecond, "/s");
    std::printf("  daemon lines \"TC-HEADER\" %zu, \"could not get value\" %zu\n",
                countLines(log, "TC-HEADER"), countLines(log, "could not get value"));
    return 0;
}
