/*
 * Draws the panels and a status line on the run's output stream for each frame that is not behind.
 * open() builds the view and keeps the stream's address, so the stream must outlive the sink's
 * use. Frames passed over are counted for the closing note.
 */
#include "platform/fxhost/sinks/TerminalSink.h"

#include <cstdio>

#include "platform/fxhost/sinks/PictureStyle.h"

namespace fxhost {

const SinkKind kTerminalSink = {&TerminalSink::make};

std::unique_ptr<FrameSink> TerminalSink::make(const FxHostOptions& options) {
    if (!options.terminal) {
        return nullptr;
    }
    return std::make_unique<TerminalSink>(options.terminalColumns);
}

TerminalSink::TerminalSink(int width) : columns(width) {}

bool TerminalSink::open(const HostRun& run, std::string& /*error*/) {
    view.emplace(run.layout, columns);
    out = &run.out;
    frames = run.frames;
    return true;
}

bool TerminalSink::show(const HostFrame& frame, std::string& /*error*/) {
    if (frame.behind) {
        // Counted but still a success, since returning false would report a failure.
        ++skipped;
        return true;
    }
    std::string status = "frame " + std::to_string(frame.number);
    // A negative total means the run has no set length, so the time stands in for it: "frame 45,
    // 1.5 s live" against "frame 45/90". Numbers start at 0, so the last of 90 frames reads 89/90.
    if (frames < 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", frame.shownAt);
        status += ", " + std::string(seconds) + " s live";
    } else {
        status += "/" + std::to_string(frames);
    }
    if (frame.noSignal) {
        status += ", no signal";
    }
    *out << view->render(picture::shownAt(*frame.applier, frame.shownAt), status);
    out->flush();
    return true;
}

std::string TerminalSink::liveNote() const {
    return "; " + std::to_string(skipped) + " view(s) skipped to keep up";
}

}  // namespace fxhost
