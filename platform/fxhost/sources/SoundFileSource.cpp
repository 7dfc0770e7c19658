/*
 * Loads a sound file in prepare() and hands its samples to BufferedSource, which does the framing
 * and analysis.
 */
#include "platform/fxhost/sources/SoundFileSource.h"

#include <utility>
#include <vector>

#include "platform/fxhost/SoundFile.h"

namespace fxhost {

const SourceKind kSoundFileSource = {&SoundFileSource::make, nullptr};

std::unique_ptr<BinsSource> SoundFileSource::make(const FxHostOptions& options) {
    // The same option also names live inputs, so those are ruled out here and left to their own
    // sources.
    if (options.audio.empty() || options.liveInput()) {
        return nullptr;
    }
    return std::make_unique<SoundFileSource>(options);
}

SoundFileSource::SoundFileSource(const FxHostOptions& options)
    : BufferedSource(options), path(options.audio) {}

bool SoundFileSource::prepare(std::ostream& /*err*/, std::string& error) {
    std::vector<float> samples;
    int rate = 0;
    if (!readSoundFile(path, samples, rate, error)) {
        return false;
    }
    // The samples are moved, not copied, so the local vector must not be used after this.
    hold(std::move(samples), rate);
    return true;
}

}  // namespace fxhost
