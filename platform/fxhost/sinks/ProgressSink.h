#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "platform/fxhost/FrameSink.h"

namespace fxhost {

// How far a run of 60 frames or more has come, on standard error every
// tenth of the way: "frames 18/90".
class ProgressSink : public FrameSink {
  public:
    static constexpr long kShortestRun = 60;

    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);

    bool open(const HostRun& run, std::string& error) override;
    bool show(const HostFrame& frame, std::string& error) override;

  private:
    std::ostream* err = nullptr;
    long frames = 0;
    long step = 0;  // 0: a run too short to tell
};

extern const SinkKind kProgressSink;

}  // namespace fxhost
