#pragma once

#include <ostream>
#include <string>

// The monitor commands of tembroclient (`stats`, `capture`), and the pure
// parts of them kept apart from the socket: arguments, and the counters as
// JSON.
struct MonitorOptions {
    // Where the daemon's monitor socket is.
    std::string monitorDir;
    std::string command;
    bool json = false;
    // Where the capture goes; "-" is standard output.
    std::string output = "-";
};

class MonitorCommandLine {
  public:
    // Whether argv asks for a monitor command rather than a client's request.
    static bool wanted(int argc, const char* const argv[]);

    // Fills `options` from argv; ToolCommandLine::kProceed, or the exit status
    // after printing the help or version to `out` or the refusal to `err`.
    static int parse(int argc, const char* const argv[], const std::string& defaultMonitorDir,
                     MonitorOptions& options, std::ostream& out, std::ostream& err);

    // The daemon's "NAME VALUE" lines as one JSON object, a member per
    // section of the names ("link", "c1", ...) in the order they come; a
    // value "-" becomes null. Empty when a line is not of that form.
    static std::string countersAsJson(const std::string& lines);
};
