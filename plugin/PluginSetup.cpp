#include <algorithm>
#include <cmath>

#include "plugin/PluginState.h"
#include "plugin/RetroBarSpectrum.h"

namespace {

constexpr int kMaxColors = 32;

// Bin m feeds the smallest slot k with m + 1 <= 32^((k + 1) / S): every slot
// covers the same ratio of bin numbers. The steps are taken in double
// precision exactly as written; the rounding decides the bins whose quotient
// is an integer, and the table must come out the same on every target.
void fillBinMapping(int slots) {
    binMapping[0] = 0;
    for (int m = 1; m < kBinCount; ++m) {
        if (slots <= 0) {
            // Without slices nothing reads a slot; every bin folds harmlessly
            // into slot 0 instead of naming no slot at all.
            binMapping[m] = 0;
            continue;
        }
        const double t = std::log(static_cast<double>(m + 1));
        const double base = std::pow(32.0, 1.0 / static_cast<double>(slots));
        const double q = t / std::log(base);
        int entry = static_cast<int>(std::ceil(q) - 1.0);
        if (entry > slots - 1) {
            entry = slots - 1;
        }
        binMapping[m] = entry;
    }
}

// The centroid height of a layout panel; false for an id that is not in the
// layout or a height that is not a number.
bool panelHeight(int id, double* y) {
    const LayoutPanel* panel = getPanelForId(id);
    if (panel == nullptr || panel->shape == nullptr) {
        return false;
    }
    *y = panel->shape->getCentroid().y;
    return !std::isnan(*y);
}

}  // namespace

LayoutPanel* getPanelForId(int id) {
    if (layoutData == nullptr || layoutData->panels == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < layoutData->nPanels; ++i) {
        if (layoutData->panels[i].panelId == id) {
            return &layoutData->panels[i];
        }
    }
    return nullptr;
}

bool compPanelYPosition(const int& a, const int& b) {
    double ya = 0.0;
    const bool aHasHeight = panelHeight(a, &ya);
    double yb = 0.0;
    const bool bHasHeight = panelHeight(b, &yb);
    // Panels without a height are all equivalent and come last; this keeps
    // the relation a strict weak order, which std::sort needs to stay inside
    // the slice.
    if (!aHasHeight) {
        return false;
    }
    if (!bHasHeight) {
        return true;
    }
    return ya < yb;
}

int initPlugin() {
    layoutData = getLayoutData();

    int rotation = layoutData->rotation;
    rotateVelmarPanels(layoutData, &rotation);
    getFrameSlicesFromLayoutForTriangle(layoutData, &frameSlices, &nFrameSlices, rotation);

    for (int k = 0; k < nFrameSlices; ++k) {
        std::vector<int>& ids = frameSlices[k].panelIds;
        std::sort(ids.begin(), ids.end(), compPanelYPosition);
    }

    getColorPalette(&palette, &nColors);
    if (nColors > kMaxColors) {
        nColors = kMaxColors;
    }
    if (nFrameSlices < nColors) {
        nColors = nFrameSlices;
    }

    for (int i = 0; i < layoutData->nPanels; ++i) {
        panelDimmed[layoutData->panels[i].panelId] = false;
    }

    for (BinLevel& slot : binLevels) {
        slot.runningMax = 1;
    }

    enableFft(kBinCount);

    fillBinMapping(std::min(nFrameSlices, kSlotCount));
    return 0;
}
