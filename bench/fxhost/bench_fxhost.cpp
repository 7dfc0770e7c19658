// The host's audio-to-bins step: one frame's block of samples through the
// window, the FFT and the bin scaling. A 60 frames-per-second host has
// 16.7 ms per frame for everything.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/fxhost/SpectrumAnalyzer.h"
#include "platform/fxhost/SyntheticSignal.h"

namespace {

void audioToBins(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    fxhost::SyntheticSignal signal;
    std::string error;
    signal.parse("beat", error);
    const std::vector<float> audio = signal.render(rate, 4.0);
    fxhost::SpectrumAnalyzer analyzer(rate);
    uint8_t bins[fxhost::SpectrumAnalyzer::kBins];
    long frame = 0;
    for (auto _ : state) {
        analyzer.analyzeFrame(audio, frame, 60.0, bins);
        benchmark::DoNotOptimize(bins);
        frame = (frame + 1) % 230;
    }
    state.counters["block"] = analyzer.blockSize();
}
BENCHMARK(audioToBins)
    ->Arg(8000)
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
