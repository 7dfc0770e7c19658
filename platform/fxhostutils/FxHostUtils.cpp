#include "platform/fxhostutils/FxHostUtils.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "platform/fxhostutils/FrameSlicer.h"

namespace {

struct HandedPalette {
    // Never empty, so that a plug-in reading colour 0 of an empty palette
    // reads black rather than past an array.
    std::vector<RGB_t> colours;
    int count;
};

// The host calls come one at a time (the host never calls into the plug-in
// concurrently), so the state is unguarded.
struct HostState {
    LayoutData emptyLayout{0, nullptr, 0};
    LayoutData* layout = nullptr;
    bool useGivenSlices = false;
    std::vector<FrameSlice_t> givenSlices;
    // Everything handed to the plug-in stays alive until resetHost(): a
    // plug-in keeps the pointers it got, also across a later set-up.
    std::list<std::vector<FrameSlice_t>> handedSlices;
    std::list<HandedPalette> palettes;
    uint8_t bins[fxhost::kMaxFftBins] = {};
    uint16_t binsEnabled = 0;
};

HostState& host() {
    static HostState state;
    return state;
}

}  // namespace

LayoutData* getLayoutData() {
    HostState& state = host();
    return state.layout != nullptr ? state.layout : &state.emptyLayout;
}

// The layout's `rotation` is the turn still to be applied to its shapes. This
// applies it around the layout's centre and records that nothing is left to
// turn, so a second set-up on the same layout does not turn it again.
void rotateVelmarPanels(LayoutData* layout, int* rotation) {
    if (layout == nullptr || rotation == nullptr) {
        return;
    }
    const int degrees = *rotation % 360;
    if (degrees != 0 && layout->panels != nullptr) {
        const Point centre = fxhost::layoutCentre(*layout);
        for (int i = 0; i < layout->nPanels; ++i) {
            if (layout->panels[i].shape != nullptr) {
                layout->panels[i].shape->rotate(degrees, centre);
            }
        }
    }
    layout->rotation = 0;
    *rotation = 0;
}

void getFrameSlicesFromLayoutForTriangle(LayoutData* layout, FrameSlice_t** slices, int* nSlices,
                                         int rotation) {
    if (slices == nullptr || nSlices == nullptr) {
        return;
    }
    HostState& state = host();
    if (state.useGivenSlices) {
        state.handedSlices.push_back(state.givenSlices);
    } else if (layout != nullptr) {
        state.handedSlices.push_back(fxhost::sliceByColumns(*layout, rotation));
    } else {
        state.handedSlices.emplace_back();
    }
    std::vector<FrameSlice_t>& handed = state.handedSlices.back();
    *slices = handed.data();
    *nSlices = static_cast<int>(handed.size());
}

void getColorPalette(RGB_t** palette, int* nColors) {
    if (palette == nullptr || nColors == nullptr) {
        return;
    }
    HostState& state = host();
    if (state.palettes.empty()) {
        fxhost::setPalette(nullptr, 0);
    }
    HandedPalette& current = state.palettes.back();
    *palette = current.colours.data();
    *nColors = current.count;
}

void enableFft(uint16_t nBins) {
    host().binsEnabled = nBins;
}

uint8_t* getFftBins() {
    return host().bins;
}

namespace fxhost {

void setLayout(LayoutData* layout) {
    host().layout = layout;
}

void setFrameSlices(const FrameSlice_t* slices, int nSlices) {
    HostState& state = host();
    state.givenSlices.clear();
    state.useGivenSlices = slices != nullptr;
    if (slices != nullptr && nSlices > 0) {
        state.givenSlices.assign(slices, slices + nSlices);
    }
}

void setPalette(const RGB_t* colours, int nColors) {
    HandedPalette handed;
    if (colours != nullptr && nColors > 0) {
        handed.colours.assign(colours, colours + nColors);
    }
    handed.count = static_cast<int>(handed.colours.size());
    if (handed.colours.empty()) {
        handed.colours.push_back(RGB_t{0, 0, 0});
    }
    host().palettes.push_back(std::move(handed));
}

void setFftBins(const uint8_t* bins, int count) {
    HostState& state = host();
    std::memset(state.bins, 0, sizeof state.bins);
    if (bins != nullptr && count > 0) {
        std::memcpy(state.bins, bins, static_cast<size_t>(std::min(count, kMaxFftBins)));
    }
}

const FrameSlice_t* handedFrameSlices(int* nSlices) {
    HostState& state = host();
    if (state.handedSlices.empty()) {
        if (nSlices != nullptr) {
            *nSlices = 0;
        }
        return nullptr;
    }
    if (nSlices != nullptr) {
        *nSlices = static_cast<int>(state.handedSlices.back().size());
    }
    return state.handedSlices.back().data();
}

uint16_t fftBinsEnabled() {
    return host().binsEnabled;
}

void resetHost() {
    HostState& state = host();
    state.layout = nullptr;
    state.useGivenSlices = false;
    state.givenSlices.clear();
    state.handedSlices.clear();
    state.palettes.clear();
    std::memset(state.bins, 0, sizeof state.bins);
    state.binsEnabled = 0;
}

}  // namespace fxhost
