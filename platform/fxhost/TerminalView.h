#pragma once

#include <string>

#include "platform/fxhost/LayoutPainter.h"

namespace fxhost {

// A live picture of the layout for a truecolor terminal: two pixel rows per
// character cell (upper half block, foreground above, background below).
class TerminalView {
  public:
    TerminalView(const LayoutData& layout, int columns);

    // One frame: clears the screen before the first frame and returns the
    // cursor home before each later one, then the picture and `status`.
    std::string render(const LayoutPainter::ColourOf& colourOf, const std::string& status);

  private:
    LayoutPainter painter;
    int columns;
    int pixelRows;
    bool first = true;
};

}  // namespace fxhost
