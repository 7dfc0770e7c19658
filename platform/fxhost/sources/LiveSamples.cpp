/*
 * Tells a live source how many samples to read for a frame, then analyses the newest block of
 * them.
 */
#include "platform/fxhost/sources/LiveSamples.h"

#include <cmath>

namespace fxhost {

static_assert(SpectrumAnalyzer::kBins == BinsSource::kBins, "the analyser gives a frame's bins");

LiveSamples::LiveSamples(int rate, double framesPerSecond)
    : fps(framesPerSecond),
      analyzer(rate),
      recent(static_cast<size_t>(analyzer.blockSize()), 0.0f) {}

size_t LiveSamples::due(long frame, uint64_t read) const {
    // Each end is rounded from the start of the run, so errors do not add up: at 44100 Hz and 24
    // frames per second the ends are 1838 and 3675. The subtraction is unsigned, so `read` must
    // not pass the end.
    const auto end =
        static_cast<uint64_t>(std::llround((frame + 1) * static_cast<double>(rate()) / fps));
    return static_cast<size_t>(end - read);
}

void LiveSamples::analyze(uint8_t bins[BinsSource::kBins]) {
    // The buffer starts with a full block of silence and reads append to it, so there is a block
    // left to keep.
    recent.erase(recent.begin(), recent.end() - analyzer.blockSize());
    analyzer.analyze(recent.data(), bins);
}

}  // namespace fxhost
