/*
 * Decodes a whole file through libsndfile into memory, 4096 frames at a time, and folds each frame
 * to one mono sample by averaging its channels. The caller gets the file's own rate, with no
 * resampling.
 */
#include "platform/fxhost/SoundFile.h"

#include <sndfile.h>

namespace fxhost {

bool readSoundFile(const std::string& path, std::vector<float>& samples, int& sampleRate,
                   std::string& error) {
    samples.clear();
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = "cannot read sound file " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file);
        error = "sound file " + path + " has no channels";
        return false;
    }
    // Sized in frames times channels, so stereo needs 8192 floats: sf_readf_float counts in frames
    // and writes the channels interleaved.
    std::vector<float> block(static_cast<size_t>(4096) * info.channels);
    for (;;) {
        const sf_count_t frames = sf_readf_float(file, block.data(), 4096);
        if (frames <= 0) {
            break;
        }
        for (sf_count_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (int c = 0; c < info.channels; ++c) {
                sum += block[static_cast<size_t>(f) * info.channels + c];
            }
            samples.push_back(sum / info.channels);
        }
    }
    sf_close(file);
    sampleRate = info.samplerate;
    return true;
}

}  // namespace fxhost
