// Development stand-in for any of the daemon's five local clients.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "protocol/CaptureReader.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "tembrolink/Datagram.h"
#include "tembrolink/Deadline.h"
#include "tembrolink/TembroLink.h"
#include "toolcli/ToolCommandLine.h"
#include "tools/tembroclient/CaptureOutputFile.h"
#include "tools/tembroclient/ClientCommandLine.h"
#include "tools/tembroclient/MonitorCommandLine.h"
#include "tools/tembroclient/MonitorConnection.h"

namespace {

std::atomic<bool> interrupted{false};
// A client whose every wait a signal ends, also one that had not begun yet.
std::atomic<TembroLink*> listening{nullptr};

void onSignal(int) {
    interrupted = true;
    if (TembroLink* link = listening.load()) {
        link->wake();
    }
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

int failOpen(int result, const std::string& dir, const std::string& ownPath) {
    switch (-result) {
        case EADDRINUSE:
            return fail("another process is bound to " + ownPath);
        case ENAMETOOLONG:
            return fail("socket path too long (a socket address holds at most 107 characters): " +
                        ownPath);
        case EPERM:
            return fail("will not bind in " + dir +
                        ": neither root, the daemon's user nor this user owns it, or anybody may "
                        "replace what is in it");
        default:
            return fail("could not bind " + ownPath + ": " + std::strerror(-result));
    }
}

int failSend(int result, const std::string& daemonPath) {
    switch (-result) {
        case ENOENT:
        case ECONNREFUSED:
            return fail("the daemon is not listening on " + daemonPath +
                        " (is tembrocommd running?)");
        case EACCES:
            return fail("permission denied on " + daemonPath +
                        " (the daemon admits its own user and group tembro)");
        case EPERM:
            return fail(daemonPath +
                        " is neither root's nor the daemon's user's socket: not sending to it");
        case EAGAIN:
            return fail("not sent: the daemon took nothing on " + daemonPath +
                        " within the wait (is tembrocommd stopped?)");
        default:
            return fail("could not send to " + daemonPath + ": " + std::strerror(-result));
    }
}

void print(const Datagram& datagram, bool payloads, int expectedReply) {
    std::printf("%s\n", ClientCommandLine::describe(datagram.bytes.data(), datagram.length,
                                                    payloads, expectedReply)
                            .c_str());
    std::fflush(stdout);
}

int listen(TembroLink& link, bool payloads) {
    listening = &link;
    catchInterrupts();
    Datagram datagram;
    while (link.receive(-1, datagram) >= 0) {
        print(datagram, payloads, -1);
    }
    listening = nullptr;
    return 0;
}

// A request too short to have a type awaits no reply: it is sent, and what
// comes within the wait is printed.
int sendOnly(TembroLink& link, const ClientOptions& options, bool payloads) {
    const int sent = link.send(options.request.data(), options.request.size(), TembroLink::kNoReply,
                               options.waitMs);
    if (sent < 0 && sent != -EINTR) {
        return failSend(sent, ClientCommandLine::daemonPath(options));
    }
    const Deadline deadline = Deadline::after(options.waitMs);
    Datagram datagram;
    while (sent >= 0 && !interrupted && link.receive(deadline.millisecondsLeft(), datagram) >= 0) {
        print(datagram, payloads, -1);
    }
    std::printf("no reply within %d ms\n", options.waitMs);
    return 2;
}

// Sends the request and prints every datagram until the reply (for the
// border router: any payload) comes or the wait ends.
int request(TembroLink& link, const ClientOptions& options, bool payloads) {
    const int expectedReply = ClientCommandLine::replyTypeOf(options.request);
    catchInterrupts();
    if (!payloads && expectedReply < 0) {
        return sendOnly(link, options, payloads);
    }
    const int awaited = payloads ? TembroLink::kAnyDatagram : expectedReply;
    Datagram reply;
    const int result = link.request(options.request.data(), options.request.size(), awaited,
                                    options.waitMs, reply);
    if (result < 0 && result != -ETIMEDOUT && result != -EINTR) {
        return failSend(result, ClientCommandLine::daemonPath(options));
    }
    // What came before the reply, in order.
    Datagram before;
    while (link.receive(0, before) >= 0) {
        print(before, payloads, expectedReply);
    }
    if (result >= 0) {
        print(reply, payloads, expectedReply);
        return 0;
    }
    std::printf("no reply within %d ms\n", options.waitMs);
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
    const bool payloads = ClientCommandLine::speaksPayloads(options.client);
    std::unique_ptr<TembroLink> link;
    const int opened = TembroLink::open(options.client, options.socketDir, link);
    if (opened != 0) {
        return failOpen(opened, options.socketDir, ClientCommandLine::ownPath(options));
    }
    return options.listen ? listen(*link, payloads) : request(*link, options, payloads);
}
