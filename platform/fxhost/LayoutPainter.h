#pragma once

#include <functional>

#include <FxHost.h>
#include "platform/fxhost/Canvas.h"

namespace fxhost {

// Draws a layout's triangles into a rectangle of a canvas, fitted and
// centred, y pointing up as in the layout. Each panel is drawn as a grey rim
// with its colour inset, so neighbouring dark panels stay apart.
class LayoutPainter {
  public:
    // `colourOf(index)` gives the colour of panel `index` (layout order).
    using ColourOf = std::function<Canvas::Pixel(int index)>;

    explicit LayoutPainter(const LayoutData& layout);

    // Height that a drawing `width` pixels wide needs to keep the layout's
    // proportions (at least 1).
    int heightFor(int width) const;
    void paint(Canvas& canvas, int x, int y, int width, int height, const ColourOf& colourOf) const;

  private:
    const LayoutData& layout;
    double minX = 0.0;
    double minY = 0.0;
    double spanX = 1.0;
    double spanY = 1.0;
};

}  // namespace fxhost
