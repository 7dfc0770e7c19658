/*
 * Parses a signal name into a kind and its parameters, then renders it by evaluating a function of
 * time once per sample. Until parse succeeds the object renders silence. No state passes from one
 * sample to the next, so equal settings give equal samples.
 */
#include "platform/fxhost/SyntheticSignal.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace fxhost {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSweepLowHz = 40.0;
constexpr double kSweepHighHz = 8000.0;
constexpr double kBeatSeconds = 0.5;

// Deterministic white noise in -1 .. 1, so runs are reproducible.
double noiseAt(double t) {
    // Each 1/48000 second step has its own index, scrambled by multiplications that wrap in
    // unsigned arithmetic. The last line maps 0 to -1 and 4294967295 to 1.
    uint32_t x = static_cast<uint32_t>(t * 48000.0) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<double>(x) / 2147483647.5 - 1.0;
}

// Succeeds only if strtod consumes the whole text, so "440x" fails, as do infinity and NaN.
bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(out);
}

}  // namespace

bool SyntheticSignal::parse(const std::string& text, std::string& error) {
    if (text == "silence") {
        signalKind = Kind::Silence;
        return true;
    }
    if (text == "sweep") {
        signalKind = Kind::Sweep;
        return true;
    }
    if (text == "beat") {
        signalKind = Kind::Beat;
        return true;
    }
    if (text.compare(0, 5, "tone:") == 0) {
        const std::string rest = text.substr(5);
        const size_t colon = rest.find(':');
        double hz = 0.0;
        double amplitude = 0.5;
        // Without a second colon, substr takes all the rest and the amplitude stays 0.5.
        // "tone:440:0.2" gives 440 and 0.2, while "tone:440:" fails on its empty number. The
        // members change only after both values pass.
        if (!parseNumber(rest.substr(0, colon), hz) || hz <= 0.0 ||
            (colon != std::string::npos && (!parseNumber(rest.substr(colon + 1), amplitude) ||
                                            amplitude < 0.0 || amplitude > 1.0))) {
            error = "tone needs a positive frequency and an amplitude 0..1: tone:HZ[:A]";
            return false;
        }
        signalKind = Kind::Tone;
        toneHz = hz;
        toneAmplitude = amplitude;
        return true;
    }
    error = "unknown signal '" + text + "' (silence, sweep, beat, tone:HZ[:A])";
    return false;
}

double SyntheticSignal::sampleAt(double t) const {
    switch (signalKind) {
        case Kind::Silence:
            return 0.0;
        case Kind::Tone:
            return toneAmplitude * std::sin(2.0 * kPi * toneHz * t);
        case Kind::Sweep: {
            // Phase of an exponential glide, continuous within one period.
            const double local = std::fmod(t, sweepSeconds);
            const double rate = std::log(kSweepHighHz / kSweepLowHz) / sweepSeconds;
            // The frequency at local time s is 40 * e^(rate * s), and this is its integral times 2
            // pi; a sine of the momentary frequency times s would sound at the wrong pitch. With 4
            // seconds, rate is about 1.32 and the glide passes 566 Hz halfway.
            const double phase = 2.0 * kPi * kSweepLowHz * (std::exp(rate * local) - 1.0) / rate;
            return 0.7 * std::sin(phase);
        }
        case Kind::Beat: {
            static const double kArpeggioHz[4] = {440.0, 554.37, 659.25, 880.0};
            const long beat = static_cast<long>(t / kBeatSeconds);
            const double sinceBeat = t - beat * kBeatSeconds;
            const double kick =
                0.6 * std::exp(-sinceBeat / 0.12) * std::sin(2.0 * kPi * 60.0 * sinceBeat);
            // Negative in the first half of a beat, which keeps the hat silent there. At t = 1.3
            // the beat is 2, sinceBeat 0.3 and sinceOffBeat 0.05.
            const double sinceOffBeat = sinceBeat - kBeatSeconds / 2;
            const double hat =
                sinceOffBeat >= 0.0 ? 0.15 * std::exp(-sinceOffBeat / 0.03) * noiseAt(t) : 0.0;
            const double hz = kArpeggioHz[beat % 4];
            const double toneEnvelope = 0.25 * std::exp(-sinceBeat / 0.25);
            double tone = toneEnvelope * std::sin(2.0 * kPi * hz * sinceBeat);
            // Four beats make a bar. Beat 5 plays 554.37 Hz in bar 1 and gets the added partial;
            // beat 9 plays the same note in bar 2 without it.
            if ((beat / 4) % 2 == 1) {
                tone += toneEnvelope * 0.6 * std::sin(2.0 * kPi * hz * 4.0 * sinceBeat);
            }
            return kick + hat + tone;
        }
    }
    return 0.0;
}

std::vector<float> SyntheticSignal::render(int sampleRate, double seconds) const {
    std::vector<float> samples;
    if (sampleRate <= 0 || !(seconds > 0.0)) {
        return samples;
    }
    const size_t count = static_cast<size_t>(seconds * sampleRate);
    samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // Time comes from the index rather than a running sum, so rounding errors do not build up.
        samples[i] = static_cast<float>(sampleAt(static_cast<double>(i) / sampleRate));
    }
    return samples;
}

}  // namespace fxhost
