#pragma once

// The host side of libFxHostUtils: what the host program (fxhost) and tests
// set up before and between plug-in calls. The plug-in side is in
// hostinterface/FxHost.h.

#include <cstdint>

#include <FxHost.h>

namespace fxhost {

constexpr int kMaxFftBins = 32;

// The layout that getLayoutData() returns from now on. The host keeps
// ownership; it must stay valid while the plug-in runs.
FXHOST_API void setLayout(LayoutData* layout);

// Slices that getFrameSlicesFromLayoutForTriangle() hands out instead of
// cutting the layout (a layout file may list its slices). Pass nullptr/0 to go
// back to cutting the layout.
FXHOST_API void setFrameSlices(const FrameSlice_t* slices, int nSlices);

// The palette that getColorPalette() returns; copied.
FXHOST_API void setPalette(const RGB_t* colours, int nColors);

// The bins of the current frame, as getFftBins() will return them; copies
// `count` bins (at most kMaxFftBins), the rest reads 0.
FXHOST_API void setFftBins(const uint8_t* bins, int count);

// The slices most recently handed out by getFrameSlicesFromLayoutForTriangle()
// as they stand now (a plug-in reorders the ids within each slice), and their
// count; nullptr and 0 before the first call.
FXHOST_API const FrameSlice_t* handedFrameSlices(int* nSlices);

// How many bins the plug-in asked for with enableFft() (0 until it asks).
FXHOST_API uint16_t fftBinsEnabled();

// Back to the state of a freshly loaded library.
FXHOST_API void resetHost();

}  // namespace fxhost
