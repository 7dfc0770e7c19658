#include <algorithm>
#include <cmath>

#include "plugin/PluginState.h"
#include "plugin/RetroBarSpectrum.h"

namespace {

constexpr int kSetColorTransTime = 1;
constexpr int kFadeTransTime = 5;
constexpr int kRunningMaxDivisor = 8;
constexpr float kSinglePanelThreshold = 0.5f;
// Up to this many slices, slice k shows slot k; beyond, slices share slots.
constexpr int kSlicesWithOwnSlot = kSlotCount;
constexpr double kSlotScale = 32.0;

// Float to int, truncating toward zero. Values an int cannot hold saturate
// and NaN gives 0, where a plain conversion would be undefined.
int truncToInt(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0f) {
        return 2147483647;
    }
    if (value <= -2147483648.0f) {
        return -2147483647 - 1;
    }
    return static_cast<int>(value);
}

int panelCount() {
    return layoutData != nullptr ? std::max(layoutData->nPanels, 0) : 0;
}

void sendFirstFrame(PanelOutput_t* frames, int* nFrames) {
    const int nPanels = panelCount();
    for (int p = 0; p < nPanels; ++p) {
        frames[p].panelId = layoutData->panels[p].panelId;
        frames[p].red = 0;
        frames[p].green = 0;
        frames[p].blue = 0;
        frames[p].transTime = kSetColorTransTime;
    }
    *nFrames = nPanels;
}

// Every bin adds to the slot binMapping names for it. An entry outside the
// slots (binMapping is writable from outside) adds to nothing.
void foldBins(const uint8_t* bins, int32_t slotSums[kSlotCount]) {
    if (bins == nullptr) {
        return;
    }
    for (int b = 0; b < kBinCount; ++b) {
        const int32_t slot = binMapping[b];
        if (slot >= 0 && slot < kSlotCount) {
            slotSums[slot] += bins[b];
        }
    }
}

// Takes this frame's level and follows the slot's peaks: when the previous
// frame was a local peak and the level has since fallen by more than a
// quarter of the running maximum, that peak enters the running maximum.
void updateSlots(const int32_t slotSums[kSlotCount], int slotsInUse) {
    for (int s = 0; s < slotsInUse; ++s) {
        BinLevel& slot = binLevels[s];
        slot.level = static_cast<uint32_t>(slotSums[s]);
        if (slot.level + slot.runningMax / 4 < slot.prevLevel &&
            slot.prevPrevLevel < slot.prevLevel) {
            slot.runningMax = static_cast<uint32_t>(
                addToRunningMax(static_cast<int>(slot.runningMax), static_cast<int>(slot.prevLevel),
                                kRunningMaxDivisor));
        }
        slot.prevPrevLevel = slot.prevLevel;
        slot.prevLevel = slot.level;
    }
}

// Up to 32 slices each has its own slot; more slices share the 32 slots in
// proportion to their position.
int slotForSlice(int k) {
    if (nFrameSlices <= kSlicesWithOwnSlot) {
        return k;
    }
    const float q = static_cast<float>(k) / static_cast<float>(nFrameSlices);
    const int s = static_cast<int>(static_cast<double>(q) * kSlotScale);
    return std::min(s, kSlotCount - 1);
}

// Lights the slice as a bar from its first (lowest) panel. A lit panel is
// sent its colour every frame; a panel going dark is sent one fade, and then
// only its id until it lights again. Returns the next output index.
int drawSlice(int k, PanelOutput_t* frames, int j, int nPanels) {
    const std::vector<int>& ids = frameSlices[k].panelIds;
    if (ids.empty()) {
        return j;
    }
    const BinLevel& slot = binLevels[slotForSlice(k)];
    int red = 0;
    int green = 0;
    int blue = 0;
    getColorForPanelSlice(k, &red, &green, &blue);
    const float fill =
        getSlicePercentage(static_cast<int>(slot.level), static_cast<int>(slot.runningMax), true);

    const int n = static_cast<int>(ids.size());
    for (int i = 0; i < n && j < nPanels; ++i, ++j) {
        const int id = ids[i];
        PanelOutput_t& record = frames[j];
        record.panelId = id;
        const float t = static_cast<float>(i + 1) / static_cast<float>(n);
        const bool lit = t <= fill || (n == 1 && fill >= kSinglePanelThreshold);
        bool& dimmed = panelDimmed[id];
        if (lit) {
            record.red = red;
            record.green = green;
            record.blue = blue;
            record.transTime = kSetColorTransTime;
            dimmed = false;
        } else if (!dimmed) {
            record.red = 0;
            record.green = 0;
            record.blue = 0;
            record.transTime = kFadeTransTime;
            dimmed = true;
        }
    }
    return j;
}

}  // namespace

void getPluginFrame(PanelOutput_t* frames, int* nFrames, [[maybe_unused]] int unused) {
    const uint8_t* bins = getFftBins();
    int32_t slotSums[kSlotCount] = {};

    if (isFirstFrame) {
        sendFirstFrame(frames, nFrames);
        isFirstFrame = false;
        return;
    }

    foldBins(bins, slotSums);
    updateSlots(slotSums, std::min(nFrameSlices, kSlotCount));

    const int nPanels = panelCount();
    int j = 0;
    for (int k = 0; k < nFrameSlices && j < nPanels; ++k) {
        j = drawSlice(k, frames, j, nPanels);
    }
    *nFrames = j;
}

float getSlicePercentage(int value, int max, bool logarithmic) {
    if (value == 0 || max == 0) {
        return 0.0f;
    }
    float r = 0.0f;
    if (logarithmic) {
        const double v = static_cast<float>(value);
        const double m = static_cast<float>(max);
        r = static_cast<float>(std::log(v) / std::log(m));
    } else {
        // Widened so that INT_MIN / -1 cannot overflow.
        r = static_cast<float>(static_cast<int64_t>(value) / static_cast<int64_t>(max));
    }
    // A NaN quotient fails both tests and ends at 1.0.
    const float lower = r < 0.0f ? 0.0f : r;
    return lower < 1.0f ? lower : 1.0f;
}

int addToRunningMax(int runningMax, int value, int divisor) {
    if (runningMax < value) {
        return value;
    }
    const float rm = static_cast<float>(runningMax);
    const float v = static_cast<float>(value);
    const float d = static_cast<float>(divisor);
    const float decay = rm / d;
    const float kept = rm - decay;
    const float share = v / d;
    const float sum = kept + share;
    return truncToInt(sum);
}

void getColorForPanelSlice(int slice, int* red, int* green, int* blue) {
    if (palette == nullptr || nColors <= 0 || nFrameSlices <= 0) {
        *red = 0;
        *green = 0;
        *blue = 0;
        return;
    }
    const float position = static_cast<float>(slice) / static_cast<float>(nFrameSlices);
    const float scaled = position * static_cast<float>(nColors);
    // Slices outside 0 .. nFrameSlices - 1 keep to the palette's ends.
    const int index = std::clamp(truncToInt(scaled), 0, nColors - 1);
    *red = palette[index].red;
    *green = palette[index].green;
    *blue = palette[index].blue;
}

void pluginCleanup() {}
