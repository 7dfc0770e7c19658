#pragma once

#include <string>
#include <vector>

namespace fxhost {

// Reads a sound file (WAV, FLAC, OGG, ... whatever libsndfile knows) as mono
// samples in -1 .. 1, channels averaged. False with the reason in `error`.
bool readSoundFile(const std::string& path, std::vector<float>& samples, int& sampleRate,
                   std::string& error);

}  // namespace fxhost
