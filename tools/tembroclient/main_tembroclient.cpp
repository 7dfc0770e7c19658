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

}  // namespace

int main(int argc, char* argv[]) {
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
