// tembrocommd at full load for a long run, on the simulated co-processor
// (pseudo-terminal) with the real flag store: all five clients send requests
// at random times and wait for each reply, the co-processor sends standing
// frames to kvp and otbr at the line rate in what the replies leave of it,
// the link is paused and resumed through the flag store every 30 s, and kvp
// stops reading for 20 s every 5 minutes. Every minute and at the end it
// prints frames carried, frames lost and where, reply timeouts, and the
// daemon's resident memory, descriptors, threads and CPU share; at the end it
// says whether each of the run's conditions holds, and exits 1 when one does
// not.
//
// Every frame carries a tag (kind, client, sequence number) in its first
// payload bytes, counted at both ends: what the co-processor sent against
// what each client got, what each client sent against what the co-processor
// got. A lost frame is put down to the link being paused when it was sent in
// a pause, to a full queue when it was meant for kvp while kvp was not
// reading, to the co-processor when it follows a write of the simulator that
// stalled mid-frame for longer than the daemon waits between bytes (which a
// UART never does, but a thread kept off a CPU can), and otherwise to nothing
// the run did on purpose. The simulator's threads and the standing writer run
// at real-time priority where allowed, so that such stalls stay rare.
//
// Usage: soak_tembrocomm [--stall-once AT] [SECONDS]   (default 3600, at least 120)
//   --stall-once AT  the co-processor pauses 250 ms halfway through its
//                    first frame after AT seconds, once: shows how the run
//                    attributes what such a stall costs
// Environment:
//   TEMBRO_BENCH_SCRATCH          flag store and daemon log go here (default /tmp)
//   TEMBRO_BENCH_DAEMON           the daemon to run (default: tembrocommd beside this program)
//   TEMBRO_BENCH_DAEMON_LAUNCHER  words run before it, e.g. "qemu-mipsel -L /usr/mipsel-linux-gnu"
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/communicator/soak/Soak.h"

namespace {

void onSignal(int) {
    interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* usage =
        "usage: soak_tembrocomm [--stall-once AT] [SECONDS]   (default 3600, at least 120)";
    const auto wholeNumber = [](const char* text, long* value) {
        char* end = nullptr;
        *value = std::strtol(text, &end, 10);
        return end != text && *end == '\0';
    };
    long seconds = kDefaultSeconds;
    long stallAt = -1;
    int arg = 1;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "%s\nRuns tembrocommd at full load on the simulated co-processor, prints its figures "
            "every\nminute and at the end, and exits 1 when a condition of the run fails.\n"
            "  --stall-once AT  the co-processor pauses %lld ms halfway through its first frame\n"
            "                   after AT seconds, once, as a UART never does: to see the frames\n"
            "                   and replies that costs put down to it (a test of the run itself)\n"
            "Environment: TEMBRO_BENCH_SCRATCH, TEMBRO_BENCH_DAEMON, "
            "TEMBRO_BENCH_DAEMON_LAUNCHER\n",
            usage, static_cast<long long>(kStallOnce.count()));
        return 0;
    }
    if (arg + 1 < argc && std::strcmp(argv[arg], "--stall-once") == 0) {
        if (!wholeNumber(argv[arg + 1], &stallAt) || stallAt < 0) {
            std::fprintf(stderr, "soak_tembrocomm: --stall-once needs whole seconds\n");
            return 2;
        }
        arg += 2;
    }
    if (argc > arg + 1) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    if (argc == arg + 1 && (!wholeNumber(argv[arg], &seconds) || seconds < kMinSeconds)) {
        std::fprintf(stderr, "soak_tembrocomm: SECONDS must be a whole number of at least %ld\n",
                     kMinSeconds);
        return 2;
    }
    if (stallAt >= seconds) {
        std::fprintf(stderr, "soak_tembrocomm: --stall-once must fall within the run\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    Soak soak(static_cast<double>(seconds), scratchEnv ? scratchEnv : "/tmp",
              static_cast<double>(stallAt));
    return soak.run();
}
