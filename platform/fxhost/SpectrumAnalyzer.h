#pragma once

#include <cstdint>
#include <vector>

#include "platform/fxhost/Fft.h"

namespace fxhost {

// Turns audio into the 32 magnitude bins a host delivers with each frame.
//
// Each frame looks at one block of samples starting at the frame's time
// (frame f of a run at F frames per second starts at sample f * rate / F;
// past the end of the audio the block reads silence). The block is weighted
// with a flat-top window (so a tone's peak reads its amplitude wherever it
// falls between FFT lines) and transformed. Bin b covers b * 250 Hz up to
// (b + 1) * 250 Hz (0 .. 8 kHz in all, DC left out) and takes the largest
// line in it, as an amplitude relative to full scale (a full-scale sine reads
// 1.0). That amplitude a goes to 0..255 on a decibel scale:
//   bin = trunc((20 log10 a + 60) * 255 / 60), clamped to 0..255,
// so full scale gives 255, -6 dB (a = 0.5) gives 229, and -60 dB or less 0.
class SpectrumAnalyzer {
  public:
    static constexpr int kBins = 32;
    static constexpr double kBandHz = 250.0;
    static constexpr double kFloorDb = -60.0;

    explicit SpectrumAnalyzer(int sampleRate);

    int sampleRate() const { return rate; }
    // Samples per block: the power of two of at least rate / 24, so FFT lines
    // lie at most 24 Hz apart (2048 at 44.1 and 48 kHz).
    int blockSize() const { return fft.size(); }

    // Bins of one block of blockSize() samples.
    void analyze(const float* block, uint8_t bins[kBins]);
    // Bins of frame `frame` of a run at `framesPerSecond` over `audio`.
    void analyzeFrame(const std::vector<float>& audio, long frame, double framesPerSecond,
                      uint8_t bins[kBins]);

    // The 0..255 value of a relative amplitude, as above.
    static uint8_t scaleAmplitude(double amplitude);

  private:
    static int blockSizeFor(int sampleRate);

    int rate;
    Fft fft;
    std::vector<double> window;
    std::vector<double> weighted;
    std::vector<double> magnitudes;
    std::vector<float> padded;
    // Bin of each FFT line, or -1 for lines outside every bin.
    std::vector<int> binOfLine;
    double amplitudeScale;
};

}  // namespace fxhost
