/*
 * Runs a plug-in against the host as the options ask: it loads the plug-in, layout, palette and
 * input, checks the descriptor, sets the host state and calls initPlugin, then loops over frames.
 * Each frame turns sound or a recording into bins, hands them to the plug-in, applies the returned
 * records through FrameApplier and passes the result to the chosen outputs. Those outputs share
 * the applier and one time base, the frame number divided by fps. The preview and live parts exist
 * only in builds that define their macros.
 */
#include "FxHostApp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "BinsRecording.h"
#include "DescriptorReader.h"
#include "FrameApplier.h"
#include "FxHostUtils.h"
#include "HostLayout.h"
#include "LayoutPainter.h"
#include "Palette.h"
#include "PcmStream.h"
#include "PluginLibrary.h"
#include "SpectrumAnalyzer.h"
#include "StopSignal.h"
#include "SyntheticSignal.h"
#include "TerminalView.h"

#ifdef TEMBRO_PREVIEW
#include "GifWriter.h"
#include "PngWriter.h"
#include "SoundFile.h"
#endif
#ifdef TEMBRO_LIVE
#include "EmbeddedFile.h"
#include "LiveMessages.h"
#include "LiveServer.h"
#include "PulseCapture.h"
#endif

namespace fxhost {

namespace {

constexpr int kSyntheticRate = 44100;
constexpr int kDescriptorBuffer = 1024;
constexpr uint8_t kDescriptorFill = 0xee;
constexpr int kMaxWarnings = 5;
#ifdef TEMBRO_PREVIEW
constexpr int kSheetColumns = 8;
constexpr int kSheetMaxTiles = 120;
constexpr int kTileWidth = 200;
constexpr int kGifWidth = 320;
constexpr int kLabelScale = 2;
constexpr Canvas::Pixel kBackground{24, 24, 24};
constexpr Canvas::Pixel kLabel{200, 200, 200};
#endif
const char* const kDefaultPalette = "#ff0000,#ffa000,#ffff00,#00ff40,#00a0ff,#8000ff";

// The narrowing loses nothing: apply() clamps targets to 0..255, and shown() only mixes between
// such colours.
Canvas::Pixel pixelOf(const FrameApplier::Colour& c) {
    return Canvas::Pixel{static_cast<uint8_t>(c.red), static_cast<uint8_t>(c.green),
                         static_cast<uint8_t>(c.blue)};
}

#ifdef TEMBRO_PREVIEW
// Limits the value while it is still a double, so a height too large for an int is never cast.
int clampInt(double value, int low, int high) {
    return static_cast<int>(std::max<double>(low, std::min<double>(high, value)));
}
#endif

void printDescriptor(const PluginLibrary& plugin, std::ostream& out, bool& ok, std::string& error) {
    // The fill is not zero, so a plug-in that forgets the closing zero byte is found out; in a
    // zeroed buffer readDescriptor would find one there anyway.
    std::vector<uint8_t> buffer(kDescriptorBuffer, kDescriptorFill);
    // Our own text is flushed before the call and C stdio after it, so that anything the plug-in
    // prints lands in the right place when both go to standard output.
    out.flush();
    const int length = plugin.registerPlugin(reinterpret_cast<char*>(buffer.data()));
    std::fflush(stdout);
    std::vector<DescriptorField> fields;
    ok = readDescriptor(buffer.data(), buffer.size(), length, fields, error);
    out << "descriptor: registerPlugin returned " << length << "\n";
    // On a malformed descriptor this still lists the fields read before the fault; the caller
    // reports the error afterwards.
    for (const DescriptorField& field : fields) {
        out << "  " << field.type << " " << descriptorFieldName(field.type) << " ("
            << field.value.size() << "): " << field.value << "\n";
    }
}

// Has meaning only after initPlugin, since it prints the slices and the bin table as the plug-in's
// set-up left them.
void printSetUp(const PluginLibrary& plugin, std::ostream& out) {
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
        out << (b % 8 == 0 ? "\n " : "") << " " << b << "->" << plugin.binMapping[b];
    }
    out << "\n";
}

// Writes one line per frame: the bins as two hex digits each, the record count, then each record
// as id=colour/time, or id=- when only the id was set. The colours are the plug-in's raw values,
// before apply() clamps them. `records` must be the limited count from the report, not the
// plug-in's own, or record() would be asked for entries past the array.
void dumpFrame(std::ostream& dump, long frame, const uint8_t* bins, const FrameApplier& applier,
               int records) {
    char hex[4];
    dump << "frame " << frame << " bins ";
    for (int b = 0; b < SpectrumAnalyzer::kBins; ++b) {
        std::snprintf(hex, sizeof hex, "%02x", bins[b]);
        dump << hex;
    }
    dump << " count " << records;
    for (int j = 0; j < records; ++j) {
        const PanelOutput_t& r = applier.record(j);
        dump << " " << r.panelId << "=";
        if (FrameApplier::isIdOnly(r)) {
            dump << "-";
        } else {
            dump << formatColour(RGB_t{r.red, r.green, r.blue}).substr(1) << "/" << r.transTime;
        }
    }
    dump << "\n";
}

// What the run's frames come from, in words.
std::string sourceName(const FxHostOptions& options) {
    // The order matters: a signal comes first, then a replay, and the sound file is what remains
    // when the input is not streamed.
    if (!options.signal.empty()) {
        return "signal " + options.signal;
    }
    if (!options.replay.empty()) {
        return "replay of " + options.replay;
    }
    return options.streaming() ? "standard input" : "sound file " + options.audio;
}

#ifdef TEMBRO_LIVE
int listSources(std::ostream& out, std::ostream& err) {
    std::vector<PulseCapture::Source> sources;
    std::string defaultSource;
    std::string error;
    if (!PulseCapture::listSources(sources, defaultSource, error)) {
        err << "fxhost: " << error << "\n";
        return 1;
    }
    out << "sources (* the default), for --audio pulse:SOURCE:\n";
    for (const PulseCapture::Source& source : sources) {
        out << (source.name == defaultSource ? "* " : "  ") << source.name << "  "
            << source.description << "\n";
    }
    return 0;
}
#endif

}  // namespace

// Returns 0 on success, 1 when something cannot be loaded, read or written, and 3 when the
// plug-in's descriptor is malformed or its frames broke the host's rules. Without an input it
// stops after the set-up report, having called pluginCleanup.
int runFxHost(const FxHostOptions& options, std::ostream& out, std::ostream& err) {
#ifdef TEMBRO_LIVE
    if (options.listSources) {
        return listSources(out, err);
    }
#endif
    std::string error;
    PluginLibrary plugin;
    if (!plugin.open(options.plugin, error)) {
        err << "fxhost: " << error << "\n";
        return 1;
    }
    HostLayout layout;
    if (!layout.loadFile(options.layout, error)) {
        err << "fxhost: " << error << "\n";
        return 1;
    }
    std::vector<RGB_t> palette;
    // A palette given in the options wins over the layout's own, and the built-in one is used only
    // when neither exists.
    if (options.paletteGiven) {
        if (!parsePalette(options.palette, palette, error)) {
            err << "fxhost: " << error << "\n";
            return 1;
        }
    } else if (layout.hasPalette()) {
        palette = layout.palette();
    } else {
        parsePalette(kDefaultPalette, palette, error);
    }

    std::vector<float> audio;
    int sampleRate = kSyntheticRate;
    const bool running = options.hasInput();
    BinsRecording replay;
    if (!options.replay.empty()) {
        std::ifstream file(options.replay, std::ios::binary);
        std::vector<uint8_t> bytes;
        if (file) {
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        // A file that does not open and one that fails while being read are both refused here. An
        // empty file passes this test and is left to parse().
        if (!file.is_open() || file.bad()) {
            err << "fxhost: cannot read " << options.replay << "\n";
            return 1;
        }
        if (!replay.parse(bytes, error)) {
            err << "fxhost: " << options.replay << ": " << error << "\n";
            return 1;
        }
        // A cut-off last frame, as a killed session can leave, is only reported; the whole frames
        // before it are still replayed.
        if (replay.trailingBytes() > 0) {
            err << "fxhost: " << options.replay << ": the last frame is cut short ("
                << replay.trailingBytes() << " of " << BinsRecording::kBinsPerFrame
                << " bytes); replaying the " << replay.frames() << " whole frame(s)\n";
        }
    }
    if (!options.signal.empty()) {
        SyntheticSignal signal;
        if (!signal.parse(options.signal, error)) {
            err << "fxhost: " << error << "\n";
            return 1;
        }
        // Set before render() is called, from the same length of time that is rendered.
        signal.sweepSeconds = options.seconds;
        audio = signal.render(sampleRate, options.seconds);
    }
#ifdef TEMBRO_PREVIEW
    if (!options.audio.empty() && !options.liveInput() &&
        !readSoundFile(options.audio, audio, sampleRate, error)) {
        err << "fxhost: " << error << "\n";
        return 1;
    }
#endif
    if (options.streaming()) {
        sampleRate = options.rate;
    }

    // The descriptor is checked before any host state is set, so a malformed one ends the run
    // without initPlugin being called.
    bool descriptorOk = false;
    printDescriptor(plugin, out, descriptorOk, error);
    if (!descriptorOk) {
        err << "fxhost: " << options.plugin << ": " << error << "\n";
        return 3;
    }

    resetHost();
    // The layout, any slices it brings and the palette are all handed over before initPlugin, so
    // the plug-in's set-up can already ask for them.
    setLayout(layout.data());
    if (layout.hasSlices()) {
        setFrameSlices(layout.slices().data(), static_cast<int>(layout.slices().size()));
    }
    setPalette(palette.data(), static_cast<int>(palette.size()));
    // A reference, so the applier and painter built further down take the panels as they stand
    // after initPlugin.
    const LayoutData& data = *layout.data();
    out << "layout " << options.layout << (layout.name().empty() ? "" : " (" + layout.name() + ")")
        << ": " << data.nPanels << " panels, rotation " << data.rotation << "\n";
    out << "palette: " << palette.size() << " colours";
    for (const RGB_t& colour : palette) {
        out << " " << formatColour(colour);
    }
    out << "\n";
    out.flush();
    const int initResult = plugin.initPlugin();
    std::fflush(stdout);
    out << "initPlugin returned " << initResult << ", FFT bins asked for: " << fftBinsEnabled()
        << "\n";
    printSetUp(plugin, out);
    if (!running) {
        plugin.pluginCleanup();
        return 0;
    }

    // A replay brings its own frame rate, which overrides the option. The frame count below rounds
    // up so that the tail of the sound gets a frame too: 110250 samples at 44100 Hz and 25 fps
    // make 62.5, hence 63 frames.
    const double fps = options.replay.empty() ? options.framesPerSecond : replay.fps();
    // -1: as long as live input lasts.
    long frames =
        options.frames >= 0 ? options.frames
        : options.liveInput()
            ? -1
            : static_cast<long>(std::ceil(static_cast<double>(audio.size()) * fps / sampleRate));
    // A replay has no audio to derive a length from, so the count comes from the recording; asking
    // for more frames than it holds is cut down to what is there.
    if (!options.replay.empty()) {
        frames = options.frames >= 0 ? std::min(options.frames, replay.frames()) : replay.frames();
    }
    SpectrumAnalyzer analyzer(sampleRate);
    PcmStream::Format format = PcmStream::Format::S16LE;
    PcmStream::parseFormat(options.sampleFormat, format);
    PcmStream stream(STDIN_FILENO, format, options.channels);
    // A stream's frame looks at the latest block of samples; before a whole
    // block has come, its front reads silence.
    const size_t block = static_cast<size_t>(analyzer.blockSize());
    std::vector<float> recent(options.liveInput() ? block : 0, 0.0f);
    std::string liveSource = sourceName(options);
#ifdef TEMBRO_LIVE
    PulseCapture capture;
    if (options.capturing()) {
        if (!capture.open(options.pulseSource(), sampleRate, error)) {
            err << "fxhost: " << error << "\n";
            return 1;
        }
        liveSource = "pulse source " + capture.sourceName();
        out << "live sound: " << liveSource << "\n";
    }
#endif
    // While the live source is gone: frames of silence, marked so.
    bool noSignal = false;
    FrameApplier applier(data);
    LayoutPainter painter(data);
    // Makes a function from panel index to pixel for one moment. The inner lambda holds `now` by
    // value because it outlives the call that made it, while the applier is held by reference and
    // must stay alive.
    auto colourAt = [&applier](double now) {
        return [&applier, now](int index) { return pixelOf(applier.shown(index, now)); };
    };

    std::ofstream dump;
    if (!options.dump.empty()) {
        dump.open(options.dump);
        if (!dump) {
            err << "fxhost: cannot write " << options.dump << "\n";
            return 1;
        }
    }
    std::ofstream record;
    if (!options.record.empty()) {
        record.open(options.record, std::ios::binary);
        // The stream is tested after the header is written, so a file that does not open and a
        // header that cannot be written give the same error. The header needs only fps, not the
        // number of frames, so a run of unknown length can be recorded.
        record << BinsRecording::header(fps);
        if (!record) {
            err << "fxhost: cannot write " << options.record << "\n";
            return 1;
        }
    }
    std::unique_ptr<TerminalView> terminal;
    if (options.terminal) {
        terminal.reset(new TerminalView(data, options.terminalColumns));
    }
#ifdef TEMBRO_PREVIEW
    // Rounds up so that the sheet stays within kSheetMaxTiles. For 300 frames this is 419 / 120 =
    // 3, which gives 100 tiles in 8 columns and 13 rows.
    const int sheetEvery =
        static_cast<int>(std::max<long>(1, (frames + kSheetMaxTiles - 1) / kSheetMaxTiles));
    const int tileHeight = clampInt(painter.heightFor(kTileWidth), 40, kTileWidth);
    const int labelHeight = Canvas::textHeight(kLabelScale) + 6;
    const long tiles = (frames + sheetEvery - 1) / sheetEvery;
    const int sheetColumns =
        static_cast<int>(std::min<long>(kSheetColumns, std::max<long>(1, tiles)));
    const int sheetRows = static_cast<int>((tiles + sheetColumns - 1) / sheetColumns);
    std::unique_ptr<Canvas> sheet;
    if (!options.png.empty()) {
        sheet.reset(new Canvas(sheetColumns * kTileWidth,
                               std::max(1, sheetRows) * (tileHeight + labelHeight), kBackground));
    }
    GifWriter gif;
    const int gifHeight = clampInt(painter.heightFor(kGifWidth), 60, kGifWidth);
    if (!options.gif.empty() && !gif.open(options.gif, kGifWidth, gifHeight + labelHeight, error)) {
        err << "fxhost: " << error << "\n";
        return 1;
    }
    double gifClock = 0.0;
    int gifShown = 0;
#endif

#ifdef TEMBRO_LIVE
    LiveServer server;
    // The server starts only now because its set-up message describes the slices and bin table
    // that exist after initPlugin. The slice count is limited to the number of bins.
    if (options.serving()) {
        int nSlices = 0;
        handedFrameSlices(&nSlices);
        const std::string setup =
            LiveMessages::setup(data, layout.name(), liveSource, fps, palette, plugin.binMapping,
                                std::min(nSlices, LiveMessages::kBins));
        if (!server.start(options.serveAddress, options.servePort,
                          std::vector<EmbeddedFile>(kLivePage, kLivePage + kLivePage_count), setup,
                          error)) {
            err << "fxhost: " << error << "\n";
            return 1;
        }
        out << "live view: " << server.url() << "\n";
        out.flush();
        if (!server.warning().empty()) {
            err << "fxhost: " << server.warning() << "\n";
        }
    }
#endif
    // A live view shows the frames as they would come on the controller.
    const bool paced = options.live || (options.serving() && !options.liveInput());

    long coloured = 0;
    long idOnly = 0;
    int warnings = 0;
    auto warn = [&](long frame, const std::string& what) {
        // Counts each breach but prints only the first few; the full count decides the exit code
        // at the end.
        if (warnings++ < kMaxWarnings) {
            err << "fxhost: frame " << frame << ": " << what << "\n";
        }
    };
    // Zero turns progress lines off for runs under 60 frames and for live input, where frames is
    // -1. For 305 frames the step is 30, and the final frame gets a line of its own.
    const long progressStep = frames >= 60 ? std::max<long>(1, frames / 10) : 0;
    // The sample that ends frame f.
    auto frameEnd = [&](long frame) {
        // Computed from the start of the run instead of adding up a rounded frame length, so the
        // error never grows. At 44100 Hz and 24 fps a frame is 1837.5 samples: the ends fall at
        // 1838, 3675 and 5513, and the reads are 1838, 1837 and 1838 samples long.
        return static_cast<uint64_t>(
            std::llround((frame + 1) * static_cast<double>(sampleRate) / fps));
    };
    StopSignal stop;
    std::string ending = "at end of input";
    bool inputFailed = false;
    long viewsSkipped = 0;
    const auto started = std::chrono::steady_clock::now();
    uint8_t bins[SpectrumAnalyzer::kBins];
    long f = 0;
    for (; frames < 0 || f < frames; ++f) {
        // Catches an interrupt between frames. The live reads below also get stop.fd(), so that
        // one can end a read still waiting for sound.
        if (stop.raised()) {
            ending = "by interrupt";
            break;
        }
        if (options.streaming()) {
            const PcmStream::Result result =
                stream.read(frameEnd(f) - stream.samplesRead(), recent, stop.fd());
            if (result == PcmStream::Result::Stopped) {
                ending = "by interrupt";
                break;
            }
            if (result == PcmStream::Result::Error) {
                err << "fxhost: cannot read standard input: " << std::strerror(errno) << "\n";
                inputFailed = true;
                break;
            }
            if (result == PcmStream::Result::End) {
                break;
            }
            // Keeps only the newest block. The vector starts with a whole block of zeros and
            // read() adds to its end, so it is never shorter than block; with a block of 1024,
            // 1764 new samples push out the oldest 1764.
            recent.erase(recent.begin(), recent.end() - static_cast<long>(block));
            analyzer.analyze(recent.data(), bins);
#ifdef TEMBRO_LIVE
        } else if (options.capturing()) {
            const PulseCapture::Result result =
                capture.read(frameEnd(f) - capture.samplesRead(), recent, stop.fd());
            if (result == PulseCapture::Result::Stopped) {
                ending = "by interrupt";
                break;
            }
            const bool gone = result == PulseCapture::Result::NoSignal;
            // Reports only the change between signal and no signal, not each silent frame. The
            // frame itself is still analysed and run.
            if (gone != noSignal) {
                err << "fxhost: " << liveSource
                    << (gone ? ": no signal (the source is gone)" : ": signal back") << "\n";
                noSignal = gone;
            }
            recent.erase(recent.begin(), recent.end() - static_cast<long>(block));
            analyzer.analyze(recent.data(), bins);
#endif
        } else if (!options.replay.empty()) {
            std::copy(replay.frame(f), replay.frame(f) + SpectrumAnalyzer::kBins, bins);
        } else {
            analyzer.analyzeFrame(audio, f, fps, bins);
        }
        // Comes before the plug-in's call, so the recording also holds the bins of a frame that
        // brings the plug-in down.
        if (record.is_open()) {
            // Frame by frame, so a session that is killed keeps what it ran.
            record.write(reinterpret_cast<const char*>(bins), SpectrumAnalyzer::kBins);
            record.flush();
        }
        setFftBins(bins, SpectrumAnalyzer::kBins);
        // Must be called anew for each frame: apply() relies on fresh sentinels to recognise
        // untouched fields and writes past the room.
        PanelOutput_t* output = applier.prepare();
        // Starts out invalid, so a plug-in that never sets the count is reported as giving a bad
        // one instead of passing for zero records.
        int count = -1;
        plugin.getPluginFrame(output, &count, 0);
        // Transitions run on frame time, not on the wall clock, so the colours come out the same
        // whether the run is paced or goes at full speed.
        const double now = f / fps;
        const FrameApplier::FrameReport report = applier.apply(count, now);
        coloured += report.coloured;
        idOnly += report.idOnly;
        // Each kind of breach counts once per frame, however many records it covers, so one frame
        // adds at most four warnings.
        if (report.overrun) {
            warn(f, "the plug-in wrote past the " + std::to_string(applier.room()) +
                        " records of its room");
        }
        if (report.badCount) {
            warn(f, "record count " + std::to_string(count) + " outside 0.." +
                        std::to_string(applier.room()));
        }
        if (report.unknownIds > 0) {
            warn(f, std::to_string(report.unknownIds) + " record(s) for ids not in the layout");
        }
        if (report.partial > 0) {
            warn(f, std::to_string(report.partial) + " record(s) with colour fields left unset");
        }
        if (dump.is_open()) {
            dumpFrame(dump, f, bins, applier, report.records);
        }
#ifdef TEMBRO_LIVE
        if (options.serving()) {
            server.publish(LiveMessages::frame({static_cast<uint32_t>(f), f / fps, noSignal},
                                               applier, data.nPanels, bins));
        }
#endif
        // A frame is shown as it stands when the next one is due.
        const double shownAt = (f + 1) / fps;
        const std::string label = std::to_string(f);
#ifdef TEMBRO_PREVIEW
        if (sheet && f % sheetEvery == 0) {
            // Tiles fill the sheet row by row. With a tile every 3 frames and 8 columns, frame 30
            // is tile 10, in column 2 of the second row.
            const long tile = f / sheetEvery;
            const int x = static_cast<int>(tile % sheetColumns) * kTileWidth;
            const int y = static_cast<int>(tile / sheetColumns) * (tileHeight + labelHeight);
            painter.paint(*sheet, x, y, kTileWidth, tileHeight, colourAt(shownAt));
            sheet->drawText(x + (kTileWidth - Canvas::textWidth(label, kLabelScale)) / 2,
                            y + tileHeight + 2, label, kLabelScale, kLabel);
        }
        if (!options.gif.empty()) {
            Canvas picture(kGifWidth, gifHeight + labelHeight, kBackground);
            painter.paint(picture, 0, 0, kGifWidth, gifHeight, colourAt(shownAt));
            picture.drawText(4, gifHeight + 2, label, kLabelScale, kLabel);
            // Delays are whole centiseconds: carry the rounding so the GIF
            // keeps the run's pace.
            gifClock += 100.0 / fps;
            // At 30 fps the clock reads 3.33, 6.67 and 10, rounded to 3, 7 and 10, so the delays
            // are 3, 4 and 3.
            const int delay = static_cast<int>(std::lround(gifClock)) - gifShown;
            gifShown += delay;
            if (!gif.addFrame(picture, delay, error)) {
                err << "fxhost: " << error << "\n";
                return 1;
            }
        }
#endif
        // When the next frame's samples are already waiting, this view would
        // only hold the stream back: it is skipped to stay in real time.
        bool behind = options.streaming() && stream.holds(frameEnd(f + 1) - stream.samplesRead());
#ifdef TEMBRO_LIVE
        behind = behind ||
                 (options.capturing() && capture.holds(frameEnd(f + 1) - capture.samplesRead()));
#endif
        // Only the drawing is dropped. The plug-in has already had this frame and its records are
        // applied, so the next view drawn shows the right state.
        if (terminal && behind) {
            ++viewsSkipped;
        } else if (terminal) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", (f + 1) / fps);
            out << terminal->render(colourAt(shownAt),
                                    "frame " + label +
                                        (frames < 0 ? ", " + std::string(seconds) + " s live"
                                                    : "/" + std::to_string(frames)) +
                                        (noSignal ? ", no signal" : ""));
            out.flush();
        }
        // Sleeps until a moment counted from the start of the run, so a slow frame is made up for
        // by shorter waits later. At 25 fps, frame 10 ends 0.44 s after the start.
        if (paced) {
            std::this_thread::sleep_until(started + std::chrono::duration<double>((f + 1) / fps));
        }
        if (progressStep > 0 && ((f + 1) % progressStep == 0 || f + 1 == frames)) {
            err << "frames " << (f + 1) << "/" << frames << "\n";
        }
    }
    // Each break out of the loop lands here, so an interrupted or failed input still gives the
    // plug-in its clean-up call and finishes the outputs below.
    plugin.pluginCleanup();
    out << "frames: " << f << " at " << fps << " fps, colour records " << coloured
        << ", id-only records " << idOnly << "\n";
    if (options.liveInput()) {
        char line[320];
        // f reaches frames only when the loop runs its full course; a break leaves it lower, and
        // with frames at -1 the two never match.
        const char* ended = f == frames ? "after the frames asked for" : ending.c_str();
        if (options.streaming()) {
            // The stream's duration counts the samples actually read, which can include part of a
            // frame that was never run. The capture branch counts whole frames instead. A long
            // source name is cut to fit the buffer.
            std::snprintf(
                line, sizeof line, "live input: %.2f s of %s, %d Hz, %d channel(s); ended %s",
                static_cast<double>(stream.samplesRead()) / sampleRate,
                PcmStream::formatName(format).c_str(), sampleRate, options.channels, ended);
        } else {
            std::snprintf(line, sizeof line, "live input: %.2f s from %s, %d Hz; ended %s",
                          static_cast<double>(f) / fps, liveSource.c_str(), sampleRate, ended);
        }
        out << line;
        if (terminal) {
            out << "; " << viewsSkipped << " view(s) skipped to keep up";
        }
        out << "\n";
    } else if (f < frames) {
        out << "run interrupted at frame " << f << " of " << frames << "\n";
    }
#ifdef TEMBRO_PREVIEW
    if (sheet) {
        if (!writePng(*sheet, options.png, error)) {
            err << "fxhost: " << error << "\n";
            return 1;
        }
        out << "contact sheet: " << options.png << " (a tile every " << sheetEvery
            << " frame(s))\n";
    }
    if (!options.gif.empty()) {
        if (!gif.close(error)) {
            err << "fxhost: " << error << "\n";
            return 1;
        }
        out << "animation: " << options.gif << "\n";
    }
#endif
    if (record.is_open()) {
        // A failed write leaves the stream in its failed state, so this one test covers all the
        // writes made during the loop.
        if (!record) {
            err << "fxhost: cannot write " << options.record << "\n";
            return 1;
        }
        out << "recording: " << options.record << " (" << f << " frame(s))\n";
    }
    // Tested after the outputs are finished, so the frames run before the read error are still
    // saved. It also takes precedence over the exit code for a plug-in that broke the rules.
    if (inputFailed) {
        return 1;
    }
    if (warnings > 0) {
        err << "fxhost: the plug-in broke the host's rules " << warnings << " time(s)\n";
        return 3;
    }
    return 0;
}

}  // namespace fxhost
