// tembrosim: plays the co-processor on a pseudo-terminal.
//   tembrosim [--script FILE] LINK_PATH
// Links LINK_PATH to the pseudo-terminal, prints "ready LINK_PATH", runs the
// script's commands if given, then reads commands from standard input until
// "quit", end of input, SIGINT or SIGTERM. Errors go to standard error.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "TembroSim.h"
#include "ToolCommandLine.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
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
    ToolCommandLine line(
        "tembrosim",
        "Plays the co-processor on a pseudo-terminal linked at LINK_PATH: answers each\n"
        "request and prints every frame as one line. Commands come from the script,\n"
        "then from standard input: send, raw, oversize, truncate, burst, reply,\n"
        "silence, sleep, quit.",
        "Exit status: 0 quit or end of input, 1 the link or the script could not be\n"
        "opened, 2 bad use.");
    line.app().add_option("--script", script, "Commands to run first")->type_name("FILE");
    line.app().add_option("LINK_PATH", link, "Where to link the pseudo-terminal")->required();
    const int status = line.parse(argc, argv, std::cout, std::cerr);
    if (status != ToolCommandLine::kProceed) {
        return status;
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
