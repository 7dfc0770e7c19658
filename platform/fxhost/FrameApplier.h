#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include <FxHost.h>

namespace fxhost {

// Applies a plug-in's frame records to the panels as the controller does.
//
// A record sets its panel's colour with a transition of transTime units of
// 100 ms (1 = 0.1 s, 5 = half a second; 0 or less is immediate), starting
// from the colour the panel shows at that moment. A record that carries only
// an id (the plug-in left its colour fields alone) changes nothing. To tell
// the two apart, every record of the output array is filled with a sentinel
// before each call, and a few guard records past the room the plug-in is
// given show whether it wrote beyond it.
class FrameApplier {
  public:
    static constexpr int kSentinel = -0x5a5a5a5b;
    static constexpr int kGuardRecords = 4;
    static constexpr double kTransitionUnitSeconds = 0.1;

    struct Colour {
        int red;
        int green;
        int blue;
    };

    // What one frame's records did.
    struct FrameReport {
        int records = 0;        // records taken (the count, limited to the room)
        int coloured = 0;       // records that set a colour
        int idOnly = 0;         // records that carried only an id
        int unknownIds = 0;     // records naming no panel of the layout
        int partial = 0;        // records with some colour fields left unset
        bool badCount = false;  // count negative or beyond the room
        bool overrun = false;   // a guard record past the room was written
    };

    explicit FrameApplier(const LayoutData& layout);

    // The output array for the next call: room() records plus guards, all
    // holding the sentinel.
    PanelOutput_t* prepare();
    int room() const { return static_cast<int>(panelIds.size()); }

    // Takes the first `count` records of the array that prepare() handed
    // out, at time `now` in seconds.
    FrameReport apply(int count, double now);

    // The record at `index` as the plug-in left it (valid until prepare()).
    const PanelOutput_t& record(int index) const { return output[index]; }
    static bool isIdOnly(const PanelOutput_t& record);

    // What panel `index` (layout order) shows at time `now`.
    Colour shown(int index, double now) const;
    // The colour panel `index` was last given, where its transition ends.
    Colour target(int index) const { return states[static_cast<std::size_t>(index)].to; }

  private:
    struct PanelState {
        Colour from;
        Colour to;
        double start;
        double duration;
    };

    std::vector<int> panelIds;
    std::map<int, int> indexOfId;
    std::vector<PanelState> states;
    std::vector<PanelOutput_t> output;
};

}  // namespace fxhost
