/*
 * Runs an effect plug-in from loading to exit status. runFxHost() opens the library, the layout,
 * the palette and the input, prints the descriptor, fills the host's state and only then creates
 * the PluginSession, whose lifetime brackets the set-up printout and the frames. runFrames()
 * carries each HostFrame from the source through the plug-in and a FrameApplier to the sinks, and
 * gathers counts in RunTotals. The summary, the sinks' finish and the exit status follow from
 * those totals after the session has ended.
 */
#include "platform/fxhost/FxHostApp.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/DescriptorReader.h"
#include "platform/fxhost/FrameApplier.h"
#include "platform/fxhost/FrameSink.h"
#include "platform/fxhost/FxHostKinds.h"
#include "platform/fxhost/HostLayout.h"
#include "platform/fxhost/Palette.h"
#include "platform/fxhost/PluginLibrary.h"
#include "platform/fxhost/PluginSession.h"
#include "platform/fxhost/StopSignal.h"
#include "platform/fxhostutils/FxHostUtils.h"

namespace fxhost {

namespace {

constexpr int kRefused = 1;
constexpr int kRulesBroken = 3;
constexpr int kDescriptorBuffer = 1024;
// Bytes the plug-in leaves unwritten keep this value instead of reading as zero, which would look
// like the end of a string.
constexpr uint8_t kDescriptorFill = 0xee;
constexpr int kMaxWarnings = 5;
const char* const kDefaultPalette = "#ff0000,#ffa000,#ffff00,#00ff40,#00a0ff,#8000ff";

using Sinks = std::vector<std::unique_ptr<FrameSink>>;

// What a run of frames came to.
struct RunTotals {
    long frames = 0;
    long coloured = 0;
    long idOnly = 0;
    // Counts kinds of breach per frame, not records: a frame with three unknown ids and two
    // partial records adds 2.
    int rulesBroken = 0;
    std::string ending = "at end of input";
    bool inputFailed = false;
};

int refuse(std::ostream& err, const std::string& error) {
    err << "fxhost: " << error << "\n";
    return kRefused;
}

std::unique_ptr<BinsSource> makeSource(const FxHostOptions& options) {
    // The first kind that answers wins, so the order of the list matters if options could suit two
    // kinds. Null means that no input was asked for, and the run then stops after the set-up
    // printout.
    for (const SourceKind* kind : builtSourceKinds()) {
        if (std::unique_ptr<BinsSource> source = kind->make(options)) {
            return source;
        }
    }
    return nullptr;
}

Sinks makeSinks(const FxHostOptions& options) {
    Sinks sinks;
    for (const SinkKind* kind : builtSinkKinds()) {
        // Unlike the source, several sinks can be active at once, and they keep the order of the
        // build's list.
        if (std::unique_ptr<FrameSink> sink = kind->make(options)) {
            sinks.push_back(std::move(sink));
        }
    }
    return sinks;
}

int listSourceChoices(std::ostream& out, std::ostream& err) {
    for (const SourceKind* kind : builtSourceKinds()) {
        if (kind->listChoices != nullptr) {
            return kind->listChoices(out, err);
        }
    }
    return refuse(err, "this fxhost has no input with choices to list");
}

// --palette, else the layout file's, else the built-in one.
bool choosePalette(const FxHostOptions& options, const HostLayout& layout,
                   std::vector<RGB_t>& palette, std::string& error) {
    // Tests the flag and not the text, so an empty --palette is still parsed instead of falling
    // through to the layout's colours.
    if (options.paletteGiven) {
        return parsePalette(options.palette, palette, error);
    }
    if (layout.hasPalette()) {
        palette = layout.palette();
        return true;
    }
    return parsePalette(kDefaultPalette, palette, error);
}

// Prints the plug-in's descriptor field by field; false when it breaks the
// descriptor's rules.
bool describePlugin(const PluginLibrary& plugin, std::ostream& out, std::string& error) {
    std::vector<uint8_t> buffer(kDescriptorBuffer, kDescriptorFill);
    // Flushing `out` before the call and C's stdout after it keeps text the plug-in prints through
    // stdio in its place, where both streams end up in the same output.
    out.flush();
    const int length = plugin.registerPlugin(reinterpret_cast<char*>(buffer.data()));
    std::fflush(stdout);
    std::vector<DescriptorField> fields;
    const bool ok = readDescriptor(buffer.data(), buffer.size(), length, fields, error);
    // The result is printed even when `ok` is false, with the fields the reader did fill, so a
    // refused descriptor can still be looked at.
    out << "descriptor: registerPlugin returned " << length << "\n";
    for (const DescriptorField& field : fields) {
        out << "  " << field.type << " " << descriptorFieldName(field.type) << " ("
            << field.value.size() << "): " << field.value << "\n";
    }
    return ok;
}

// Hands the plug-in's host calls the layout and the palette, and says so.
void setUpHost(const FxHostOptions& options, HostLayout& layout, const std::vector<RGB_t>& palette,
               std::ostream& out) {
    // Clears the host first, so that slices or a palette from an earlier set-up cannot linger; the
    // slices below are set only if the layout has some. This has to be done before the session is
    // created, because the plug-in's set-up works with these values.
    resetHost();
    setLayout(layout.data());
    if (layout.hasSlices()) {
        setFrameSlices(layout.slices().data(), static_cast<int>(layout.slices().size()));
    }
    setPalette(palette.data(), static_cast<int>(palette.size()));
    const LayoutData& data = *layout.data();
    out << "layout " << options.layout << (layout.name().empty() ? "" : " (" + layout.name() + ")")
        << ": " << data.nPanels << " panels, rotation " << data.rotation << "\n";
    out << "palette: " << palette.size() << " colours";
    for (const RGB_t& colour : palette) {
        out << " " << formatColour(colour);
    }
    out << "\n";
}

// What the plug-in's set-up came to: its slices and its bin-to-slot table.
void printSetUp(const PluginLibrary& plugin, const PluginSession& session, std::ostream& out) {
    out << "initPlugin returned " << session.initResult()
        << ", FFT bins asked for: " << fftBinsEnabled() << "\n";
    int nSlices = 0;
    const FrameSlice_t* slices = handedFrameSlices(&nSlices);
    out << "slices: " << nSlices << " (panel ids bottom to top)\n";
    for (int s = 0; s < nSlices; ++s) {
        out << "  slice " << s << ":";
        for (int id : slices[s].panelIds) {
            out << " " << id;
        }
        out << "\n";
    }
    if (plugin.binMapping == nullptr) {
        out << "binMapping: not exported\n";
        return;
    }
    out << "binMapping (bin -> slot):";
    for (int b = 0; b < PluginLibrary::kBinMappingSize; ++b) {
        // Starts a new row at bins 0, 8, 16 and so on, which gives eight pairs to a row.
        out << (b % 8 == 0 ? "\n " : "") << " " << b << "->" << plugin.binMapping[b];
    }
    out << "\n";
}

// What the outputs are opened with, once the plug-in is set up and the
// source has started.
HostRun runOf(HostLayout& layout, const std::vector<RGB_t>& palette, const PluginLibrary& plugin,
              const BinsSource& source, std::ostream& out, std::ostream& err) {
    int slices = 0;
    handedFrameSlices(&slices);
    // The layout, the palette and both streams are held by reference and the bin table by pointer,
    // so their owners in runFxHost() must outlive the HostRun. The slices, rate and length are
    // values read at this moment.
    return HostRun{*layout.data(),
                   layout.name(),
                   palette,
                   plugin.binMapping,
                   slices,
                   source.name(),
                   source.fps(),
                   source.frames(),
                   out,
                   err};
}

bool openSinks(const Sinks& sinks, const HostRun& run, std::string& error) {
    for (const std::unique_ptr<FrameSink>& sink : sinks) {
        if (!sink->open(run, error)) {
            return false;
        }
    }
    return true;
}

bool watchedLive(const Sinks& sinks) {
    for (const std::unique_ptr<FrameSink>& sink : sinks) {
        if (sink->watchedLive()) {
            return true;
        }
    }
    return false;
}

// Counts a frame's records and says what in them broke the host's rules,
// the first few times.
void takeReport(long frame, const FrameApplier::FrameReport& report, int count, int room,
                RunTotals& totals, std::ostream& err) {
    totals.coloured += report.coloured;
    totals.idOnly += report.idOnly;
    auto warn = [&](const std::string& what) {
        // The counter goes on after the messages stop: breaches one to five are printed, the sixth
        // and later ones only add to the total that decides the exit status.
        if (totals.rulesBroken++ < kMaxWarnings) {
            err << "fxhost: frame " << frame << ": " << what << "\n";
        }
    };
    if (report.overrun) {
        warn("the plug-in wrote past the " + std::to_string(room) + " records of its room");
    }
    if (report.badCount) {
        warn("record count " + std::to_string(count) + " outside 0.." + std::to_string(room));
    }
    if (report.unknownIds > 0) {
        warn(std::to_string(report.unknownIds) + " record(s) for ids not in the layout");
    }
    if (report.partial > 0) {
        warn(std::to_string(report.partial) + " record(s) with colour fields left unset");
    }
}

// Why the input ended before the frames did.
void takeEnd(BinsSource::Take took, const std::string& error, RunTotals& totals,
             std::ostream& err) {
    // A plain end of input matches neither case and keeps the default ending. A failure is
    // reported here but does not cut the run short: the summary and the sinks' finish still
    // follow, and inputFailed sets the exit status at the end.
    if (took == BinsSource::Take::Stopped) {
        totals.ending = "by interrupt";
    } else if (took == BinsSource::Take::Failed) {
        totals.inputFailed = true;
        refuse(err, error);
    }
}

// Frame by frame: the source's bins, the plug-in's call, every sink. False
// when a sink refused to go on.
bool runFrames(const PluginSession& plugin, const HostRun& run, BinsSource& source,
               const Sinks& sinks, bool paced, const StopSignal& stop, RunTotals& totals) {
    FrameApplier applier(run.layout);
    std::string error;
    bool noSignal = false;
    const auto started = std::chrono::steady_clock::now();
    long f = 0;
    // A negative length has no upper bound; the loop then ends through the source, a stop signal
    // or a sink.
    for (; run.frames < 0 || f < run.frames; ++f) {
        HostFrame frame;
        frame.number = f;
        // Times come from the frame number and are not summed up, so rounding does not build up:
        // at 25 fps, frame 50 is handed over at 2.0 s and shown as it stands at 2.04 s.
        frame.time = f / run.fps;
        frame.shownAt = (f + 1) / run.fps;
        // The flag is tested before each take, so a signal that arrives during the plug-in's call,
        // a sink's work or the pacing sleep ends the run before another frame starts.
        const BinsSource::Take took = stop.raised() ? BinsSource::Take::Stopped
                                                    : source.take(f, frame.bins, stop.fd(), error);
        if (took != BinsSource::Take::Frame) {
            takeEnd(took, error, totals, run.err);
            // Leaves f at the number of completed frames, as the frame that could not be taken is
            // not counted.
            break;
        }
        frame.noSignal = source.noSignal();
        // Speaks up on a change only, so a long silence gives one line and not one per frame.
        if (frame.noSignal != noSignal) {
            noSignal = frame.noSignal;
            run.err << "fxhost: " << run.source
                    << (noSignal ? ": no signal (the source is gone)" : ": signal back") << "\n";
        }

        for (const std::unique_ptr<FrameSink>& sink : sinks) {
            sink->takeBins(frame);
        }
        // prepare() must run anew for each call: records left from the last frame would otherwise
        // pass for fresh ones, and apply() could not tell unset fields. The raw count goes on to
        // takeReport() for its message, while the sinks get the limited report.records.
        const int count = plugin.frame(frame.bins, BinsSource::kBins, applier.prepare());
        const FrameApplier::FrameReport report = applier.apply(count, frame.time);
        takeReport(f, report, count, applier.room(), totals, run.err);
        frame.applier = &applier;
        frame.records = report.records;
        frame.behind = source.behind(f);
        for (const std::unique_ptr<FrameSink>& sink : sinks) {
            // The reason is printed here, so the caller just returns its status. totals.frames
            // stays unset on this path, as no summary is printed.
            if (!sink->show(frame, error)) {
                refuse(run.err, error);
                return false;
            }
        }

        if (paced) {
            // Deadlines are measured from the start of the run, so a slow frame is made up for: at
            // 25 fps, if frame 0 takes 60 ms its deadline of 40 ms has passed and there is no
            // sleep, and frame 1 still aims at 80 ms.
            std::this_thread::sleep_until(started + std::chrono::duration<double>(frame.shownAt));
        }
    }
    totals.frames = f;
    return true;
}

// The lines that sum a run up.
void printSummary(const BinsSource& source, const Sinks& sinks, const RunTotals& totals,
                  std::ostream& out) {
    const long frames = source.frames();
    out << "frames: " << totals.frames << " at " << source.fps() << " fps, colour records "
        << totals.coloured << ", id-only records " << totals.idOnly << "\n";
    // With an open-ended input, frames is -1 and can't equal the count, so the recorded ending is
    // used. An empty closing line leads to the plain check below, which speaks only if a known
    // length was not reached.
    const std::string live = source.closingLine(
        totals.frames, totals.frames == frames ? "after the frames asked for" : totals.ending);
    if (!live.empty()) {
        out << live;
        for (const std::unique_ptr<FrameSink>& sink : sinks) {
            out << sink->liveNote();
        }
        out << "\n";
    } else if (totals.frames < frames) {
        out << "run interrupted at frame " << totals.frames << " of " << frames << "\n";
    }
}

}  // namespace

int runFxHost(const FxHostOptions& options, std::ostream& out, std::ostream& err) {
    if (options.listSources) {
        return listSourceChoices(out, err);
    }
    std::string error;
    // Declared before the session and so destroyed after it, which keeps the library loaded while
    // the plug-in is cleaned up.
    PluginLibrary plugin;
    HostLayout layout;
    std::vector<RGB_t> palette;
    // The input is read before the plug-in runs, so that bad input is refused
    // first.
    std::unique_ptr<BinsSource> source = makeSource(options);
    // The chain stops at the first failure, so `error` holds that step's reason. The palette comes
    // after the layout because it may be taken from the layout file.
    if (!plugin.open(options.plugin, error) || !layout.loadFile(options.layout, error) ||
        !choosePalette(options, layout, palette, error) ||
        (source && !source->prepare(err, error))) {
        return refuse(err, error);
    }
    // Returns before a session exists, so a plug-in with a broken descriptor is not set up at all.
    if (!describePlugin(plugin, out, error)) {
        err << "fxhost: " << options.plugin << ": " << error << "\n";
        return kRulesBroken;
    }
    setUpHost(options, layout, palette, out);

    const Sinks sinks = makeSinks(options);
    std::optional<StopSignal> stop;
    RunTotals totals;
    {
        // From here every way out of this block cleans the plug-in up.
        const PluginSession session(plugin, out);
        printSetUp(plugin, session, out);
        // Without an input, showing the descriptor and the set-up was the whole job; leaving the
        // block still ends the session.
        if (!source) {
            return 0;
        }
        if (!source->start(out, error)) {
            return refuse(err, error);
        }
        const HostRun run = runOf(layout, palette, plugin, *source, out, err);
        if (!openSinks(sinks, run, error)) {
            return refuse(err, error);
        }
        // Ctrl-C or SIGTERM now ends the run as cleanly as its end.
        stop.emplace();
        // A run watched live goes at the controller's pace, where the input
        // does not set its own.
        const bool paced = !source->live() && (options.live || watchedLive(sinks));
        if (!runFrames(session, run, *source, sinks, paced, *stop, totals)) {
            return kRefused;
        }
    }
    // The session has ended by now, so the plug-in's cleanup comes before the summary and before
    // the outputs are completed.
    printSummary(*source, sinks, totals, out);
    for (const std::unique_ptr<FrameSink>& sink : sinks) {
        if (!sink->finish(totals.frames, out, error)) {
            return refuse(err, error);
        }
    }
    // A failed input outranks broken rules: when both happened the status is 1, and the rules line
    // below is not printed.
    if (totals.inputFailed) {
        return kRefused;
    }
    if (totals.rulesBroken > 0) {
        err << "fxhost: the plug-in broke the host's rules " << totals.rulesBroken << " time(s)\n";
        return kRulesBroken;
    }
    return 0;
}

}  // namespace fxhost
