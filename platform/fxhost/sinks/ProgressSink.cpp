/*
 * Prints a count of finished frames at regular steps, which open() works out from the length of
 * the run.
 */
#include "platform/fxhost/sinks/ProgressSink.h"

#include <algorithm>

namespace fxhost {

const SinkKind kProgressSink = {&ProgressSink::make};

std::unique_ptr<FrameSink> ProgressSink::make(const FxHostOptions& /*options*/) {
    return std::make_unique<ProgressSink>();
}

bool ProgressSink::open(const HostRun& run, std::string& /*error*/) {
    err = &run.err;
    frames = run.frames;
    // Division rounds down: 95 frames give a step of 9, so lines come at 9, 18 ... 90 and lastly
    // 95. A step of 0 also keeps show() from dividing by zero.
    step = frames >= kShortestRun ? std::max<long>(1, frames / 10) : 0;
    return true;
}

bool ProgressSink::show(const HostFrame& frame, std::string& /*error*/) {
    const long done = frame.number + 1;
    if (step > 0 && (done % step == 0 || done == frames)) {
        *err << "frames " << done << "/" << frames << "\n";
    }
    return true;
}

}  // namespace fxhost
