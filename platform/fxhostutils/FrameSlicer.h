#pragma once

#include <vector>

#include <FxHost.h>

namespace fxhost {

// Cuts a layout into slices that run from left to right.
//
// The layout is looked at turned by `rotation` degrees counter-clockwise. A
// panel belongs to the column of its centroid's x, columns being half a
// triangle wide (half the x extent of the narrowest panel): in a tiling of
// triangles, an upward and a downward neighbour then fall into neighbouring
// slices, while panels stacked above each other share one. Every non-empty
// column is one slice, left to right; within a slice the ids keep layout
// order. Panels without a shape are left out.
std::vector<FrameSlice_t> sliceByColumns(const LayoutData& layout, int rotation);

// The point the layout turns around: the mean of the panels' centroids.
Point layoutCentre(const LayoutData& layout);

}  // namespace fxhost
