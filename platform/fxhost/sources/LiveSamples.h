#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/SpectrumAnalyzer.h"

namespace fxhost {

// The samples of input that comes at its own pace, frame by frame: frame f
// of a run at F frames per second ends with sample round((f + 1) * rate / F),
// and its bins are those of the latest block of samples, whose front reads
// silence until a whole block has come.
class LiveSamples {
  public:
    LiveSamples(int rate, double fps);

    int rate() const { return analyzer.sampleRate(); }
    // The samples still to come for frame `frame` once `read` have.
    size_t due(long frame, uint64_t read) const;
    // Where a read appends what it brings.
    std::vector<float>& latest() { return recent; }
    // The bins of the latest block.
    void analyze(uint8_t bins[BinsSource::kBins]);

  private:
    double fps;
    SpectrumAnalyzer analyzer;
    std::vector<float> recent;
};

}  // namespace fxhost
