#pragma once

#include <optional>
#include <vector>

#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/SpectrumAnalyzer.h"

namespace fxhost {

// What sources whose samples are all there before the run share (a signal
// rendered, a sound file read): frame f of a run at F frames per second
// analyses the block of samples from f * rate / F on, and the run lasts as
// long as the samples unless the frames are given.
class BufferedSource : public BinsSource {
  public:
    double fps() const override { return framesPerSecond; }
    long frames() const override;
    Take take(long frame, uint8_t bins[kBins], int stopFd, std::string& error) override;

  protected:
    explicit BufferedSource(const FxHostOptions& options);
    // The samples, mono in -1 .. 1, and their rate.
    void hold(std::vector<float> samples, int rate);

  private:
    double framesPerSecond;
    long framesGiven;
    std::vector<float> audio;
    int sampleRate = 0;
    std::optional<SpectrumAnalyzer> analyzer;
};

}  // namespace fxhost
