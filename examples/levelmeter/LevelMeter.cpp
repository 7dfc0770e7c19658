// An effect plug-in built outside the project against an installed tree: every
// panel shows one colour of the user's palette, brighter the louder the
// loudest of the 32 bins is. A small example of the host interface: the
// descriptor, the set-up calls and one record per panel per frame.

#include <FxHost.h>

#include <cstring>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kBins = 32;

LayoutData* layout = nullptr;
RGB_t* palette = nullptr;
int nColors = 0;
int frame = 0;

// One type-length-value field of the descriptor; returns the next offset.
int putField(char* out, int offset, int type, const char* value) {
    const int length = static_cast<int>(std::strlen(value));
    out[offset] = static_cast<char>(type);
    out[offset + 1] = static_cast<char>(length);
    std::memcpy(out + offset + 2, value, static_cast<size_t>(length));
    return offset + 2 + length;
}

}  // namespace

PLUGIN_EXPORT int registerPlugin(char* descriptor) {
    static const char kDescription[] =
        "Every panel in one palette colour, as bright as the loudest bin.";
    static const char* const kFields[] = {"6f1c2a9e-0d4b-4e7a-9b35-2c8e51d07a44",
                                          "Level Meter",
                                          "Example",
                                          "example",
                                          kDescription,
                                          "1.0",
                                          "tembro"};
    int offset = 0;
    for (int type = 1; type <= 7; ++type) {
        offset = putField(descriptor, offset, type, kFields[type - 1]);
    }
    descriptor[offset] = 0;
    return offset;
}

PLUGIN_EXPORT int initPlugin() {
    layout = getLayoutData();
    getColorPalette(&palette, &nColors);
    enableFft(kBins);
    frame = 0;
    return 0;
}

PLUGIN_EXPORT void getPluginFrame(PanelOutput_t* out, int* count, int /*unused*/) {
    const uint8_t* bins = getFftBins();
    int loudest = 0;
    for (int b = 0; b < kBins; ++b) {
        loudest = bins[b] > loudest ? bins[b] : loudest;
    }
    // The colour moves along the palette, one step a second at 30 frames/s.
    const RGB_t colour = nColors > 0 ? palette[(frame++ / 30) % nColors] : RGB_t{255, 255, 255};
    for (int p = 0; p < layout->nPanels; ++p) {
        out[p].panelId = layout->panels[p].panelId;
        out[p].red = colour.red * loudest / 255;
        out[p].green = colour.green * loudest / 255;
        out[p].blue = colour.blue * loudest / 255;
        out[p].transTime = 1;
    }
    *count = layout->nPanels;
}

PLUGIN_EXPORT void pluginCleanup() {}
