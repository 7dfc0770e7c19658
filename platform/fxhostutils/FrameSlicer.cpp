/*
 * Groups the panels of a layout into slices by the x of their centroids and finds the layout's
 * mean centroid. Slicing takes two passes over the panels: the first finds the column width and
 * the leftmost centroid, the second needs both to number each panel's column. The layout is only
 * read; the turn by the rotation exists in the computed x values alone.
 */
#include "platform/fxhostutils/FrameSlicer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace fxhost {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Panels narrower than this are treated as points when choosing the column
// width, so that one degenerate panel does not split every column.
constexpr double kMinPanelWidth = 1e-6;

}  // namespace

Point layoutCentre(const LayoutData& layout) {
    Point sum{0.0, 0.0};
    int counted = 0;
    for (int i = 0; layout.panels != nullptr && i < layout.nPanels; ++i) {
        const Shape* shape = layout.panels[i].shape;
        if (shape == nullptr) {
            continue;
        }
        sum.x += shape->getCentroid().x;
        sum.y += shape->getCentroid().y;
        ++counted;
    }
    // With no shape counted the sum is still the origin, and returning it avoids dividing by zero.
    if (counted == 0) {
        return sum;
    }
    return Point{sum.x / counted, sum.y / counted};
}

std::vector<FrameSlice_t> sliceByColumns(const LayoutData& layout, int rotation) {
    std::vector<FrameSlice_t> slices;
    if (layout.panels == nullptr || layout.nPanels <= 0) {
        return slices;
    }
    const double radians = (rotation % 360) * kPi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    // Turning about the origin is enough: another centre would shift every x equally, and
    // subtracting `left` cancels that.
    auto turnedX = [c, s](const Point& p) { return p.x * c - p.y * s; };

    double columnWidth = std::numeric_limits<double>::infinity();
    double left = std::numeric_limits<double>::infinity();
    for (int i = 0; i < layout.nPanels; ++i) {
        const Shape* shape = layout.panels[i].shape;
        if (shape == nullptr) {
            continue;
        }
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (int v = 0; v < Shape::kVertexCount; ++v) {
            const double x = turnedX(shape->getVertex(v));
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        if (hi - lo > kMinPanelWidth) {
            columnWidth = std::min(columnWidth, (hi - lo) / 2.0);
        }
        left = std::min(left, turnedX(shape->getCentroid()));
    }
    // Still infinite means that no panel has a shape, so there is nothing to slice.
    if (std::isinf(left)) {
        return slices;
    }
    if (std::isinf(columnWidth)) {
        columnWidth = 1.0;
    }

    // Keyed by the rounded column number as a double: no integer overflow
    // however far apart the panels lie.
    std::map<double, std::vector<int>> columns;
    for (int i = 0; i < layout.nPanels; ++i) {
        const Shape* shape = layout.panels[i].shape;
        if (shape == nullptr) {
            continue;
        }
        // Adding 0.5 before the floor rounds to the nearest column, so small coordinate errors do
        // not split one. With width 1 and left 1, centroids at 1, 2.02 and 2.98 give columns 0, 1
        // and 2.
        const double column =
            std::floor((turnedX(shape->getCentroid()) - left) / columnWidth + 0.5);
        columns[column].push_back(layout.panels[i].panelId);
    }
    slices.reserve(columns.size());
    // The map iterates in ascending key order, which puts the slices left to right.
    for (auto& entry : columns) {
        slices.push_back(FrameSlice_t{std::move(entry.second)});
    }
    return slices;
}

}  // namespace fxhost
