/*
 * Turns the command line into ReplayOptions in two steps. The options are first declared to the
 * parser, with plain values bound straight to their fields, while those that need converting or
 * checking against each other go to local variables. A function given to line.parse() then
 * converts these locals, refuses combinations that make no sense, and returns the first problem as
 * text, or an empty string. It reads the locals by reference, so they have to live until the parse
 * returns.
 */
#include "tools/tembroreplay/ReplayCommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "toolcli/ToolCommandLine.h"

namespace {

// The highest speed that can be given as a number; anything faster is asked for as max, which is
// stored as infinity.
constexpr double kFastest = 1000;

// Seconds as microseconds; false for anything but a number of at least 0.
bool parseSeconds(const std::string& text, std::chrono::microseconds* at) {
    // strtod reports an overflow through errno and does not clear it on success, so it is cleared
    // first; an older error would otherwise refuse a good number.
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Written as !(value >= 0) so that NaN is refused along with negative numbers. The upper limit
    // refuses infinity and keeps the product below at 1e15 at most, well within 64 bits. "1.5"
    // gives 1500000 us; "5s" is refused for what follows the number. On failure `*at` is left as
    // it was.
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= 0) || value > 1e9) {
        return false;
    }
    *at = std::chrono::microseconds{std::llround(value * 1e6)};
    return true;
}

}  // namespace

int ReplayCommandLine::parse(int argc, const char* const argv[],
                             const std::string& defaultSocketDir,
                             const std::string& defaultMonitorDir, ReplayOptions& options,
                             std::ostream& out, std::ostream& err) {
    // Starts from fresh options, so nothing of what the caller had in them survives; the two
    // directories are set before the parse so that -d and -m can replace them.
    options = ReplayOptions{};
    options.socketDir = defaultSocketDir;
    options.monitorDir = defaultMonitorDir;
    ToolCommandLine line(
        "tembroreplay",
        "Plays a recorded capture of the link (FILE: the daemon's own, tembrosim's --pcap,\n"
        "or either saved again as pcap or pcapng) against a running tembrocommd, both\n"
        "ends: what came from the co-processor on a pseudo-terminal linked at LINK_PATH\n"
        "(start the daemon on it once \"ready LINK_PATH\" is printed), each reply when\n"
        "its request arrives, and each client's requests from its socket; where the\n"
        "recording has the line gone, the line taken away for as long. Then reports,\n"
        "client by client and outcome by outcome, the counts recorded and now, how each\n"
        "absence of the line ended, and the first frames whose outcome differs.\n"
        "  tembroreplay [OPTIONS] FILE LINK_PATH\n"
        "  tembroreplay --compare NOW FILE      a capture of a replay beside the recording",
        "Exit status: 0 the outcomes are the same, 1 they differ, or the replay could not\n"
        "run, 2 bad use, a file that is no capture of the link, or a line that goes away\n"
        "with --line (nothing is played).");
    CLI::App& app = line.app();
    // Kept as text, since max is a word and not a number; the function below converts it.
    std::string speed = "1";
    app.add_option("--speed", speed,
                   "Recorded time over replayed time (0.5, 1, 10), or max: as fast as the\n"
                   "line takes it; silences the daemon's reader saw stay silences")
        ->type_name("F|max")
        ->default_str("1");
    // Empty stands for an option not given, in which case the plan keeps the default bound on that
    // side.
    std::string from;
    std::string to;
    app.add_option("--from", from, "Play from this many seconds after the first record")
        ->type_name("S");
    app.add_option("--to", to, "Play up to this many seconds after the first record")
        ->type_name("S");
    // The check refuses any other word, so the comparison below can take whatever is not
    // "recorded" as at-once. Its description is emptied to keep it out of the help, where the type
    // name already lists the words.
    std::string reads = "recorded";
    app.add_option("--reads", reads,
                   "recorded: a client whose frames the recording shows queued or dropped at\n"
                   "its full socket reads late, as it did; at-once: every client reads at once")
        ->type_name("recorded|at-once")
        ->check(CLI::IsMember({"recorded", "at-once"}).description(""))
        ->default_str("recorded");
    app.add_option("-w", options.output,
                   "Write the replay's own capture to FILE, as the recording's end takes it")
        ->type_name("FILE");
    app.add_flag("--json", options.json, "The report as one JSON object");
    app.add_option("-d", options.socketDir, "The directory of the daemon's client sockets")
        ->type_name("DIR")
        ->default_str(defaultSocketDir);
    app.add_option("-m", options.monitorDir, "The directory of the daemon's monitor socket")
        ->type_name("DIR")
        ->default_str(defaultMonitorDir);
    // Parsed as a plain integer and made into seconds below; the range refuses 0, which would
    // leave the daemon no time to answer.
    int wait = 30;
    app.add_option("--wait", wait, "How long to wait for the daemon to answer, seconds")
        ->type_name("S")
        ->check(CLI::Range(1, 3600).description(""))
        ->default_str("30");
    // This flag and --driver are two switches for one choice, brought together into options.line
    // below, where giving both is refused.
    bool existing = false;
    app.add_flag("--line", existing,
                 "LINK_PATH is a line that exists: a serial port or pseudo-terminal, or a\n"
                 "unix stream socket such as an emulator's serial backend (which the tool\n"
                 "cannot take away where the recording has the line gone)");
    bool driver = false;
    app.add_flag("--driver", driver,
                 "Serve LINK_PATH through the serial driver's stand-in, as the controller's\n"
                 "driver behaves (no poll, EAGAIN when empty, 921600 bit/s, 4 KiB buffers)");
    app.add_flag("--coprocessor-only", options.coprocessorOnly,
                 "With --line, play the co-processor's side alone: the clients and a\n"
                 "capture are where the daemon runs (compare that capture with --compare)");
    app.add_option("--compare", options.compareWith,
                   "Play nothing: compare NOW, a capture of a replay, with FILE")
        ->type_name("NOW");
    app.add_option("FILE", options.session, "The recorded session")->required();
    // Not marked as required, unlike FILE, because --compare takes no LINK_PATH; the end of the
    // function below decides whether it has to be there.
    app.add_option("LINK_PATH", options.linkPath,
                   "Where to link the pseudo-terminal; with --line, the line");
    const int status = line.parse(argc, argv, out, err, [&]() -> std::string {
        if (speed == "max") {
            options.plan.speed = std::numeric_limits<double>::infinity();
        } else {
            char* end = nullptr;
            options.plan.speed = std::strtod(speed.c_str(), &end);
            // Refuses text after the number ("10x"), zero and negative speeds, and NaN, for which
            // the comparison with 0 is false. strtod also accepts "inf", but the upper limit
            // refuses it, so max is the one way to infinite speed.
            if (speed.empty() || *end != '\0' || !(options.plan.speed > 0) ||
                options.plan.speed > kFastest) {
                return "--speed takes a number above 0 and at most 1000, or max";
            }
        }
        if ((!from.empty() && !parseSeconds(from, &options.plan.from)) ||
            (!to.empty() && !parseSeconds(to, &options.plan.to))) {
            return "--from and --to take seconds after the first record";
        }
        // Equal bounds pass. With one of the two options left out, the other is checked against
        // the default bound.
        if (options.plan.to < options.plan.from) {
            return "--to comes before --from";
        }
        options.plan.readsAsRecorded = reads == "recorded";
        options.wait = std::chrono::seconds(wait);
        options.line =
            existing ? ReplayOptions::Line::Existing : ReplayOptions::Line::Pseudoterminal;
        if (driver && existing) {
            return "--line and --driver exclude each other";
        }
        if (driver) {
            options.line = ReplayOptions::Line::Driver;
        }
        if (options.coprocessorOnly && !existing) {
            return "--coprocessor-only plays on a line the daemon reads already: it needs --line";
        }
        if (!options.compareWith.empty()) {
            // count() tells whether an option was given, not what it holds, so even --wait 30, the
            // default, is refused here. --speed, --from, --to and --json are not in the list and
            // are accepted with --compare.
            for (const char* playing : {"--line", "--driver", "--coprocessor-only", "-w", "--wait",
                                        "--reads", "-d", "-m"}) {
                // CLI11's count() throws for a name it does not know, so each name is looked up
                // first with the call that does not throw.
                if (app.get_option_no_throw(playing) != nullptr && app.count(playing) > 0) {
                    return std::string(playing) + " plays: it does not go with --compare";
                }
            }
            // Returns here so that the demand for a LINK_PATH below applies to playing alone.
            return options.linkPath.empty() ? "" : "--compare takes no LINK_PATH";
        }
        return options.linkPath.empty() ? "LINK_PATH is needed to play the session" : "";
    });
    return status;
}
