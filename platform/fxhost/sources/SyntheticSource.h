#pragma once

#include <memory>
#include <string>

#include "platform/fxhost/sources/BufferedSource.h"

namespace fxhost {

// --signal NAME: a built-in test signal (SyntheticSignal) of --seconds,
// rendered before the run.
class SyntheticSource : public BufferedSource {
  public:
    static constexpr int kSampleRate = 44100;

    static std::unique_ptr<BinsSource> make(const FxHostOptions& options);
    explicit SyntheticSource(const FxHostOptions& options);

    bool prepare(std::ostream& err, std::string& error) override;
    std::string name() const override { return "signal " + signalName; }

  private:
    std::string signalName;
    double seconds;
};

extern const SourceKind kSyntheticSource;

}  // namespace fxhost
