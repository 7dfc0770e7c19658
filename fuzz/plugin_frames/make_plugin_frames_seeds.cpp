// Writes the plug-in target's seed inputs (format in PluginFramesCheck.h):
// each example layout as the host hands it over, with its palette and
// slices, and frames of a rising tone and a beat; then layouts that are not
// what a host should hand over (coordinates that are not numbers or lie
// out of reach, repeated ids, no panels, empty slices, more slices and
// colours than slots), one file per case.
//   make_plugin_frames_seeds LAYOUT_DIR DIR
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/common/SeedDirectory.h"
#include "fuzz/plugin_frames/PluginFramesCheck.h"
#include "platform/fxhost/HostLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kBins = 32;

void i16(Bytes* out, int value) {
    out->push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out->push_back(static_cast<uint8_t>(value & 0xFF));
}

void coordinate(Bytes* out, double value) {
    const long scaled = std::lround(value * 256.0);
    out->push_back(PluginFramesCheck::kScaled);
    i16(out, static_cast<int>(std::max(-32767L, std::min(32766L, scaled))));
}

void special(Bytes* out, PluginFramesCheck::Kind kind) {
    out->push_back(kind);
    i16(out, 1);
}

// Frames: a tone rising through the bins, then a beat on the low bins.
void frames(Bytes* out, int count) {
    out->push_back(static_cast<uint8_t>(count));
    for (int f = 0; f < count; ++f) {
        for (int b = 0; b < kBins; ++b) {
            const bool tone = b == (f * 5) % kBins;
            const bool beat = f % 2 == 0 && b < 3;
            out->push_back(static_cast<uint8_t>(tone ? 229 : beat ? 255 : (b * 3) % 40));
        }
    }
}

Bytes fromLayout(fxhost::HostLayout& layout) {
    const LayoutData& data = *layout.data();
    Bytes out{static_cast<uint8_t>(data.nPanels), static_cast<uint8_t>(layout.hasSlices())};
    i16(&out, data.rotation);
    for (int p = 0; p < data.nPanels; ++p) {
        i16(&out, data.panels[p].panelId);
        for (int v = 0; v < Shape::kVertexCount; ++v) {
            coordinate(&out, data.panels[p].shape->getVertex(v).x);
            coordinate(&out, data.panels[p].shape->getVertex(v).y);
        }
    }
    if (layout.hasSlices()) {
        out.push_back(static_cast<uint8_t>(layout.slices().size()));
        for (const FrameSlice_t& slice : layout.slices()) {
            out.push_back(static_cast<uint8_t>(slice.panelIds.size()));
            for (int id : slice.panelIds) {
                for (int p = 0; p < data.nPanels; ++p) {
                    if (data.panels[p].panelId == id) {
                        out.push_back(static_cast<uint8_t>(p));
                        break;
                    }
                }
            }
        }
    }
    out.push_back(static_cast<uint8_t>(layout.palette().size()));
    for (const RGB_t& c : layout.palette()) {
        out.insert(out.end(), {static_cast<uint8_t>(c.red), static_cast<uint8_t>(c.green),
                               static_cast<uint8_t>(c.blue)});
    }
    frames(&out, 8);
    return out;
}

// A row of `n` triangles one unit wide; `odd` gives panel p's corners
// instead where it returns true.
Bytes row(int n, int firstId, bool givenSlices, int nSlices, int colours,
          bool (*odd)(Bytes*, int) = nullptr) {
    Bytes out{static_cast<uint8_t>(n), static_cast<uint8_t>(givenSlices)};
    i16(&out, 0);
    for (int p = 0; p < n; ++p) {
        i16(&out, firstId + p);
        if (odd != nullptr && odd(&out, p)) {
            continue;
        }
        coordinate(&out, p);
        coordinate(&out, 0);
        coordinate(&out, p + 1.0);
        coordinate(&out, 0);
        coordinate(&out, p + 0.5);
        coordinate(&out, 0.866);
    }
    if (givenSlices) {
        out.push_back(static_cast<uint8_t>(nSlices));
        for (int k = 0; k < nSlices; ++k) {
            // Every third slice empty, the others one or two panels.
            const int count = k % 3 == 2 ? 0 : 1 + k % 2;
            out.push_back(static_cast<uint8_t>(count));
            for (int i = 0; i < count; ++i) {
                out.push_back(static_cast<uint8_t>(k + i));
            }
        }
    }
    out.push_back(static_cast<uint8_t>(colours));
    for (int c = 0; c < colours; ++c) {
        out.insert(out.end(), {static_cast<uint8_t>(c * 6), 0x80, static_cast<uint8_t>(255 - c)});
    }
    frames(&out, 8);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<SeedDirectory> seeds = SeedDirectory::fromArguments(argc, argv, {"LAYOUT_DIR"});
    if (!seeds) {
        return SeedDirectory::kUsageStatus;
    }
    bool loaded = true;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        fxhost::HostLayout layout;
        std::string error;
        if (!layout.loadFile(entry.path().string(), error)) {
            std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), error.c_str());
            loaded = false;
            continue;
        }
        seeds->write("layout_" + entry.path().stem().string(), fromLayout(layout));
    }
    seeds->write("no_panels", row(0, 1, false, 0, 3));
    seeds->write("slices_33_colours_40", row(40, 10, true, 33, 40));
    seeds->write("slices_32_no_colours", row(40, 10, true, 32, 0));
    seeds->write("repeated_ids", row(6, 0, false, 0, 2, [](Bytes* out, int p) {
                     // Panels 3 to 5 take the ids of 0 to 2 again.
                     if (p >= 3) {
                         out->resize(out->size() - 2);
                         i16(out, p - 3);
                     }
                     return false;
                 }));
    seeds->write("not_numbers", row(5, 1, false, 0, 5, [](Bytes* out, int p) {
                     static const PluginFramesCheck::Kind kinds[] = {
                         PluginFramesCheck::kNaN, PluginFramesCheck::kInfinity,
                         PluginFramesCheck::kMinusInfinity, PluginFramesCheck::kHuge,
                         PluginFramesCheck::kTiny};
                     for (int c = 0; c < 2 * Shape::kVertexCount; ++c) {
                         special(out, kinds[(p + c) % 5]);
                     }
                     return true;
                 }));
    seeds->write("extreme_ids", row(3, 0, true, 3, 1, [](Bytes* out, int p) {
                     out->resize(out->size() - 2);
                     i16(out, p == 0 ? -32768 : p == 1 ? 32767 : 0);
                     return false;
                 }));
    return loaded ? seeds->exitStatus() : 1;
}
