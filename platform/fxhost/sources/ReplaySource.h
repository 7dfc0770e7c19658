#pragma once

#include <memory>
#include <string>

#include "platform/fxhost/BinsRecording.h"
#include "platform/fxhost/BinsSource.h"

namespace fxhost {

// --replay FILE: the bins of a recorded run (BinsRecording), at the frame
// rate they were recorded at; --frames takes the first ones.
class ReplaySource : public BinsSource {
  public:
    static std::unique_ptr<BinsSource> make(const FxHostOptions& options);
    explicit ReplaySource(const FxHostOptions& options);

    bool prepare(std::ostream& err, std::string& error) override;
    double fps() const override { return recording.fps(); }
    long frames() const override;
    std::string name() const override { return "replay of " + path; }
    Take take(long frame, uint8_t bins[kBins], int stopFd, std::string& error) override;

  private:
    std::string path;
    long framesGiven;
    BinsRecording recording;
};

extern const SourceKind kReplaySource;

}  // namespace fxhost
