#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/PulseCapture.h"
#include "platform/fxhost/sources/LiveSamples.h"

namespace fxhost {

// --audio pulse[:SOURCE]: live sound from a source of the sound server
// (PulseCapture), mono at kSampleRate, each frame rendered as soon as its
// samples have come. While the source is gone the frames are silence marked
// "no signal".
class LiveSoundSource : public BinsSource {
  public:
    static constexpr int kSampleRate = 44100;

    static std::unique_ptr<BinsSource> make(const FxHostOptions& options);
    // --list-sources: the server's sources, the default marked.
    static int listChoices(std::ostream& out, std::ostream& err);
    explicit LiveSoundSource(const FxHostOptions& options);

    double fps() const override { return framesPerSecond; }
    long frames() const override { return framesGiven; }
    bool live() const override { return true; }
    bool start(std::ostream& out, std::string& error) override;
    std::string name() const override { return "pulse source " + capture.sourceName(); }

    Take take(long frame, uint8_t bins[kBins], int stopFd, std::string& error) override;
    bool noSignal() const override { return gone; }
    bool behind(long frame) const override;
    std::string closingLine(long framesRun, const std::string& ended) const override;

  private:
    std::string wanted;  // the source asked for; empty for the default
    double framesPerSecond;
    long framesGiven;
    PulseCapture capture;
    LiveSamples samples;
    bool gone = false;
};

extern const SourceKind kLiveSoundSource;

}  // namespace fxhost
