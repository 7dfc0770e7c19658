#pragma once

// The plug-in's state, library-wide. initPlugin fills it, getPluginFrame reads
// it and carries the slot history and panel flags from frame to frame. The
// host owns the layout, slices and palette these point at.

#include <cstdint>
#include <map>

#include <FxHost.h>
#include "plugin/RetroBarSpectrum.h"

// The level tracking of one slot.
struct BinLevel {
    uint32_t level;          // summed bin magnitudes of this frame
    uint32_t runningMax;     // decaying maximum of the slot's peaks, at least 1
    uint32_t prevLevel;      // level of the previous frame
    uint32_t prevPrevLevel;  // level of the frame before that
};

extern LayoutData* layoutData;
extern FrameSlice_t* frameSlices;  // ids of each slice bottom to top
extern int nFrameSlices;
extern RGB_t* palette;
extern int nColors;  // at most 32 and at most nFrameSlices
extern BinLevel binLevels[kSlotCount];
// True while a panel has been sent the fade to black and not lit since; an id
// without an entry counts as not dimmed.
extern std::map<int32_t, bool> panelDimmed;
// Only the first getPluginFrame after loading sends the all-black frame.
extern bool isFirstFrame;
