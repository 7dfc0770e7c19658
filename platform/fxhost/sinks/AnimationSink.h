#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/fxhost/FrameSink.h"
#include "platform/fxhost/GifWriter.h"
#include "platform/fxhost/LayoutPainter.h"

namespace fxhost {

// --gif FILE: the run as an animated GIF, a picture per frame with its
// number, at the run's pace.
class AnimationSink : public FrameSink {
  public:
    static constexpr int kWidth = 320;

    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);
    explicit AnimationSink(const std::string& path);

    bool open(const HostRun& run, std::string& error) override;
    bool show(const HostFrame& frame, std::string& error) override;
    bool finish(long framesRun, std::ostream& out, std::string& error) override;

  private:
    std::string path;
    std::optional<LayoutPainter> painter;
    GifWriter gif;
    int height = 0;
    double fps = 0.0;
    // Delays are whole centiseconds: the rounding is carried so that the
    // animation keeps the run's pace.
    double clock = 0.0;
    int shown = 0;
};

extern const SinkKind kAnimationSink;

}  // namespace fxhost
