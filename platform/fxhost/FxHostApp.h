#pragma once

#include <ostream>
#include <string>

namespace fxhost {

// What the fxhost command line asks for.
struct FxHostOptions {
    std::string plugin;
    std::string layout;
    bool paletteGiven = false;
    std::string palette;
    std::string signal;  // a SyntheticSignal name, or empty
    std::string audio;   // a sound file, or empty
    double seconds = 4.0;
    double framesPerSecond = 30.0;
    long frames = -1;  // -1: as many as the audio lasts
    std::string png;
    std::string gif;
    std::string dump;
    bool terminal = false;
    bool live = false;
    int terminalColumns = 72;
};

// Usage text of the program.
std::string fxhostUsage();

// Reads the command line; false with the reason in `error`.
bool parseFxHostOptions(int argc, const char* const* argv, FxHostOptions& options,
                        std::string& error);

// Loads the plug-in, describes it, sets it up on the layout and, when a
// signal or sound file is given, runs its frames and writes the pictures.
// Exit status: 0 done, 1 input refused, 3 the plug-in broke the host's rules.
int runFxHost(const FxHostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace fxhost
