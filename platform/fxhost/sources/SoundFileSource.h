#pragma once

#include <memory>
#include <string>

#include "platform/fxhost/sources/BufferedSource.h"

namespace fxhost {

// --audio FILE: a sound file (WAV, FLAC, OGG, ...; libsndfile), read whole
// before the run at its own rate.
class SoundFileSource : public BufferedSource {
  public:
    static std::unique_ptr<BinsSource> make(const FxHostOptions& options);
    explicit SoundFileSource(const FxHostOptions& options);

    bool prepare(std::ostream& err, std::string& error) override;
    std::string name() const override { return "sound file " + path; }

  private:
    std::string path;
};

extern const SourceKind kSoundFileSource;

}  // namespace fxhost
