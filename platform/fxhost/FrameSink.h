#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <FxHost.h>
#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/FrameApplier.h"
#include "platform/fxhost/FxHostOptions.h"

namespace fxhost {

// What a run's outputs are opened with.
struct HostRun {
    const LayoutData& layout;  // the panels as the plug-in's set-up left them
    std::string layoutName;
    const std::vector<RGB_t>& palette;
    const int* binMapping;  // the plug-in's bin-to-slot table, or null
    int slices;             // the slices the plug-in took
    std::string source;     // where the bins come from, in words
    double fps;
    long frames;  // -1: as long as live input lasts
    std::ostream& out;
    std::ostream& err;
};

// One frame on its way through the run.
struct HostFrame {
    long number = 0;
    double time = 0.0;     // when it is handed to the plug-in: number / fps
    double shownAt = 0.0;  // when the next one is due, and it is shown as it stands then
    uint8_t bins[BinsSource::kBins] = {};
    // After the plug-in's call: the panels with its records applied, and how
    // many records it gave.
    const FrameApplier* applier = nullptr;
    int records = 0;
    bool noSignal = false;  // the live source is gone: these bins are silence
    bool behind = false;    // the next frame's input has already come
};

// Where a frame goes: pictures, a terminal, the live view, a recording, a
// dump. Each kind is a class of its own in sinks/; the build decides which
// kinds there are and their order (FxHostKinds.h): every sink opens, takes
// each frame and finishes in that order.
class FrameSink {
  public:
    virtual ~FrameSink() = default;

    // Before the first frame; false with a one-line reason.
    virtual bool open(const HostRun& run, std::string& error) = 0;
    // A frame's bins, before the plug-in gets them: what is kept here
    // includes the frame that brings a plug-in down.
    virtual void takeBins(const HostFrame& /*frame*/) {}
    // The frame after the plug-in's call; false with a one-line reason ends
    // the run refused.
    virtual bool show(const HostFrame& /*frame*/, std::string& /*error*/) { return true; }
    // An output watched while it runs: the run goes in real time where the
    // input does not set the pace.
    virtual bool watchedLive() const { return false; }
    // What this output adds to the line that ends a run of live input.
    virtual std::string liveNote() const { return ""; }
    // After the last of `framesRun` frames: finishes the output and says on
    // `out` where it went; false with a one-line reason.
    virtual bool finish(long /*framesRun*/, std::ostream& /*out*/, std::string& /*error*/) {
        return true;
    }
};

// A kind of sink, as the build lists it.
struct SinkKind {
    // The sink `options` ask for; null when they do not ask for this kind.
    std::unique_ptr<FrameSink> (*make)(const FxHostOptions& options);
};

}  // namespace fxhost
