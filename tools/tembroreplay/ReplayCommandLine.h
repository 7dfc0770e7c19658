#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "tools/tembroreplay/ReplayPlan.h"

// What tembroreplay is asked to do.
struct ReplayOptions {
    // Where the co-processor's side is played: a pseudo-terminal linked at
    // the link path, the serial driver's stand-in linked there, or a line
    // that exists at it.
    enum class Line { Pseudoterminal, Driver, Existing };

    // The recorded session.
    std::string session;
    std::string linkPath;
    Line line = Line::Pseudoterminal;
    // The daemon's client sockets and its monitor socket.
    std::string socketDir;
    std::string monitorDir;
    ReplayPlan::Settings plan;
    // Plays the co-processor's side alone: the clients and the capture are
    // where the daemon runs (another machine, the emulated controller).
    bool coprocessorOnly = false;
    // Nothing is played: this capture, of a replay, is compared with the
    // session.
    std::string compareWith;
    // Where the replay's own capture goes; empty: nowhere.
    std::string output;
    bool json = false;
    // How long to wait for the daemon to answer.
    std::chrono::seconds wait{30};
};

// tembroreplay's command line, apart from what it runs.
class ReplayCommandLine {
  public:
    // Fills `options` from argv; ToolCommandLine::kProceed, or the exit
    // status after printing the help or version to `out` or the refusal to
    // `err`.
    static int parse(int argc, const char* const argv[], const std::string& defaultSocketDir,
                     const std::string& defaultMonitorDir, ReplayOptions& options,
                     std::ostream& out, std::ostream& err);
};
