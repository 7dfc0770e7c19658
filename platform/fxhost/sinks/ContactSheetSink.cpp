/*
 * Lays the frames of a run out as a grid of small pictures and saves them as one PNG. open() sizes
 * the grid from the run's announced number of frames, show() paints the chosen frames into their
 * cells, and finish() encodes the canvas. The stride, column count and tile height set in open()
 * drive the cell arithmetic in show(), so open() has to come first.
 */
#include "platform/fxhost/sinks/ContactSheetSink.h"

#include <algorithm>

#include "platform/fxhost/PngWriter.h"
#include "platform/fxhost/sinks/PictureStyle.h"

namespace fxhost {

const SinkKind kContactSheetSink = {&ContactSheetSink::make};

std::unique_ptr<FrameSink> ContactSheetSink::make(const FxHostOptions& options) {
    if (options.png.empty()) {
        return nullptr;
    }
    return std::make_unique<ContactSheetSink>(options.png);
}

ContactSheetSink::ContactSheetSink(const std::string& file) : path(file) {}

bool ContactSheetSink::open(const HostRun& run, std::string& /*error*/) {
    painter.emplace(run.layout);
    // Rounded up so that the stride never yields more than kMaxTiles: 300 frames give (300 + 119)
    // / 120 = 3, hence 100 tiles in 8 columns and 13 rows.
    every = static_cast<int>(std::max<long>(1, (run.frames + kMaxTiles - 1) / kMaxTiles));
    tileHeight = picture::clampInt(painter->heightFor(kTileWidth), 40, kTileWidth);
    const long tiles = (run.frames + every - 1) / every;
    columns = static_cast<int>(std::min<long>(kColumns, std::max<long>(1, tiles)));
    const int rows = static_cast<int>((tiles + columns - 1) / columns);
    sheet.emplace(columns * kTileWidth, std::max(1, rows) * (tileHeight + picture::labelHeight()),
                  picture::kBackground);
    return true;
}

bool ContactSheetSink::show(const HostFrame& frame, std::string& /*error*/) {
    if (frame.number % every != 0) {
        return true;
    }
    // With a stride of 3, frame 30 is tile 10, in column 2 of row 1, so its x is 400.
    const long tile = frame.number / every;
    const int x = static_cast<int>(tile % columns) * kTileWidth;
    const int y = static_cast<int>(tile / columns) * (tileHeight + picture::labelHeight());
    const std::string label = std::to_string(frame.number);
    painter->paint(*sheet, x, y, kTileWidth, tileHeight,
                   picture::shownAt(*frame.applier, frame.shownAt));
    sheet->drawText(x + (kTileWidth - Canvas::textWidth(label, picture::kLabelScale)) / 2,
                    y + tileHeight + 2, label, picture::kLabelScale, picture::kLabel);
    return true;
}

bool ContactSheetSink::finish(long /*framesRun*/, std::ostream& out, std::string& error) {
    if (!writePng(*sheet, path, error)) {
        return false;
    }
    out << "contact sheet: " << path << " (a tile every " << every << " frame(s))\n";
    return true;
}

}  // namespace fxhost
