#pragma once

#include <string>

namespace fxhost {

// What the fxhost command line asks for.
struct FxHostOptions {
    // The --audio name that means raw PCM on standard input.
    static constexpr const char* kStandardInput = "-";
    // The --audio name of live sound: "pulse" (the default source) or
    // "pulse:SOURCE".
    static constexpr const char* kPulse = "pulse";

    std::string plugin;
    std::string layout;
    bool paletteGiven = false;
    std::string palette;
    std::string signal;  // a SyntheticSignal name, or empty
    std::string audio;   // a sound file, kStandardInput, or empty
    std::string replay;  // a recording of bins (BinsRecording) to run again, or empty
    std::string record;  // where to record the bins of this run, or empty
    // Raw PCM on standard input: sample format (a PcmStream name), rate and
    // channels. The defaults are a CD's.
    std::string sampleFormat = "s16le";
    int rate = 44100;
    int channels = 2;
    double seconds = 4.0;
    double framesPerSecond = 30.0;
    long frames = -1;  // -1: as many as the audio lasts
    std::string png;
    std::string gif;
    std::string dump;
    // --serve [ADDRESS:]PORT: the live view; port -1 when not serving, 0 for a
    // free port.
    std::string serveAddress = "127.0.0.1";
    int servePort = -1;
    bool terminal = false;
    bool live = false;
    int terminalColumns = 72;

    bool listSources = false;

    bool streaming() const { return audio == kStandardInput; }
    bool capturing() const {
        return audio == kPulse || audio.rfind(std::string(kPulse) + ":", 0) == 0;
    }
    // The source to capture from; empty for the default one.
    std::string pulseSource() const { return audio.size() > 6 ? audio.substr(6) : ""; }
    // Input that comes at its own pace, as long as it lasts.
    bool liveInput() const { return streaming() || capturing(); }
    bool serving() const { return servePort >= 0; }
    bool hasInput() const { return !signal.empty() || !audio.empty() || !replay.empty(); }
};

}  // namespace fxhost
