#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/fxhost/FrameSink.h"
#include "platform/fxhost/TerminalView.h"

namespace fxhost {

// --term: a live truecolor picture of the panels on standard output
// (TerminalView), redrawn every frame, with the frame number. When live input
// has already brought the next frame, the picture is skipped to keep up.
class TerminalSink : public FrameSink {
  public:
    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);
    explicit TerminalSink(int columns);

    bool open(const HostRun& run, std::string& error) override;
    bool show(const HostFrame& frame, std::string& error) override;
    std::string liveNote() const override;

  private:
    int columns;
    std::optional<TerminalView> view;
    std::ostream* out = nullptr;
    long frames = 0;
    long skipped = 0;
};

extern const SinkKind kTerminalSink;

}  // namespace fxhost
