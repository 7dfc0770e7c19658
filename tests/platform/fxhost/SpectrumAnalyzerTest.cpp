#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/fxhost/SpectrumAnalyzer.h"
#include "platform/fxhost/SyntheticSignal.h"

namespace {

std::vector<float> render(const std::string& name, int rate, double seconds) {
    fxhost::SyntheticSignal signal;
    std::string error;
    EXPECT_TRUE(signal.parse(name, error)) << error;
    return signal.render(rate, seconds);
}

std::vector<int> binsOf(const std::vector<float>& audio, int rate, long frame = 0,
                        double fps = 30.0) {
    fxhost::SpectrumAnalyzer analyzer(rate);
    uint8_t bins[fxhost::SpectrumAnalyzer::kBins];
    analyzer.analyzeFrame(audio, frame, fps, bins);
    return std::vector<int>(bins, bins + fxhost::SpectrumAnalyzer::kBins);
}

TEST(SpectrumAnalyzerTest, ScalesAmplitudeOnADecibelScale) {
    struct Case {
        double amplitude;
        int value;
    };
    // trunc((20 log10 a + 60) * 255 / 60)
    const Case cases[] = {{1.0, 255}, {2.0, 255}, {0.5, 229}, {0.1, 170}, {0.01, 85},
                          {0.001, 0}, {1e-9, 0},  {0.0, 0},   {-1.0, 0},  {std::nan(""), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(fxhost::SpectrumAnalyzer::scaleAmplitude(c.amplitude), c.value) << c.amplitude;
    }
}

TEST(SpectrumAnalyzerTest, APureToneLandsInItsBinAtItsLevel) {
    struct Case {
        int rate;
        const char* signal;
        int bin;  // -1: in no bin
        int level;
    };
    // Bin b covers b * 250 Hz to (b + 1) * 250 Hz; amplitude 0.5 reads 229.
    const Case cases[] = {
        {44100, "tone:125", 0, 229},       {44100, "tone:1125", 4, 229},
        {44100, "tone:3880:0.1", 15, 170}, {48000, "tone:7875:1", 31, 255},
        {44100, "tone:5125:0.01", 20, 85}, {8000, "tone:1125", 4, 229},
        {44100, "tone:9000", -1, 0},       {22050, "tone:10000", -1, 0},
    };
    for (const Case& c : cases) {
        const std::vector<int> bins = binsOf(render(c.signal, c.rate, 0.5), c.rate);
        for (int b = 0; b < fxhost::SpectrumAnalyzer::kBins; ++b) {
            if (b == c.bin) {
                EXPECT_NEAR(bins[b], c.level, 1) << c.signal << " at " << c.rate;
            } else {
                EXPECT_EQ(bins[b], 0) << c.signal << " at " << c.rate << ", bin " << b;
            }
        }
    }
}

TEST(SpectrumAnalyzerTest, SilenceAndTheEndOfTheAudioReadZero) {
    const std::vector<int> zeros(fxhost::SpectrumAnalyzer::kBins, 0);
    EXPECT_EQ(binsOf(render("silence", 44100, 1.0), 44100), zeros);
    const std::vector<float> tone = render("tone:1125", 44100, 0.5);
    EXPECT_GT(binsOf(tone, 44100, 0)[4], 200);
    // Frame 30 at 30 fps starts a second in, after the audio has ended.
    EXPECT_EQ(binsOf(tone, 44100, 30), zeros);
    EXPECT_EQ(binsOf({}, 44100, 0), zeros);
}

TEST(SpectrumAnalyzerTest, TheSweepClimbsThroughTheBins) {
    // The sweep glides from 40 Hz to 8 kHz in 4 s: at time t it sounds
    // 40 * 200^(t / 4) Hz. Each frame's loudest bin is where that frequency
    // stands in the middle of the frame's block, give or take a bin.
    const int rate = 44100;
    const std::vector<float> sweep = render("sweep", rate, 4.0);
    fxhost::SpectrumAnalyzer analyzer(rate);
    const double halfBlock = analyzer.blockSize() / 2.0 / rate;
    uint8_t bins[fxhost::SpectrumAnalyzer::kBins];
    int previousPeak = 0;
    for (long frame = 0; frame < 118; frame += 3) {
        analyzer.analyzeFrame(sweep, frame, 30.0, bins);
        const int peak = static_cast<int>(std::max_element(bins, bins + 32) - bins);
        const double hz = 40.0 * std::pow(200.0, (frame / 30.0 + halfBlock) / 4.0);
        EXPECT_NEAR(peak, static_cast<int>(hz / 250.0), 1) << "frame " << frame;
        EXPECT_GE(peak, previousPeak) << "frame " << frame;
        EXPECT_GT(bins[peak], 200) << "frame " << frame;
        previousPeak = peak;
    }
    EXPECT_GE(previousPeak, 28);  // about 7.3 kHz at the last frame looked at
}

TEST(SpectrumAnalyzerTest, TheBeatKicksOnTheBeat) {
    const int rate = 44100;
    const std::vector<float> beat = render("beat", rate, 2.0);
    // At 40 fps, frame 20 starts on the third beat (1.0 s), frame 36 0.4 s
    // after it, when the kick has died away.
    const std::vector<int> onBeat = binsOf(beat, rate, 20, 40.0);
    const std::vector<int> late = binsOf(beat, rate, 36, 40.0);
    EXPECT_GT(onBeat[0], 200);
    EXPECT_GT(onBeat[0], late[0] + 50);
    // The arpeggio tone of the beat (659 Hz) sounds in bin 2.
    EXPECT_GT(onBeat[2], 150);
}

TEST(SyntheticSignalTest, RefusesUnknownSignals) {
    const char* const bad[] = {"noise",      "tone",       "tone:",   "tone:-5",
                               "tone:440:2", "tone:440:x", "tone:abc"};
    for (const char* name : bad) {
        fxhost::SyntheticSignal signal;
        std::string error;
        EXPECT_FALSE(signal.parse(name, error)) << name;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
