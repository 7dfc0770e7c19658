// Cost of the plug-in's set-up and of one frame for layouts of growing size,
// against a 60 frames-per-second host's budget of 16.7 ms per frame.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <FxHost.h>
#include "platform/fxhostutils/FxHostUtils.h"
#include "plugin/RetroBarSpectrum.h"

namespace {

constexpr int kTrianglesPerRow = 25;
constexpr int kBinFrames = 64;

// A wall of triangles of side 1, alternately pointing up and down, in rows
// of up to 25, as a user would mount them.
class TriangleWall {
  public:
    explicit TriangleWall(int nPanels) {
        const double h = std::sqrt(3.0) / 2.0;
        shapes.reserve(static_cast<size_t>(nPanels));
        for (int i = 0; i < nPanels; ++i) {
            const int column = i % kTrianglesPerRow;
            const int row = i / kTrianglesPerRow;
            const double left = column * 0.5;
            const double bottom = row * h;
            if ((column + row) % 2 == 0) {
                shapes.emplace_back(Point{left, bottom}, Point{left + 1.0, bottom},
                                    Point{left + 0.5, bottom + h});
            } else {
                shapes.emplace_back(Point{left, bottom + h}, Point{left + 1.0, bottom + h},
                                    Point{left + 0.5, bottom});
            }
        }
        for (int i = 0; i < nPanels; ++i) {
            panels.push_back(LayoutPanel{1000 + i, &shapes[static_cast<size_t>(i)]});
        }
        layout = LayoutData{nPanels, panels.data(), 0};
    }

    LayoutData* data() { return &layout; }

  private:
    std::vector<Shape> shapes;
    std::vector<LayoutPanel> panels;
    LayoutData layout{};
};

const std::vector<RGB_t> kPalette = {{255, 0, 0}, {255, 160, 0}, {255, 255, 0},
                                     {0, 255, 0}, {0, 128, 255}, {160, 0, 255}};

void hostSetUp(TriangleWall& wall) {
    fxhost::resetHost();
    fxhost::setLayout(wall.data());
    fxhost::setPalette(kPalette.data(), static_cast<int>(kPalette.size()));
}

// Music-like bins: a falling spectrum with a beat every eighth frame, so
// that levels rise and fall and the peak tracking runs.
std::vector<std::array<uint8_t, 32>> beatingBins() {
    std::vector<std::array<uint8_t, 32>> frames(kBinFrames);
    for (int f = 0; f < kBinFrames; ++f) {
        const double beat = f % 8 == 0 ? 1.0 : 0.4 + 0.3 * std::sin(f * 0.7);
        for (int b = 0; b < 32; ++b) {
            const double level = 255.0 * beat * (1.0 - b / 40.0);
            frames[static_cast<size_t>(f)][static_cast<size_t>(b)] =
                static_cast<uint8_t>(std::fmax(0.0, std::fmin(255.0, level)));
        }
    }
    return frames;
}

void BM_InitPlugin(benchmark::State& state) {
    TriangleWall wall(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The host keeps every slice array it hands out until it is reset;
        // resetting outside the timed part keeps memory flat.
        state.PauseTiming();
        hostSetUp(wall);
        state.ResumeTiming();
        benchmark::DoNotOptimize(initPlugin());
    }
    fxhost::resetHost();
}

void BM_GetPluginFrame(benchmark::State& state) {
    const int nPanels = static_cast<int>(state.range(0));
    TriangleWall wall(nPanels);
    hostSetUp(wall);
    initPlugin();
    std::vector<PanelOutput_t> frames(static_cast<size_t>(nPanels));
    int nFrames = 0;
    // Past the first frame, which only blacks out the layout.
    getPluginFrame(frames.data(), &nFrames, 0);

    const std::vector<std::array<uint8_t, 32>> bins = beatingBins();
    size_t f = 0;
    for (auto _ : state) {
        fxhost::setFftBins(bins[f].data(), 32);
        f = (f + 1) % bins.size();
        getPluginFrame(frames.data(), &nFrames, 0);
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    state.counters["records"] = nFrames;
    fxhost::resetHost();
}

}  // namespace

BENCHMARK(BM_InitPlugin)->Arg(9)->Arg(30)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPluginFrame)->Arg(9)->Arg(30)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
