#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/fxhost/Canvas.h"
#include "platform/fxhost/FrameSink.h"
#include "platform/fxhost/LayoutPainter.h"

namespace fxhost {

// --png FILE: a contact sheet of the run, a tile per frame (per every few
// frames on a long run, at most kMaxTiles) with its number under it, written
// when the run is over.
class ContactSheetSink : public FrameSink {
  public:
    static constexpr int kColumns = 8;
    static constexpr int kMaxTiles = 120;
    static constexpr int kTileWidth = 200;

    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);
    explicit ContactSheetSink(const std::string& path);

    bool open(const HostRun& run, std::string& error) override;
    bool show(const HostFrame& frame, std::string& error) override;
    bool finish(long framesRun, std::ostream& out, std::string& error) override;

  private:
    std::string path;
    std::optional<LayoutPainter> painter;
    std::optional<Canvas> sheet;
    int every = 1;  // a tile every this many frames
    int columns = 1;
    int tileHeight = 0;
};

extern const SinkKind kContactSheetSink;

}  // namespace fxhost
