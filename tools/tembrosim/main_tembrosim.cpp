// tembrosim: plays the co-processor on a pseudo-terminal, on the serial
// driver's stand-in, or on a line that exists already.
//   tembrosim [--script FILE] [--pcap FILE] [--line | --driver [DRIVER OPTIONS]] LINK_PATH
// Links LINK_PATH to the pseudo-terminal (or the stand-in's file), or with
// --line opens the line at LINK_PATH, prints
// "ready LINK_PATH", runs the script's commands if given, then reads commands
// from standard input until "quit", end of input, SIGINT or SIGTERM. Errors go
// to standard error.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "toolcli/ToolCommandLine.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

// Turns command-line options into one configured TembroSim, then feeds it command lines until
// something ends the run. Options are parsed and cross-checked first, then pace and capture are
// set, and the line is opened last, because opening starts the simulator's reader. A script's
// lines and those from standard input go through the same runCommand(), whose false result makes
// main return 0. The signal handler shares only this flag with the rest, and the loops look at it
// between commands, not within one.
volatile std::sig_atomic_t gStop = 0;

// Only sets the flag: little else is allowed in a signal handler, and the loops in main do the
// actual stopping.
void onSignal(int) {
    gStop = 1;
}

// Returns false when the command asks to quit.
bool runCommand(TembroSim& sim, const std::string& line) {
    // Handled here because the simulator's own table has no such command, which is also why
    // commandsHelp() adds it by hand. The whole line must match, so "quit" followed by a blank
    // goes to execute().
    if (line == "quit") {
        return false;
    }
    // A command that fails is reported and the run goes on; it changes neither the commands after
    // it nor the exit status.
    const std::string error = sim.execute(line);
    if (!error.empty()) {
        fprintf(stderr, "tembrosim: %s\n", error.c_str());
    }
    return true;
}

// The commands of TembroSim's table, one a line ("NAME ARGUMENTS", then what
// it does, wrapped below it), and quit.
std::string commandsHelp() {
    constexpr size_t kWidth = 80;
    const std::string indent(8, ' ');
    std::string text = "Commands, from the script, then from standard input:\n";
    for (const TembroSim::Command& command : TembroSim::commands()) {
        text += "  " + std::string(command.name);
        // Arguments may be empty but not null; the test keeps a trailing blank off the name's
        // line.
        if (*command.arguments != '\0') {
            text += " " + std::string(command.arguments);
        }
        text += "\n";
        std::istringstream words(command.about);
        std::string row = indent;
        for (std::string word; words >> word;) {
            // A row longer than the indent already holds a word. With 74 characters in the row, a
            // word of 5 makes 74 + 1 + 5 = 80 and stays, while one of 6 makes 81 and starts a new
            // row. The first word of a row is taken whatever its length, so an overlong one cannot
            // produce an empty row.
            if (row.size() > indent.size() && row.size() + 1 + word.size() > kWidth) {
                text += row + "\n";
                row = indent;
            }
            row += (row.size() > indent.size() ? " " : "") + word;
        }
        text += row + "\n";
    }
    return text + "  quit\n" + indent + "ends the simulator\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Into a pipe or file, stdout would otherwise be fully buffered, and a program waiting for
    // "ready" or a frame's line would not see it in time. Must come before any output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string script;
    std::string link;
    ToolCommandLine line(
        "tembrosim",
        "Plays the co-processor on a pseudo-terminal linked at LINK_PATH, or with --line\n"
        "on the line there: answers each request and prints every frame as one line.",
        commandsHelp() +
            "Exit status: 0 quit or end of input, 1 the link, the script or the capture\n"
            "file could not be opened, 2 bad use.");
    line.app().add_option("--script", script, "Commands to run first")->type_name("FILE");
    std::string pcap;
    line.app()
        .add_option("--pcap", pcap,
                    "Write every frame of the line, both ways, to FILE as a pcap capture\n"
                    "(the daemon's capture format; tools/wireshark/tembro.lua reads it)")
        ->type_name("FILE");
    bool existing = false;
    line.app().add_flag("--line", existing,
                        "LINK_PATH is a line that exists: a serial port or pseudo-terminal\n"
                        "(put into raw mode), or a unix stream socket such as an emulator's\n"
                        "serial backend (connected to)");
    // 0 means unpaced and can only come from leaving the option out, since the accepted range
    // starts at 1.
    uint32_t pace = 0;
    line.app()
        .add_option("--pace", pace,
                    "Write at N bit/s, 10 bits a byte, as a UART would (the pace command\n"
                    "changes it); without it as fast as the line takes")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000000u).description(""));
    bool driver = false;
    // The parser writes straight into these fields, and their initial values are also the defaults
    // that the help shows.
    DriverOptions options;
    std::string pollMode = "none";
    std::string emptyRead = "again";
    CLI::App& app = line.app();
    app.add_flag("--driver", driver,
                 "Serve the link through the serial driver's stand-in (a FUSE file, needs\n"
                 "/dev/fuse) instead of a pseudo-terminal");
    app.add_option("--driver-poll", pollMode,
                   "none: the file has no poll, always ready; ready: poll waits for bytes")
        ->type_name("none|ready")
        ->check(CLI::IsMember({"none", "ready"}).description(""))
        ->default_str(pollMode);
    app.add_option("--empty-read", emptyRead, "An empty read fails with EAGAIN, or gives 0")
        ->type_name("again|zero")
        ->check(CLI::IsMember({"again", "zero"}).description(""))
        ->default_str(emptyRead);
    app.add_option("--rx-buffer", options.receiveBuffer,
                   "Receive buffer in bytes; what comes while it is full is lost")
        ->type_name("N")
        ->check(CLI::Range(size_t{1}, size_t{1} << 24).description(""))
        ->default_str(std::to_string(options.receiveBuffer));
    app.add_option("--tx-queue", options.transmitQueue,
                   "Transmit queue in bytes; a write finding it full fails with EAGAIN")
        ->type_name("N")
        ->check(CLI::Range(size_t{1}, size_t{1} << 24).description(""))
        ->default_str(std::to_string(options.transmitQueue));
    app.add_option("--rate", options.rate,
                   "Line rate in bit/s until the daemon sets one (10 bits a byte)")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000000u).description(""))
        ->default_str(std::to_string(options.rate));
    app.add_option("--bit-error-rate", options.bitErrorRate,
                   "Each bit the line carries, either way, is flipped with this probability")
        ->type_name("R")
        ->check(CLI::Range(0.0, 0.5).description(""))
        ->default_str("0");
    app.add_option("--error-seed", options.errorSeed,
                   "Seed of the line's bit errors, so that a run can be repeated")
        ->type_name("N")
        ->default_str(std::to_string(options.errorSeed));
    line.app()
        .add_option("LINK_PATH", link, "Where to link the pseudo-terminal; with --line, the line")
        ->required();
    const int status = line.parse(argc, argv, std::cout, std::cerr, [&]() -> std::string {
        // Counts whether an option was given rather than comparing values, so "--rate" without
        // "--driver" is refused even when it repeats the default.
        for (const char* name : {"--driver-poll", "--empty-read", "--rx-buffer", "--tx-queue",
                                 "--rate", "--bit-error-rate", "--error-seed"}) {
            if (!driver && app.count(name) > 0) {
                return std::string(name) + " needs --driver";
            }
        }
        if (driver && app.count("--pace") > 0) {
            return "--pace and --driver exclude each other: the stand-in keeps its --rate";
        }
        return driver && existing ? "--line and --driver exclude each other" : "";
    });
    // The parser accepts only the listed words, so anything other than "ready" or "zero" here is
    // the other permitted choice.
    options.poll = pollMode == "ready" ? DriverOptions::Poll::Ready : DriverOptions::Poll::None;
    options.emptyRead =
        emptyRead == "zero" ? DriverOptions::EmptyRead::Zero : DriverOptions::EmptyRead::Again;
    if (status != ToolCommandLine::kProceed) {
        return status;
    }

    // Installed before the line is opened, so that a signal from then on lets main return and
    // destroy the simulator rather than killing the process with the line still up.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    TembroSim sim;
    // Set before opening, so that replies to the daemon's very first frames are paced too;
    // likewise the capture below starts before any frame can pass, and if it fails no link has
    // been made.
    sim.setPace(pace);
    std::string error;
    if (!pcap.empty() && !sim.captureTo(pcap, &error)) {
        fprintf(stderr, "tembrosim: %s\n", error.c_str());
        return 1;
    }
    // At most one of the two flags is set here, as the check during parsing refuses both together.
    const bool opened = existing ? sim.openLine(link, &error)
                        : driver ? sim.openDriver(link, options, &error)
                                 : sim.open(link, &error);
    if (!opened) {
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
        // Reaching the script's end falls through to standard input; a "quit" in it ends the
        // program without reading any.
        while (!gStop && std::getline(in, line)) {
            if (!runCommand(sim, line)) {
                return 0;
            }
        }
    }

    // Holds input not yet ended by a newline. If one read brings "a\nqu" and the next "it\n", the
    // first runs "a" and keeps "qu", and the second completes "quit".
    std::string pending;
    char chunk[256];
    while (!gStop) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        // The 100 ms limit bounds how long a signal arriving just before the wait goes unnoticed.
        // Both a timeout (0) and an interrupted wait (-1) go back to test gStop.
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        // Read from the descriptor itself, not through std::cin, whose buffer could hold whole
        // lines that poll() knows nothing about.
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        // One read may bring several lines, so all complete ones are run before waiting again;
        // otherwise they would sit here until more input came.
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
