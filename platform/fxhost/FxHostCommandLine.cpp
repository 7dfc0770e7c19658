/*
 * Turns the command line into FxHostOptions and refuses what does not fit together or what the
 * build leaves out. parse() binds the options to the fields of the struct and hands the shared
 * ToolCommandLine a callback, which runs checkCombination() on the values read. That function
 * answers with a message, or with an empty string when there is nothing to object to. Its order
 * matters: later checks rely on earlier ones having returned.
 */
#include "platform/fxhost/FxHostCommandLine.h"

#include "platform/fxhost/PcmStream.h"
#include "toolcli/ToolCommandLine.h"

namespace fxhost {

namespace {

#ifdef TEMBRO_PREVIEW
// These are constants and not #ifdefs at the point of use, so the checks and help texts are
// compiled in both variants. The options are registered in every build, and one that is left out
// gets a message saying so instead of being unknown.
constexpr bool kPreview = true;
#else
constexpr bool kPreview = false;
#endif
#ifdef TEMBRO_LIVE
constexpr bool kLive = true;
#else
constexpr bool kLive = false;
#endif

// [ADDRESS:]PORT; the address stays the default when none is given.
bool parseServe(const std::string& text, FxHostOptions& options) {
    // Splits at the last colon, so an address may contain colons itself: \"::1:8080\" gives
    // \"::1\" and \"8080\".
    const size_t colon = text.rfind(':');
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos) {
        options.serveAddress = text.substr(0, colon);
    }
    // The order protects std::stoi, which throws on empty, non-numeric or too large text: at most
    // five digits reach it, so 99999 converts and is then refused by the range. An empty address,
    // as in \":8080\", is refused too.
    if (options.serveAddress.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        return false;
    }
    options.servePort = std::stoi(port);
    return true;
}

// What no single option can see: combinations, and what this build leaves out.
std::string checkCombination(FxHostOptions& options, const CLI::App& app,
                             const std::string& serve) {
    // Comes before the required arguments are checked, because listing sources needs neither a
    // plug-in nor a layout.
    if (options.listSources) {
        if (!kLive) {
            return "this fxhost is built without live sound (--list-sources, --audio pulse)";
        }
        return app.count("PLUGIN") + app.count("--layout") > 0
                   ? "--list-sources lists the sound server's sources and takes nothing else"
                   : "";
    }
    if (options.plugin.empty()) {
        return "PLUGIN is required";
    }
    if (options.layout.empty()) {
        return "--layout is required";
    }
    // Each test counts as 0 or 1, so --signal with --audio gives 1 + 1 + 0 = 2 and is refused. A
    // sum of 0 is allowed: the run then prints the descriptor and the set-up without any frames.
    if (!options.signal.empty() + !options.audio.empty() + !options.replay.empty() > 1) {
        return "give one input: --signal, --audio or --replay, not both";
    }
    // Asks whether the option was typed, since the field holds a rate either way; even the default
    // rate is refused when it is spelled out.
    if (!options.replay.empty() && app.count("--fps") > 0) {
        return "a replay runs at the frame rate it was recorded at: --fps does not go with "
               "--replay";
    }
    if (!options.record.empty() && !options.hasInput()) {
        return "--record needs an input: --signal, --audio or --replay";
    }
    if (!serve.empty()) {
        if (!kLive) {
            return "this fxhost is built without the live view (--serve)";
        }
        // Fills serveAddress and servePort as a side effect, which is why the options are not
        // const here.
        if (!parseServe(serve, options)) {
            return "--serve takes [ADDRESS:]PORT, a port 0 to 65535 (0: a free one), not '" +
                   serve + "'";
        }
        if (!options.hasInput()) {
            return "--serve needs an input: --signal, --audio or --replay";
        }
    }
    if (options.capturing() && !kLive) {
        return "this fxhost is built without live sound (--audio pulse)";
    }
    const bool fileOutput = !options.png.empty() || !options.gif.empty();
    if (!kPreview && ((!options.audio.empty() && !options.liveInput()) || fileOutput)) {
        return "this fxhost is built without sound files and pictures (--audio FILE, --png, "
               "--gif)";
    }
    // Counted and not compared with defaults, so that typing a default value for input that is not
    // raw is noticed as well.
    const bool rawOptions =
        app.count("--sample-format") + app.count("--rate") + app.count("--channels") > 0;
    // This branch returns on each path, so the checks after it deal with the other inputs and with
    // runs that have none.
    if (options.capturing()) {
        if (rawOptions) {
            return "--sample-format, --rate and --channels describe raw input: they go with "
                   "--audio -";
        }
        if (options.live) {
            return "live sound comes at its own pace: --live is for signals and files";
        }
        // A negative count stands for no --frames, and live sound has no length of its own to lay
        // the sheet out by.
        return !options.png.empty() && options.frames < 0
                   ? "a contact sheet of live sound needs its length: give --frames"
                   : "";
    }
    if (!options.streaming()) {
        return rawOptions ? "--sample-format, --rate and --channels describe raw input: they go "
                            "with --audio -"
                          : "";
    }
    // Parsed just to check the name; the result is dropped and the options keep the text.
    PcmStream::Format format;
    if (!PcmStream::parseFormat(options.sampleFormat, format)) {
        return "unknown sample format '" + options.sampleFormat +
               "': one of u8, s16le, s16be, s32le, f32le";
    }
    if (options.live) {
        return "standard input comes at its own pace: --live is for signals and files";
    }
    if (!options.png.empty() && options.frames < 0) {
        return "a contact sheet of standard input needs its length: give --frames";
    }
    return "";
}

}  // namespace

int FxHostCommandLine::parse(int argc, const char* const* argv, FxHostOptions& options,
                             std::ostream& out, std::ostream& err) {
    // Must come before the options are registered: it clears what an earlier parse left, and the
    // help defaults below are read from these fresh values.
    options = FxHostOptions{};
    // The closing help text names the live example only in builds that can run it.
    ToolCommandLine line(
        "fxhost",
        "Loads an effect plug-in the way the controller's effect host does, prints its\n"
        "descriptor and its set-up on a panel layout, and, given a signal, a sound file\n"
        "or raw audio on standard input, runs its frames into pictures, a frame dump\n"
        "or a live terminal view.",
        std::string("Live audio, e.g. from the sound card:\n"
                    "  arecord -f cd -t raw | fxhost PLUGIN.so --layout FILE --audio - --term\n") +
            (kLive ? "  fxhost PLUGIN.so --layout FILE --audio pulse --serve 8080\n" : "") +
            "Ctrl-C or the end of the input ends a run with its summary.\n"
            "Exit status: 0 done, 1 input refused, 2 bad use, 3 the plug-in broke the\n"
            "host's rules.");
    CLI::App& app = line.app();
    // Both required but for --list-sources (checked with the combinations).
    app.add_option("PLUGIN", options.plugin, "The plug-in, a shared library (required)");
    app.add_option("--layout", options.layout, "Panel layout (JSON, required)")->type_name("FILE");
    app.add_option("--palette", options.palette,
                   "Colours \"#rrggbb,...\" (default: the layout file's)")
        ->type_name("LIST");
    app.add_option("--signal", options.signal, "silence | sweep | beat | tone:HZ[:AMPLITUDE]")
        ->type_name("NAME");
    app.add_option("--audio", options.audio,
                   std::string(kPreview ? "A sound file (WAV, FLAC, OGG, ...), " : "") +
                       "- for raw PCM on standard input" +
                       (kLive ? ", or pulse[:SOURCE] for live sound from a PulseAudio or PipeWire "
                                "source (default: the default source)"
                              : ""))
        ->type_name(std::string(kPreview ? "FILE|" : "") + "-" + (kLive ? "|pulse[:SOURCE]" : ""));
    app.add_flag("--list-sources", options.listSources,
                 "List the sound server's sources for --audio pulse:SOURCE");
    app.add_option("--sample-format", options.sampleFormat,
                   "Raw input: u8, s16le, s16be, s32le or f32le")
        ->type_name("FMT")
        ->default_str(options.sampleFormat);
    // The default in the help comes from the field itself and follows it when it changes. The
    // empty description keeps the range check from adding its own text to the help, where the
    // limits are already written out.
    app.add_option("--rate", options.rate, "Raw input: samples per second (8000 to 384000)")
        ->type_name("HZ")
        ->default_str(std::to_string(options.rate))
        ->check(CLI::Range(8000, 384000).description(""));
    app.add_option("--channels", options.channels,
                   "Raw input: interleaved channels, averaged (1 to 32)")
        ->type_name("N")
        ->default_str(std::to_string(options.channels))
        ->check(CLI::Range(1, 32).description(""));
    // Here the default is fixed text for the help and does not set the field, so it has to be
    // changed together with the default in FxHostOptions. The same goes for --fps and --columns.
    app.add_option("--seconds", options.seconds, "Length of a synthetic signal (up to 3600)")
        ->type_name("S")
        ->default_str("4")
        ->check(CLI::Range(0.001, 3600.0).description(""));
    app.add_option("--fps", options.framesPerSecond, "Frames per second (1 to 240)")
        ->type_name("N")
        ->default_str("30")
        ->check(CLI::Range(1.0, 240.0).description(""));
    // The range starts at 0, so a negative count cannot come from the command line and can serve
    // as the mark for a missing option.
    app.add_option("--frames", options.frames, "Number of frames (default: the whole input)")
        ->type_name("N")
        ->check(CLI::Range(0L, 1000000L).description(""));
    app.add_option("--replay", options.replay,
                   "Run the bins of a recording again, at its frame rate")
        ->type_name("FILE");
    app.add_option("--record", options.record, "Record every frame's bins, for --replay")
        ->type_name("FILE");
    app.add_option("--dump", options.dump, "Every frame's bins and records as text")
        ->type_name("FILE");
    app.add_option("--png", options.png, "Contact sheet of the frames")->type_name("FILE");
    app.add_option("--gif", options.gif, "Animated GIF of the run")->type_name("FILE");
    // Kept as text outside the options, because it holds an address and a port that are split only
    // when the combinations are checked.
    std::string serve;
    app.add_option("--serve", serve,
                   "Live view in a web browser at http://ADDRESS:PORT/ (address 127.0.0.1 "
                   "unless given; port 0: a free one), paced in real time")
        ->type_name("[ADDR:]PORT");
    app.add_flag("--term", options.terminal, "Live truecolor view on standard output");
    app.add_flag("--live", options.live, "Pace the frames in real time");
    app.add_option("--columns", options.terminalColumns, "Width of the terminal view (8 to 400)")
        ->type_name("N")
        ->default_str("72")
        ->check(CLI::Range(8, 400).description(""));
    // The callback captures by reference, which works because the locals it uses live until this
    // call returns. paletteGiven is set inside it because the option counts mean something only
    // once the arguments have been read.
    return line.parse(argc, argv, out, err, [&] {
        options.paletteGiven = app.count("--palette") > 0;
        return checkCombination(options, app, serve);
    });
}

}  // namespace fxhost
