#pragma once

// What the retrobarspectrum effect exports: the four entry points the effect
// host looks up by their plain names, and the set-up and rendering helpers
// and the bin-to-slot table, exported under their C++ names.
//
// The host calls into the plug-in one call at a time: registerPlugin to read
// the descriptor, initPlugin once before the first frame, getPluginFrame once
// per frame, pluginCleanup at the end.

#include <cstdint>

#include <FxHost.h>

#define RETROBAR_API __attribute__((visibility("default")))

extern "C" {

// Writes the 283-byte descriptor (282 bytes of type-length-value fields and a
// closing zero byte) into `descriptor`, which must hold at least 283 bytes,
// and prints "len6". Returns 282.
RETROBAR_API int registerPlugin(char* descriptor);

// Takes layout, slices and palette from the host, orders each slice's panels
// bottom to top, resets the level slots and panel flags, asks for 32 FFT bins
// per frame and builds binMapping. Returns 0.
RETROBAR_API int initPlugin();

// Fills `frames` (room for the layout's nPanels records) with this frame's
// colour commands and stores their count in `nFrames`. The third argument is
// the host's and is not read.
RETROBAR_API void getPluginFrame(PanelOutput_t* frames, int* nFrames, int unused);

// Nothing to release: the host owns everything the plug-in holds.
RETROBAR_API void pluginCleanup();

}  // extern "C"

// Level slots and FFT bins per frame.
constexpr int kSlotCount = 32;
constexpr int kBinCount = 32;

// binMapping[m] is the level slot that FFT bin m feeds. With at least one
// slice every entry lies in 0 .. min(nFrameSlices, 32) - 1; without slices
// every entry is 0.
RETROBAR_API extern int32_t binMapping[kBinCount];

// The layout panel with this id (the first one if it occurs twice), or null.
RETROBAR_API LayoutPanel* getPanelForId(int id);

// True when panel a's centroid lies strictly below panel b's. A panel that is
// not in the layout, or whose centroid y is not a number, has no height and
// orders after every panel that has one, so that sorting stays well defined.
RETROBAR_API bool compPanelYPosition(const int& a, const int& b);

// Fill fraction 0.0 .. 1.0 of a bar showing `value` against `max`: in the
// logarithmic mode ln(value) / ln(max), in the linear mode value / max as an
// integer quotient (0.0 below max, 1.0 from max on). 0.0 when either is 0.
RETROBAR_API float getSlicePercentage(int value, int max, bool logarithmic);

// The running maximum after a peak of `value`: a higher peak replaces it, a
// lower one pulls it down by 1/divisor of the gap, in single precision.
RETROBAR_API int addToRunningMax(int runningMax, int value, int divisor);

// The palette colour of slice `slice`: colours run over the slices left to
// right in runs of neighbours. Black when there is no colour to show.
RETROBAR_API void getColorForPanelSlice(int slice, int* red, int* green, int* blue);
