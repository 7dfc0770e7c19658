/*
 * Paints the layout onto a fresh canvas for each frame and encodes it as one string of escape
 * codes, which the caller must write out.
 */
#include "platform/fxhost/TerminalView.h"

#include <algorithm>
#include <cstdio>

namespace fxhost {

TerminalView::TerminalView(const LayoutData& layout, int width)
    : painter(layout), columns(std::max(8, width)), pixelRows(0) {
    // Caps the picture at 120 pixel rows, or 60 text lines. An odd height gains a row, because
    // render reads rows y and y + 1 together.
    pixelRows = std::min(2 * 60, painter.heightFor(columns));
    pixelRows += pixelRows % 2;
}

std::string TerminalView::render(const LayoutPainter::ColourOf& colourOf,
                                 const std::string& status) {
    Canvas canvas(columns, pixelRows, Canvas::Pixel{0, 0, 0});
    painter.paint(canvas, 0, 0, columns, pixelRows, colourOf);
    std::string out = first ? "\x1b[2J\x1b[H" : "\x1b[H";
    first = false;
    char cell[48];
    for (int y = 0; y < pixelRows; y += 2) {
        for (int x = 0; x < columns; ++x) {
            const Canvas::Pixel& top = canvas.at(x, y);
            const Canvas::Pixel& bottom = canvas.at(x, y + 1);
            std::snprintf(cell, sizeof cell, "\x1b[38;2;%d;%d;%dm\x1b[48;2;%d;%d;%dm\xe2\x96\x80",
                          top.red, top.green, top.blue, bottom.red, bottom.green, bottom.blue);
            out += cell;
        }
        out += "\x1b[0m\n";
    }
    out += status;
    // Erases the rest of the line, so a shorter status leaves nothing of a longer earlier one.
    out += "\x1b[K\n";
    return out;
}

}  // namespace fxhost
