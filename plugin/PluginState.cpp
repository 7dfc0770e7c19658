#include "plugin/PluginState.h"

LayoutData* layoutData = nullptr;
FrameSlice_t* frameSlices = nullptr;
int nFrameSlices = 0;
RGB_t* palette = nullptr;
int nColors = 0;
BinLevel binLevels[kSlotCount] = {};
std::map<int32_t, bool> panelDimmed;
bool isFirstFrame = true;
int32_t binMapping[kBinCount] = {};
