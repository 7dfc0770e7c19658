/*
 * Keeps all samples of a source in memory and analyses them by frame number. A derived class must
 * call hold() before frames() or take() is used: until then the rate is 0 and there is no
 * analyser.
 */
#include "platform/fxhost/sources/BufferedSource.h"

#include <cmath>
#include <utility>

namespace fxhost {

static_assert(SpectrumAnalyzer::kBins == BinsSource::kBins, "the analyser gives a frame's bins");

BufferedSource::BufferedSource(const FxHostOptions& options)
    : framesPerSecond(options.framesPerSecond), framesGiven(options.frames) {}

void BufferedSource::hold(std::vector<float> samples, int rate) {
    audio = std::move(samples);
    sampleRate = rate;
    analyzer.emplace(rate);
}

long BufferedSource::frames() const {
    if (framesGiven >= 0) {
        return framesGiven;
    }
    // Rounded up so that a part frame at the end still counts: 100000 samples at 44100 Hz and 30
    // frames per second make 68.03, so 69 frames.
    return static_cast<long>(
        std::ceil(static_cast<double>(audio.size()) * framesPerSecond / sampleRate));
}

BinsSource::Take BufferedSource::take(long frame, uint8_t bins[kBins], int /*stopFd*/,
                                      std::string& /*error*/) {
    analyzer->analyzeFrame(audio, frame, framesPerSecond, bins);
    return Take::Frame;
}

}  // namespace fxhost
