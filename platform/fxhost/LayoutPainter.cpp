/*
 * Fits a layout's triangles into a rectangle of a canvas. The constructor measures the bounding
 * box once, and both the height estimate and the painting scale from it. The painter keeps a
 * reference to the layout, so the layout must outlive it, and shapes moved later no longer match
 * the measured box.
 */
#include "platform/fxhost/LayoutPainter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fxhost {

namespace {

constexpr Canvas::Pixel kRim{70, 70, 70};
// Share of the distance from centroid to corner that the coloured triangle keeps: a corner 10 away
// moves to 8.2.
constexpr double kInset = 0.82;

}  // namespace

LayoutPainter::LayoutPainter(const LayoutData& layoutData) : layout(layoutData) {
    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = maxX;
    minX = std::numeric_limits<double>::infinity();
    minY = minX;
    for (int i = 0; layout.panels != nullptr && i < layout.nPanels; ++i) {
        const Shape* shape = layout.panels[i].shape;
        for (int v = 0; shape != nullptr && v < Shape::kVertexCount; ++v) {
            minX = std::min(minX, shape->getVertex(v).x);
            maxX = std::max(maxX, shape->getVertex(v).x);
            minY = std::min(minY, shape->getVertex(v).y);
            maxY = std::max(maxY, shape->getVertex(v).y);
        }
    }
    // Still infinite when no panel has a shape; a unit square then stands in.
    if (std::isinf(minX)) {
        minX = minY = 0.0;
        maxX = maxY = 1.0;
    }
    // Keeps the divisions by the spans away from zero.
    spanX = std::max(maxX - minX, 1e-9);
    spanY = std::max(maxY - minY, 1e-9);
}

int LayoutPainter::heightFor(int width) const {
    // A layout 2 wide and 1 high needs 150 pixels for a width of 300.
    return std::max(1, static_cast<int>(std::ceil(width * spanY / spanX)));
}

void LayoutPainter::paint(Canvas& canvas, int x, int y, int width, int height,
                          const ColourOf& colourOf) const {
    const double margin = 2.0;
    // The tighter direction decides. A 2 by 1 layout in 104 by 104 pixels gets min(50, 100) = 50,
    // so 27 rows stay free above and below.
    const double scale = std::min((width - 2 * margin) / spanX, (height - 2 * margin) / spanY);
    // Nothing is drawn when the margins use up the rectangle, at 4 pixels or less; the negated
    // test also catches NaN.
    if (!(scale > 0.0)) {
        return;
    }
    const double left = x + (width - spanX * scale) / 2.0;
    const double bottom = y + height - (height - spanY * scale) / 2.0;
    // y is subtracted because canvas rows count downwards.
    const auto toPixel = [&](const Point& p) {
        return Point{left + (p.x - minX) * scale, bottom - (p.y - minY) * scale};
    };
    for (int i = 0; layout.panels != nullptr && i < layout.nPanels; ++i) {
        const Shape* shape = layout.panels[i].shape;
        if (shape == nullptr) {
            continue;
        }
        const Point c = shape->getCentroid();
        Point outer[3];
        Point inner[3];
        for (int v = 0; v < 3; ++v) {
            const Point p = shape->getVertex(v);
            outer[v] = toPixel(p);
            inner[v] = toPixel(Point{c.x + (p.x - c.x) * kInset, c.y + (p.y - c.y) * kInset});
        }
        // The rim goes first, as the inner triangle is painted over it.
        canvas.fillTriangle(outer[0], outer[1], outer[2], kRim);
        canvas.fillTriangle(inner[0], inner[1], inner[2], colourOf(i));
    }
}

}  // namespace fxhost
