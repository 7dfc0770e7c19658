/*
 * Decides whether the arguments name a monitor command, parses them, and turns the counters' text
 * into JSON. The first scan only looks for the command word, so that the caller can choose between
 * this parser and the one for client requests; the full parse then checks which options go
 * together. Nothing here touches a socket or keeps state between calls.
 */
#include "tools/tembroclient/MonitorCommandLine.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "toolcli/ToolCommandLine.h"

bool MonitorCommandLine::wanted(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // These two take a value, which must not be mistaken for the command: in "-d stats
        // capture" the command is "capture".
        if (arg == "-d" || arg == "-w") {
            ++i;
        } else if (arg.empty() || arg[0] != '-') {
            // The first bare word decides, and an empty argument counts as one. With options
            // alone, such as "--help", the answer is false.
            return arg == "stats" || arg == "capture";
        }
    }
    return false;
}

int MonitorCommandLine::parse(int argc, const char* const argv[],
                              const std::string& defaultMonitorDir, MonitorOptions& options,
                              std::ostream& out, std::ostream& err) {
    options = MonitorOptions{};
    // Set before the parse, since an option that is not given leaves its variable as it is.
    options.monitorDir = defaultMonitorDir;
    ToolCommandLine line(
        "tembroclient",
        "Asks tembrocommd's monitor socket for its counters or a capture of the link.\n"
        "  tembroclient [-d DIR] stats [--json]\n"
        "      prints the counters, one NAME VALUE line each (or one JSON object)\n"
        "  tembroclient [-d DIR] capture [-w FILE|-]\n"
        "      writes a pcap stream of every frame on the line until interrupted;\n"
        "      e.g. tembroclient capture -w - | wireshark -k -i -",
        "Exit status: 0 done (a capture: interrupted, or the reader or the daemon\n"
        "went away), 1 error (daemon not running, no permission, busy), 2 bad use.");
    CLI::App& app = line.app();
    app.add_option("-d", options.monitorDir, "The directory of the daemon's monitor socket")
        ->type_name("DIR")
        ->default_str(defaultMonitorDir);
    app.add_option("-w", options.output, "Where the capture goes, - for standard output")
        ->type_name("FILE|-")
        ->default_str("-");
    app.add_flag("--json", options.json, "The counters as one JSON object");
    app.add_option("COMMAND", options.command, "stats or capture")->required();
    return line.parse(argc, argv, out, err, [&]() -> std::string {
        if (options.command != "stats" && options.command != "capture") {
            return "unknown command '" + options.command + "': stats or capture";
        }
        if (options.json && options.command != "stats") {
            return "--json goes with stats";
        }
        // Asks whether -w was given, not what it holds: output is "-" by default, so "stats -w -"
        // could not be told from plain "stats" by its value.
        if (app.count("-w") > 0 && options.command != "capture") {
            return "-w goes with capture";
        }
        return options.output.empty() ? "-w needs a file, or - for standard output" : "";
    });
}

std::string MonitorCommandLine::countersAsJson(const std::string& lines) {
    std::istringstream in(lines);
    std::string line;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    while (std::getline(in, line)) {
        const size_t dot = line.find('.');
        const size_t blank = line.find(' ');
        // The first dot must come before the first blank, and a value must follow: "link.frames
        // 12" passes, while "frames 1.5", "link.frames" and an empty line are refused. Text with
        // no lines at all gives "{}", not the empty string.
        if (dot == std::string::npos || blank == std::string::npos || dot > blank ||
            blank + 1 >= line.size()) {
            return "";
        }
        const std::string value = line.substr(blank + 1);
        // "c1.a.b 3" becomes member "a.b" of "c1", as only the first dot splits. Both levels are
        // created on first use, and a repeated name keeps its last value.
        nlohmann::ordered_json& member =
            object[line.substr(0, dot)][line.substr(dot + 1, blank - dot - 1)];
        if (value == "-") {
            member = nullptr;
            continue;
        }
        // strtoull() reports overflow through errno but does not clear it on success.
        errno = 0;
        char* end = nullptr;
        const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
        // strtoull() would accept leading blanks and a sign, and would wrap "-5" to a huge number,
        // hence the check of the first character. "12x" fails at *end, and a value beyond 64 bits
        // at errno.
        if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0) {
            return "";
        }
        member = static_cast<uint64_t>(number);
    }
    // Names are the daemon's, but bytes that are not UTF-8 must not end
    // the program: they are replaced.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
