#pragma once

#include <memory>
#include <string>

#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/PcmStream.h"
#include "platform/fxhost/sources/LiveSamples.h"

namespace fxhost {

// --audio -: raw PCM on standard input (PcmStream), at --sample-format,
// --rate and --channels, each frame rendered as soon as its samples have come.
class StandardInputSource : public BinsSource {
  public:
    static std::unique_ptr<BinsSource> make(const FxHostOptions& options);
    explicit StandardInputSource(const FxHostOptions& options);

    double fps() const override { return framesPerSecond; }
    long frames() const override { return framesGiven; }
    bool live() const override { return true; }
    std::string name() const override { return "standard input"; }

    Take take(long frame, uint8_t bins[kBins], int stopFd, std::string& error) override;
    bool behind(long frame) const override;
    std::string closingLine(long framesRun, const std::string& ended) const override;

  private:
    double framesPerSecond;
    long framesGiven;
    int channels;
    PcmStream::Format format = PcmStream::Format::S16LE;
    PcmStream stream;
    LiveSamples samples;
};

extern const SourceKind kStandardInputSource;

}  // namespace fxhost
