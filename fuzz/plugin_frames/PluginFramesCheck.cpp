/*
 * Decodes an input into a layout, optional slices, a palette and spectrum bins, drives the plug-in
 * with them, and checks each record it returns. The host is reset and given the layout, slices and
 * palette before initPlugin; fresh bins then precede every getPluginFrame call. A single Reader
 * supplies all values, so the order of the reads is itself the input format. Output buffers are
 * prefilled with a sentinel, which shows what the plug-in wrote and what it left alone. The first
 * broken rule is returned as text, an empty string otherwise.
 */
#include "fuzz/plugin_frames/PluginFramesCheck.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "platform/fxhostutils/FxHostUtils.h"
#include "plugin/RetroBarSpectrum.h"

namespace {

// What the host puts in every record before a call.
constexpr PanelOutput_t kSentinel{-0x5a5a5a5a, -7, -7, -7, -7};
// Records past the room the host gives, which the plug-in must not touch.
constexpr int kGuardRecords = 4;
// Upper limits for counts taken from one byte modulo limit + 1, so zero and the limit both occur:
// a panel byte of 200 gives 200 % 129 = 71. Changing a limit changes how existing inputs decode.
constexpr int kMaxPanels = 128;
constexpr int kMaxSlices = 47;
constexpr int kMaxSliceIds = 7;
constexpr int kMaxColours = 40;
constexpr int kMaxFrames = 8;

// Yields zeros once the data runs out, so an input of any length decodes to a complete set-up and
// counts beyond its end become 0.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    uint8_t byte() { return pos < size ? data[pos++] : (pos++, 0); }
    int16_t i16() {
        // The high byte needs its own statement because the operands of | have no fixed evaluation
        // order. Bytes 0x01 0x02 give 258, and 0xFF 0xFE give -2.
        const uint8_t high = byte();
        return static_cast<int16_t>(high << 8 | byte());
    }
    // Widens the two 16-bit extremes to the int extremes, which two bytes could not otherwise
    // express; other values pass unchanged.
    int panelId() {
        const int16_t value = i16();
        if (value == std::numeric_limits<int16_t>::min()) {
            return std::numeric_limits<int>::min();
        }
        if (value == std::numeric_limits<int16_t>::max()) {
            return std::numeric_limits<int>::max();
        }
        return value;
    }
    double coordinate() {
        // Both reads happen before the switch, so a coordinate takes three bytes whatever its kind
        // and later fields do not shift. In the default case a value of 384 becomes 1.5.
        const uint8_t kind = byte() % 8;
        const int16_t value = i16();
        switch (kind) {
            case PluginFramesCheck::kNaN:
                return std::numeric_limits<double>::quiet_NaN();
            case PluginFramesCheck::kInfinity:
                return std::numeric_limits<double>::infinity();
            case PluginFramesCheck::kMinusInfinity:
                return -std::numeric_limits<double>::infinity();
            case PluginFramesCheck::kHuge:
                return value < 0 ? -1e300 : 1e300;
            case PluginFramesCheck::kTiny:
                return value / 1048576.0;
            default:
                return value / 256.0;
        }
    }

  private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

bool sameRecord(const PanelOutput_t& a, const PanelOutput_t& b) {
    return a.panelId == b.panelId && a.red == b.red && a.green == b.green && a.blue == b.blue &&
           a.transTime == b.transTime;
}

bool isBlack(const PanelOutput_t& r) {
    return r.red == 0 && r.green == 0 && r.blue == 0;
}

// Every host-owned array of the set-up, each its own heap block of exactly
// its size, kept alive while the plug-in may read it.
struct HandedLayout {
    // The panels point into this array and the layout points to the panels, so all three must live
    // as long as the host or plug-in may follow them.
    std::unique_ptr<Shape[]> shapes;
    std::unique_ptr<LayoutPanel[]> panels;
    LayoutData layout{0, nullptr, 0};
    std::vector<RGB_t> colours;
};

}  // namespace

std::string PluginFramesCheck::run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    HandedLayout handed;
    const int nPanels = in.byte() % (kMaxPanels + 1);
    const uint8_t flags = in.byte();
    handed.layout.rotation = in.i16();
    handed.shapes.reset(new Shape[nPanels]);
    handed.panels.reset(new LayoutPanel[nPanels]);
    // Repeated ids collapse here; nothing in the decoding rejects them, so the plug-in may be
    // handed a layout with duplicates.
    std::set<int> ids;
    for (int p = 0; p < nPanels; ++p) {
        const int id = in.panelId();
        Point corners[Shape::kVertexCount];
        for (Point& corner : corners) {
            corner.x = in.coordinate();
            corner.y = in.coordinate();
        }
        handed.shapes[p] = Shape(corners[0], corners[1], corners[2]);
        handed.panels[p] = LayoutPanel{id, &handed.shapes[p]};
        ids.insert(id);
    }
    handed.layout.nPanels = nPanels;
    handed.layout.panels = handed.panels.get();

    fxhost::resetHost();
    fxhost::setLayout(&handed.layout);
    // Without this bit setFrameSlices is not called at all, which differs from calling it with
    // zero slices.
    if (flags & 1) {
        std::vector<FrameSlice_t> slices(in.byte() % (kMaxSlices + 1));
        for (FrameSlice_t& slice : slices) {
            const int count = in.byte() % (kMaxSliceIds + 1);
            for (int i = 0; i < count; ++i) {
                // The byte is consumed even without panels, keeping the input format uniform,
                // while the guard below avoids a modulo by zero. With 50 panels, index 130 picks
                // panel 30, and one panel may appear in several slices.
                const uint8_t index = in.byte();
                if (nPanels > 0) {
                    slice.panelIds.push_back(handed.panels[index % nPanels].panelId);
                }
            }
        }
        fxhost::setFrameSlices(slices.data(), static_cast<int>(slices.size()));
    }
    handed.colours.resize(in.byte() % (kMaxColours + 1));
    for (RGB_t& colour : handed.colours) {
        colour.red = in.byte();
        colour.green = in.byte();
        colour.blue = in.byte();
    }
    // The vector is not resized after this point, so the pointer given here stays valid through
    // all frames.
    fxhost::setPalette(handed.colours.data(), static_cast<int>(handed.colours.size()));

    if (initPlugin() != 0) {
        return "initPlugin did not return 0";
    }

    const int frames = in.byte() % (kMaxFrames + 1);
    const size_t room = static_cast<size_t>(nPanels);
    for (int f = 0; f < frames; ++f) {
        uint8_t bins[kBinCount];
        for (uint8_t& bin : bins) {
            bin = in.byte();
        }
        fxhost::setFftBins(bins, kBinCount);

        std::unique_ptr<PanelOutput_t[]> out(new PanelOutput_t[room + kGuardRecords]);
        std::fill(out.get(), out.get() + room + kGuardRecords, kSentinel);
        // A plug-in that never sets the count leaves -1, which the range check rejects.
        int count = -1;
        getPluginFrame(out.get(), &count, 0);
        // Failure texts are built only on a failure: per record they would
        // cost more than the plug-in's frame.
        const auto frame = [f] { return "frame " + std::to_string(f) + ": "; };
        if (count < 0 || count > nPanels) {
            return frame() + "count " + std::to_string(count) + " for " + std::to_string(nPanels) +
                   " panels";
        }
        // With 3 panels and a count of 2, records 0 and 1 are judged by content, and records 2 to
        // 6 must still equal the sentinel.
        for (size_t j = 0; j < room + kGuardRecords; ++j) {
            const PanelOutput_t& r = out[j];
            const auto record = [&frame, j] {
                return frame() + "record " + std::to_string(j) + ": ";
            };
            if (j >= static_cast<size_t>(count)) {
                if (!sameRecord(r, kSentinel)) {
                    return record() + "written past the count or the room";
                }
                continue;
            }
            // Also catches a counted record the plug-in never filled: the sentinel's id lies
            // outside the 16-bit range and is neither int extreme, so no decoded layout can
            // contain it.
            if (ids.count(r.panelId) == 0) {
                return record() + "names panel " + std::to_string(r.panelId) +
                       ", not one of the layout";
            }
            // A record may carry just a panel id, with colour and time still at their sentinel
            // values.
            const bool idOnly = r.red == kSentinel.red && r.green == kSentinel.green &&
                                r.blue == kSentinel.blue && r.transTime == kSentinel.transTime;
            const bool black = isBlack(r) && (r.transTime == 1 || r.transTime == 5);
            // A palette colour is accepted only with time 1, whereas black may also have time 5.
            // With an empty palette, only black and id-only records pass.
            const bool colour =
                r.transTime == 1 &&
                std::any_of(handed.colours.begin(), handed.colours.end(), [&r](const RGB_t& c) {
                    return c.red == r.red && c.green == r.green && c.blue == r.blue;
                });
            if (!idOnly && !black && !colour) {
                return record() + "colour " + std::to_string(r.red) + "," +
                       std::to_string(r.green) + "," + std::to_string(r.blue) + " with time " +
                       std::to_string(r.transTime) + " is none the plug-in may send";
            }
        }
    }
    // The plug-in keeps pointers into what was handed over until the next
    // set-up; none of it is read once this input is done.
    fxhost::resetHost();
    return "";
}
