/*
 * Turns a block of samples into 32 bytes of decibel-scaled band peaks. The constructor works out
 * once what depends only on the rate: window, line-to-bin table and amplitude scale. analyzeFrame
 * cuts a block out of a longer recording and hands it to analyze, which windows, transforms and
 * takes the peaks. Both write into member buffers, so two threads must not share one object.
 */
#include "platform/fxhost/SpectrumAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace fxhost {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Flat-top window coefficients; a0 is its coherent gain.
constexpr double kFlatTop[5] = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};

}  // namespace

// Doubles from 64 until the size reaches sampleRate / 24, with 65536 as the ceiling: 44100 / 24 is
// 1837, which gives 2048.
int SpectrumAnalyzer::blockSizeFor(int sampleRate) {
    int size = 64;
    while (size < sampleRate / 24 && size < (1 << 16)) {
        size *= 2;
    }
    return size;
}

// Members initialise in the order the header declares them, so rate and fft must stay ahead of the
// buffers sized from them.
SpectrumAnalyzer::SpectrumAnalyzer(int sampleRate)
    : rate(sampleRate > 0 ? sampleRate : 44100),
      fft(blockSizeFor(rate)),
      window(fft.size()),
      weighted(fft.size()),
      magnitudes(fft.size() / 2 + 1),
      padded(fft.size()),
      binOfLine(fft.size() / 2 + 1, -1),
      amplitudeScale(2.0 / (fft.size() * kFlatTop[0])) {
    const int n = fft.size();
    for (int i = 0; i < n; ++i) {
        const double phase = 2.0 * kPi * i / (n - 1);
        window[i] = kFlatTop[0] - kFlatTop[1] * std::cos(phase) +
                    kFlatTop[2] * std::cos(2 * phase) - kFlatTop[3] * std::cos(3 * phase) +
                    kFlatTop[4] * std::cos(4 * phase);
    }
    for (int k = 1; k <= n / 2; ++k) {
        const double hz = static_cast<double>(k) * rate / n;
        const int bin = static_cast<int>(hz / kBandHz);
        binOfLine[k] = bin < kBins ? bin : -1;
    }
}

uint8_t SpectrumAnalyzer::scaleAmplitude(double amplitude) {
    // Written as a negation so that NaN also gives 0, and log10 never sees zero.
    if (!(amplitude > 0.0)) {
        return 0;
    }
    const double value = (20.0 * std::log10(amplitude) - kFloorDb) * 255.0 / -kFloorDb;
    if (value <= 0.0) {
        return 0;
    }
    return static_cast<uint8_t>(std::min(value, 255.0));
}

void SpectrumAnalyzer::analyze(const float* block, uint8_t bins[kBins]) {
    const int n = fft.size();
    for (int i = 0; i < n; ++i) {
        weighted[i] = block[i] * window[i];
    }
    fft.transform(weighted.data(), magnitudes.data());
    double peak[kBins] = {};
    for (int k = 1; k <= n / 2; ++k) {
        const int bin = binOfLine[k];
        if (bin >= 0) {
            peak[bin] = std::max(peak[bin], magnitudes[k]);
        }
    }
    for (int b = 0; b < kBins; ++b) {
        bins[b] = scaleAmplitude(peak[b] * amplitudeScale);
    }
}

void SpectrumAnalyzer::analyzeFrame(const std::vector<float>& audio, long frame,
                                    double framesPerSecond, uint8_t bins[kBins]) {
    const size_t start =
        framesPerSecond > 0.0 && frame > 0
            ? static_cast<size_t>(static_cast<double>(frame) * rate / framesPerSecond)
            : 0;
    const size_t n = padded.size();
    for (size_t i = 0; i < n; ++i) {
        padded[i] = start + i < audio.size() ? audio[start + i] : 0.0f;
    }
    analyze(padded.data(), bins);
}

}  // namespace fxhost
