// Development stand-in for any of the daemon's five local clients.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "CaptureOutputFile.h"
#include "CaptureReader.h"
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

// The pcap stream as it comes: whole records written to the output, each
// flushed at once so that a reader sees it live, and counted.
class CaptureCopy {
  public:
    explicit CaptureCopy(std::FILE* out) : out(out) {}

    // Takes `n` more bytes of the stream; false once the output no longer
    // takes them (the reader went away), from when on they are only
    // counted, or once the stream cannot be read (fault()).
    bool take(const uint8_t* bytes, size_t n) {
        size_t at = 0;
        for (;;) {
            size_t used = 0;
            const CaptureReader::Event event = reader.consume(bytes + at, n - at, &used);
            at += used;
            switch (event) {
                case CaptureReader::Event::None:
                    return !readerGone;
                case CaptureReader::Event::Malformed:
                    return false;
                case CaptureReader::Event::FileHeader:
                    write(reader.fileHeader(), tembro::capture::kGlobalHeaderLength);
                    break;
                case CaptureReader::Event::Record: {
                    const tembro::capture::Record& record = reader.record();
                    write(record.whole, record.wholeLength);
                    if (record.isLostNote()) {
                        lost += record.lost();
                    } else {
                        ++records;
                    }
                    break;
                }
            }
        }
    }

    // Why the stream could not be read; nullptr while it can.
    const char* fault() const { return reader.fault(); }

    uint64_t records = 0;
    uint64_t lost = 0;

  private:
    void write(const unsigned char* bytes, size_t length) {
        if (!readerGone &&
            (std::fwrite(bytes, 1, length, out) != length || std::fflush(out) != 0)) {
            readerGone = true;
        }
    }

    std::FILE* out;
    CaptureReader reader;
    bool readerGone = false;
};

// Copies the capture to `out` until interrupted, the reader goes away or the
// daemon does. Then the daemon is told this end is done, and what it still
// holds, with the note of any records it lost, is read to its end (a second
// interrupt cuts that short), so that the count of losses is whole.
int copyCapture(MonitorConnection& monitor, std::FILE* out) {
    static uint8_t chunk[65536];
    CaptureCopy copy(out);
    catchInterrupts();
    // A reader that closes its end shows as a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
    bool daemonDone = false;
    while (!interrupted) {
        const long n = monitor.receive(chunk, sizeof chunk, 200);
        if (n == MonitorConnection::kNothing) {
            continue;
        }
        if (n <= 0) {
            daemonDone = n == 0 || errno != EINTR;
            break;
        }
        if (!copy.take(chunk, static_cast<size_t>(n))) {
            break;
        }
    }
    if (copy.fault() != nullptr) {
        return fail(std::string("the daemon's capture cannot be read: ") + copy.fault());
    }
    if (!daemonDone) {
        interrupted = false;
        monitor.finish();
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(2 * tembro::monitor::kCommandWaitMs);
        while (!interrupted && Clock::now() < deadline) {
            const long n = monitor.receive(chunk, sizeof chunk, 200);
            if (n == MonitorConnection::kNothing) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            copy.take(chunk, static_cast<size_t>(n));
        }
    }
    std::fprintf(stderr, "tembroclient: capture ended: %llu records, %llu lost by the daemon\n",
                 static_cast<unsigned long long>(copy.records),
                 static_cast<unsigned long long>(copy.lost));
    return 0;
}

int runMonitor(const MonitorOptions& options) {
    MonitorConnection monitor;
    std::string error;
    if (!monitor.open(tembro::monitor::socketPath(options.monitorDir), options.command, error)) {
        return fail(error);
    }
    if (options.command == tembro::monitor::kStats) {
        return printCounters(monitor, options.json);
    }
    if (options.output == "-") {
        return copyCapture(monitor, stdout);
    }
    CaptureOutputFile file;
    if (!file.open(options.output, error)) {
        return fail(error);
    }
    return copyCapture(monitor, file.stream());
}

}  // namespace

int main(int argc, char* argv[]) {
    if (MonitorCommandLine::wanted(argc, argv)) {
        MonitorOptions options;
        const int status = MonitorCommandLine::parse(argc, argv, TEMBRO_MONITOR_DIR, options,
                                                     std::cout, std::cerr);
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
