#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <FxHost.h>
#include "platform/fxhost/FrameApplier.h"

namespace fxhost {

// What the live view's page gets over its WebSocket.
//
// First a text message, the set-up, JSON: {"name", "source", "fps", "panels":
// [{"id", "vertices": [[x, y] x 3]}] (the shapes as the plug-in has them,
// after its set-up turned them; y up), "palette": ["#rrggbb", ...],
// "binMapping": [32 slots] or null when the plug-in exports none, "slots"}.
//
// Then one binary message per frame, little-endian:
//   0  u8   kind, 1
//   1  u8   flags: bit 0 no signal (the live source is gone)
//   2  u16  panels N
//   4  u32  sequence, the frame's number in the run
//   8  u32  frames dropped for this viewer so far
//   12 f64  the frame's time in the run, seconds
//   20      N x (red, green, blue), in layout order: the colour each panel was
//           last given
//   20+3N   the 32 bins of the frame
// The page answers every frame it has handled with one message of any kind.
class LiveMessages {
  public:
    static constexpr uint8_t kFrameKind = 1;
    static constexpr uint8_t kNoSignal = 1;
    static constexpr size_t kHeaderBytes = 20;
    static constexpr size_t kDroppedOffset = 8;
    static constexpr int kBins = 32;

    struct Frame {
        uint32_t sequence;
        double time;
        bool noSignal;
    };

    static std::string setup(const LayoutData& layout, const std::string& name,
                             const std::string& source, double fps,
                             const std::vector<RGB_t>& palette, const int* binMapping, int slots);

    static std::vector<uint8_t> frame(const Frame& frame, const FrameApplier& applier, int panels,
                                      const uint8_t* bins);

    // Writes a viewer's dropped count into its copy of a frame message.
    static void setDropped(uint8_t* message, uint32_t dropped);
};

}  // namespace fxhost
