// tembrosim: plays the co-processor on a pseudo-terminal.
//   tembrosim [--script FILE] LINK_PATH
// Links LINK_PATH to the pseudo-terminal, prints "ready LINK_PATH", runs the
// script's commands if given, then reads commands from standard input until
// "quit", end of input, SIGINT or SIGTERM. Errors go to standard error.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "TembroSim.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

int usage() {
    fprintf(stderr, "usage: tembrosim [--script FILE] LINK_PATH\n");
    return 2;
}

// Returns false when the command asks to quit.
bool runCommand(TembroSim& sim, const std::string& line) {
    if (line == "quit") {
        return false;
    }
    const std::string error = sim.execute(line);
    if (!error.empty()) {
        fprintf(stderr, "tembrosim: %s\n", error.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string script;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            script = argv[++i];
        } else if (argv[i][0] == '-' || !link.empty()) {
            return usage();
        } else {
            link = argv[i];
        }
    }
    if (link.empty()) {
        return usage();
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    TembroSim sim;
    std::string error;
    if (!sim.open(link, &error)) {
        fprintf(stderr, "tembrosim: %s\n", error.c_str());
        return 1;
    }
    printf("ready %s\n", link.c_str());

    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            fprintf(stderr, "tembrosim: cannot read %s\n", script.c_str());
            return 1;
        }
        std::string line;
        while (!gStop && std::getline(in, line)) {
            if (!runCommand(sim, line)) {
                return 0;
            }
        }
    }

    std::string pending;
    char chunk[256];
    while (!gStop) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!runCommand(sim, line)) {
                return 0;
            }
        }
    }
    return 0;
}
