#pragma once

#include <string>
#include <vector>

namespace fxhost {

// Built-in test signals, mono, samples in -1 .. 1:
//   silence
//   sweep       - a sine gliding exponentially from 40 Hz to 8 kHz, 0.7 full
//                 scale, repeating every `sweepSeconds`
//   beat        - 120 beats per minute: a 60 Hz kick on each beat, a noise
//                 hat on each off-beat, a decaying arpeggio tone per beat,
//                 with an octave-higher pair on every other bar
//   tone:HZ[:A] - a steady sine of HZ hertz, amplitude A (default 0.5)
class SyntheticSignal {
  public:
    enum class Kind { Silence, Sweep, Beat, Tone };

    // Parses a signal name as above; false with the reason in `error`.
    bool parse(const std::string& text, std::string& error);

    Kind kind() const { return signalKind; }
    // Renders `seconds` of the signal at `sampleRate`.
    std::vector<float> render(int sampleRate, double seconds) const;

    double sweepSeconds = 4.0;

  private:
    double sampleAt(double t) const;

    Kind signalKind = Kind::Silence;
    double toneHz = 0.0;
    double toneAmplitude = 0.5;
};

}  // namespace fxhost
