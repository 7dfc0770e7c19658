#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "platform/fxhost/FxHostOptions.h"
#include "platform/fxhostutils/FxHostUtils.h"

namespace fxhost {

// Where a run's bins come from: a signal, a sound file, raw audio on standard
// input, live sound, a recording. Each kind is a class of its own in
// sources/; the build decides which kinds there are (FxHostKinds.h).
//
// A run asks its source, in this order: prepare() before the plug-in is set
// up, so that bad input is refused before the plug-in runs; fps() and
// frames(); start() once the plug-in is set up; take() for each frame in
// turn, then noSignal() and behind(); closingLine() when the frames are done.
class BinsSource {
  public:
    // The bins of a frame: as many as a plug-in may ask for.
    static constexpr int kBins = kMaxFftBins;

    enum class Take {
        Frame,    // the frame's bins are there
        End,      // the input ended before the frame
        Stopped,  // the stop descriptor became readable first
        Failed,   // the input could not be read: the run ends refused
    };

    virtual ~BinsSource() = default;

    // Reads or checks what the run will take; false with a one-line reason.
    // A warning goes to `err`.
    virtual bool prepare(std::ostream& /*err*/, std::string& /*error*/) { return true; }
    virtual double fps() const = 0;
    // The frames to run; -1 for as long as the input lasts.
    virtual long frames() const = 0;
    // Input that comes at its own pace, as long as it lasts.
    virtual bool live() const { return false; }
    // Opens what brings live input; false with a one-line reason. What it
    // opened is said on `out`.
    virtual bool start(std::ostream& /*out*/, std::string& /*error*/) { return true; }
    // Where the bins come from, in words: "signal beat", "standard input".
    virtual std::string name() const = 0;

    // The bins of frame `frame`, waiting for live input until they have come
    // or `stopFd` (-1: none) becomes readable. Failed: the reason in `error`.
    virtual Take take(long frame, uint8_t bins[kBins], int stopFd, std::string& error) = 0;
    // While a live source is gone, its frames are silence marked so.
    virtual bool noSignal() const { return false; }
    // True when the input of the frame after `frame` has already come: a view
    // of `frame` would only hold the run back.
    virtual bool behind(long /*frame*/) const { return false; }

    // The line that ends a run of live input, "live input: ...; ended
    // `ended`"; empty for input that is not live.
    virtual std::string closingLine(long /*framesRun*/, const std::string& /*ended*/) const {
        return "";
    }
};

// A kind of source, as the build lists it.
struct SourceKind {
    // The source `options` ask for; null when they ask for another kind.
    std::unique_ptr<BinsSource> (*make)(const FxHostOptions& options);
    // Lists the choices of input this kind offers (--list-sources) and gives
    // the exit status; null for a kind without choices.
    int (*listChoices)(std::ostream& out, std::ostream& err);
};

}  // namespace fxhost
