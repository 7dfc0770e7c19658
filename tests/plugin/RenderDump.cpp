// plugin_render_dump PLUGIN OUTPUT LAYOUT...
//
// Renders one fixed sequence of bins with the plug-in on each layout, as
// given and turned by 30 degrees, and writes what comes out as text: the
// descriptor, the slices, binMapping and every frame's records. The same
// program built against another C library must write the same bytes; the
// sequence is made with integer arithmetic only, so it is the same
// everywhere.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fxhost/FrameApplier.h"
#include "platform/fxhost/HostLayout.h"
#include "platform/fxhost/Palette.h"
#include "platform/fxhost/PluginLibrary.h"
#include "platform/fxhostutils/FxHostUtils.h"

namespace {

// The first three stages of binSequence take 32 frames each, so 200 leaves 104 for the
// pseudo-random one; at 96 or fewer that stage vanishes.
constexpr int kFrames = 200;
constexpr int kTurnDegrees = 30;
constexpr int kDescriptorRoom = 512;

using Bins = std::vector<uint8_t>;

std::string hexOf(const uint8_t* bytes, size_t count) {
    std::string text;
    char hex[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

// A sweep of single full-scale bins, a rising ramp over all bins, silence for
// the running maxima to fall, then pseudo-random spectra that fall off
// towards the high bins.
std::vector<Bins> binSequence() {
    std::vector<Bins> frames(kFrames, Bins(fxhost::kMaxFftBins, 0));
    // The seed must not be zero, because the xorshift steps turn zero into zero again. The state
    // runs on across bins and frames, so drawing in another order changes every later value.
    uint32_t state = 0x2545f491u;
    for (int f = 0; f < kFrames; ++f) {
        Bins& bins = frames[f];
        for (int b = 0; b < fxhost::kMaxFftBins; ++b) {
            if (f < 32) {
                bins[b] = b == f ? 255 : 0;
            } else if (f < 64) {
                // Steps of 8 per frame plus 0 to 7 per bin stay in a byte: frame 63 gives at most
                // 31 * 8 + 7 = 255.
                bins[b] = static_cast<uint8_t>((f - 32) * 8 + b % 8);
            } else if (f < 96) {
                bins[b] = 0;
            } else {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // The ceiling halves every eight bins: bins 0 to 7 reach 255, bins 8 to 15 reach
                // 127, bins 16 to 23 reach 63.
                bins[b] = static_cast<uint8_t>((state & 0xff) >> (b / 8));
            }
        }
    }
    return frames;
}

// Appends one pass to out, or returns false with error set. The library stays loaded between
// passes, so whatever the plug-in keeps after pluginCleanup carries over, and the order of the
// passes is part of the input.
bool renderLayout(fxhost::PluginLibrary& plugin, const std::string& path, int turn,
                  const std::vector<Bins>& sequence, std::ostream& out, std::string& error) {
    fxhost::HostLayout layout;
    if (!layout.loadFile(path, error)) {
        return false;
    }
    // The file is loaded afresh on each call, so the turn adds to its own rotation and never piles
    // up.
    layout.data()->rotation += turn;
    fxhost::resetHost();
    fxhost::setLayout(layout.data());
    if (layout.hasSlices()) {
        fxhost::setFrameSlices(layout.slices().data(), static_cast<int>(layout.slices().size()));
    }
    fxhost::setPalette(layout.palette().data(), static_cast<int>(layout.palette().size()));
    out << "layout " << path << " rotation " << layout.data()->rotation << " initPlugin "
        << plugin.initPlugin() << "\n";

    int nSlices = 0;
    const FrameSlice_t* slices = fxhost::handedFrameSlices(&nSlices);
    for (int s = 0; s < nSlices; ++s) {
        out << "slice " << s << ":";
        for (int id : slices[s].panelIds) {
            out << " " << id;
        }
        out << "\n";
    }
    if (plugin.binMapping == nullptr) {
        error = "the plug-in exports no binMapping";
        return false;
    }
    out << "binMapping";
    for (int b = 0; b < fxhost::PluginLibrary::kBinMappingSize; ++b) {
        out << " " << plugin.binMapping[b];
    }
    out << "\n";

    fxhost::FrameApplier applier(*layout.data());
    for (size_t f = 0; f < sequence.size(); ++f) {
        fxhost::setFftBins(sequence[f].data(), static_cast<int>(sequence[f].size()));
        PanelOutput_t* output = applier.prepare();
        // A plug-in that leaves the count alone shows up as -1 in the dump, with no records after
        // it.
        int count = -1;
        plugin.getPluginFrame(output, &count, 0);
        out << "frame " << f << " count " << count;
        // The count is printed as returned, but records are read only as far as the buffer has
        // room.
        for (int r = 0; r < count && r < applier.room(); ++r) {
            const PanelOutput_t& record = output[r];
            out << " " << record.panelId << "=";
            if (fxhost::FrameApplier::isIdOnly(record)) {
                out << "-";
            } else {
                // substr(1) drops the first character of the formatted colour and would throw on
                // an empty text.
                out << fxhost::formatColour(RGB_t{record.red, record.green, record.blue}).substr(1)
                    << "/" << record.transTime;
            }
        }
        out << "\n";
    }
    plugin.pluginCleanup();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: plugin_render_dump PLUGIN OUTPUT LAYOUT...\n";
        return 2;
    }
    std::string error;
    fxhost::PluginLibrary plugin;
    if (!plugin.open(argv[1], error)) {
        std::cerr << "plugin_render_dump: " << error << "\n";
        return 1;
    }
    std::ostringstream out;
    // All 512 bytes are dumped, not just the returned length, so they start at zero to keep
    // untouched ones from varying between runs.
    char descriptor[kDescriptorRoom] = {};
    const int length = plugin.registerPlugin(descriptor);
    std::fflush(stdout);
    out << "descriptor " << length << " "
        << hexOf(reinterpret_cast<const uint8_t*>(descriptor), sizeof descriptor) << "\n";

    const std::vector<Bins> sequence = binSequence();
    for (int i = 3; i < argc; ++i) {
        for (int turn : {0, kTurnDegrees}) {
            if (!renderLayout(plugin, argv[i], turn, sequence, out, error)) {
                std::cerr << "plugin_render_dump: " << argv[i] << ": " << error << "\n";
                return 1;
            }
        }
    }
    // Opened only after every pass succeeded, so a failed render leaves an earlier dump intact.
    // Binary mode keeps line ends the same on every platform.
    std::ofstream file(argv[2], std::ios::binary);
    file << out.str();
    // Flushing brings out write errors while they can still change the exit code; a failed open is
    // caught here too.
    if (!file.flush()) {
        std::cerr << "plugin_render_dump: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
