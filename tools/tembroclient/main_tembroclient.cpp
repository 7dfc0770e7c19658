// Development stand-in for any of the daemon's five local clients.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "ClientCommandLine.h"
#include "ClientSocket.h"
#include "FrameCodec.h"
#include "LinkCapture.h"
#include "MonitorCommandLine.h"
#include "MonitorConnection.h"
#include "ToolCommandLine.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted = true;
}

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal must cut a wait short.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "tembroclient: %s\n", message.c_str());
    return 1;
}

// Large enough for any datagram, so nothing the daemon sends is cut.
constexpr size_t kReceiveCapacity = 65536;

int listen(ClientSocket& socket, bool payloads) {
    static uint8_t buf[kReceiveCapacity];
    catchInterrupts();
    while (!interrupted) {
        const long n = socket.receive(buf, sizeof buf, 200);
        if (n == ClientSocket::kNothing)
            continue;
        if (n < 0)
            break;
        std::printf("%s\n",
                    ClientCommandLine::describe(buf, static_cast<size_t>(n), payloads, -1).c_str());
        std::fflush(stdout);
    }
    return 0;
}

// Prints every datagram until the reply (for the border router: any payload)
// comes or the wait ends.
int awaitReply(ClientSocket& socket, bool payloads, int expectedReply, int waitMs) {
    static uint8_t buf[kReceiveCapacity];
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    catchInterrupts();
    while (!interrupted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            break;
        const long n = socket.receive(buf, sizeof buf, static_cast<int>(left));
        if (n < 0)
            break;
        const size_t len = static_cast<size_t>(n);
        std::printf("%s\n", ClientCommandLine::describe(buf, len, payloads, expectedReply).c_str());
        std::fflush(stdout);
        const bool isReply =
            payloads || (len >= 2 && tembro::frame::readType(buf) == expectedReply);
        if (isReply)
            return 0;
    }
    std::printf("no reply within %d ms\n", waitMs);
    return 2;
}

int printCounters(MonitorConnection& monitor, bool json) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const long n = monitor.receive(reinterpret_cast<uint8_t*>(chunk), sizeof chunk, 5000);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            return fail("the daemon's monitor stopped answering");
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    if (!json) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    const std::string object = MonitorCommandLine::countersAsJson(text);
    if (object.empty()) {
        return fail("the daemon's counters are not NAME VALUE lines");
    }
    std::printf("%s\n", object.c_str());
    return 0;
}

// Copies the pcap stream to `out` a record at a time, each flushed at once
// so that a reader sees it live, until interrupted or either end goes away.
int copyCapture(MonitorConnection& monitor, std::FILE* out) {
    using namespace tembro::capture;
    static uint8_t chunk[65536];
    std::string stream;
    bool headerDone = false;
    uint64_t records = 0;
    uint64_t lost = 0;
    bool readerGone = false;
    catchInterrupts();
    // A reader that closes its end shows as a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
    while (!interrupted && !readerGone) {
        const long n = monitor.receive(chunk, sizeof chunk, 200);
        if (n == MonitorConnection::kNothing) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        stream.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        size_t at = 0;
        for (;;) {
            size_t length = 0;
            if (!headerDone) {
                length = kGlobalHeaderLength;
            } else if (stream.size() - at >= kRecordHeaderLength) {
                length = recordLength(reinterpret_cast<const unsigned char*>(stream.data() + at));
            }
            if (length == 0 || stream.size() - at < length) {
                break;
            }
            const char* record = stream.data() + at;
            if (std::fwrite(record, 1, length, out) != length || std::fflush(out) != 0) {
                readerGone = true;
                break;
            }
            if (headerDone) {
                ++records;
                const auto* bytes = reinterpret_cast<const unsigned char*>(record);
                if (length == kRecordHeaderLength + kPseudoHeaderLength + 4 &&
                    bytes[17] == static_cast<uint8_t>(Direction::Note) &&
                    bytes[19] == static_cast<uint8_t>(Outcome::LostRecords)) {
                    lost += static_cast<uint64_t>(bytes[20]) << 24 | bytes[21] << 16 |
                            bytes[22] << 8 | bytes[23];
                }
            }
            headerDone = true;
            at += length;
        }
        stream.erase(0, at);
    }
    std::fprintf(stderr, "tembroclient: capture ended: %llu records, %llu lost by the daemon\n",
                 static_cast<unsigned long long>(records), static_cast<unsigned long long>(lost));
    return 0;
}

int runMonitor(const MonitorOptions& options) {
    MonitorConnection monitor;
    std::string error;
    if (!monitor.open(tembro::monitor::socketPath(options.socketDir), options.command, error)) {
        return fail(error);
    }
    if (options.command == tembro::monitor::kStats) {
        return printCounters(monitor, options.json);
    }
    std::FILE* out = stdout;
    if (options.output != "-") {
        out = std::fopen(options.output.c_str(), "wb");
        if (out == nullptr) {
            return fail("cannot write " + options.output);
        }
    }
    const int status = copyCapture(monitor, out);
    if (out != stdout) {
        std::fclose(out);
    }
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (MonitorCommandLine::wanted(argc, argv)) {
        MonitorOptions options;
        const int status =
            MonitorCommandLine::parse(argc, argv, TEMBRO_SOCKET_DIR, options, std::cout, std::cerr);
        return status != ToolCommandLine::kProceed ? status : runMonitor(options);
    }
    ClientOptions options;
    const int status =
        ClientCommandLine::parse(argc, argv, TEMBRO_SOCKET_DIR, options, std::cout, std::cerr);
    if (status != ToolCommandLine::kProceed) {
        return status;
    }
    std::string error;
    const bool payloads = ClientCommandLine::speaksPayloads(options.client);

    ClientSocket socket;
    if (!socket.open(ClientCommandLine::ownPath(options), error)) {
        return fail(error);
    }
    if (options.listen) {
        return listen(socket, payloads);
    }
    if (!socket.sendTo(ClientCommandLine::daemonPath(options), options.request.data(),
                       options.request.size(), error)) {
        return fail(error);
    }
    const int expectedReply = ClientCommandLine::replyTypeOf(options.request);
    return awaitReply(socket, payloads, expectedReply, options.waitMs);
}
