#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "platform/fxhost/FrameSink.h"

namespace fxhost {

// --record FILE: the bins of every frame, as the plug-in got them, for
// --replay (BinsRecording). Written frame by frame, so that a run that is
// killed keeps what it ran.
class RecordingSink : public FrameSink {
  public:
    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);
    explicit RecordingSink(const std::string& path);

    bool open(const HostRun& run, std::string& error) override;
    void takeBins(const HostFrame& frame) override;
    bool finish(long framesRun, std::ostream& out, std::string& error) override;

  private:
    std::string path;
    std::ofstream file;
};

extern const SinkKind kRecordingSink;

}  // namespace fxhost
