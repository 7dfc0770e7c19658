/*
 * Writes a run as a GIF, with each frame's number printed below the layout. make gives a sink only
 * when a GIF path is set. open must come before show, since it creates the painter and fixes the
 * rate and height that show uses.
 */
#include "platform/fxhost/sinks/AnimationSink.h"

#include <cmath>

#include "platform/fxhost/Canvas.h"
#include "platform/fxhost/sinks/PictureStyle.h"

namespace fxhost {

const SinkKind kAnimationSink = {&AnimationSink::make};

std::unique_ptr<FrameSink> AnimationSink::make(const FxHostOptions& options) {
    if (options.gif.empty()) {
        return nullptr;
    }
    return std::make_unique<AnimationSink>(options.gif);
}

AnimationSink::AnimationSink(const std::string& file) : path(file) {}

bool AnimationSink::open(const HostRun& run, std::string& error) {
    painter.emplace(run.layout);
    fps = run.fps;
    height = picture::clampInt(painter->heightFor(kWidth), 60, kWidth);
    return gif.open(path, kWidth, height + picture::labelHeight(), error);
}

bool AnimationSink::show(const HostFrame& frame, std::string& error) {
    Canvas canvas(kWidth, height + picture::labelHeight(), picture::kBackground);
    painter->paint(canvas, 0, 0, kWidth, height, picture::shownAt(*frame.applier, frame.shownAt));
    canvas.drawText(4, height + 2, std::to_string(frame.number), picture::kLabelScale,
                    picture::kLabel);
    // GIF delays are whole hundredths of a second, so each delay is the rounded running total less
    // what was already handed out. From zero at 60 fps the delays go 2, 1, 2: exactly 5 for three
    // frames, with no drift.
    clock += 100.0 / fps;
    const int delay = static_cast<int>(std::lround(clock)) - shown;
    shown += delay;
    return gif.addFrame(canvas, delay, error);
}

bool AnimationSink::finish(long /*framesRun*/, std::ostream& out, std::string& error) {
    if (!gif.close(error)) {
        return false;
    }
    out << "animation: " << path << "\n";
    return true;
}

}  // namespace fxhost
