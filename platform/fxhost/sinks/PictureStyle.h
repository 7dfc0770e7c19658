#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/fxhost/Canvas.h"
#include "platform/fxhost/FrameApplier.h"
#include "platform/fxhost/LayoutPainter.h"

namespace fxhost {

// What the pictures of a run share: their colours, the frame numbers drawn
// under them, and the panels' colours at a moment.
namespace picture {

constexpr Canvas::Pixel kBackground{24, 24, 24};
constexpr Canvas::Pixel kLabel{200, 200, 200};
constexpr int kLabelScale = 2;

// Room under a picture for its frame number.
inline int labelHeight() {
    return Canvas::textHeight(kLabelScale) + 6;
}

inline int clampInt(double value, int low, int high) {
    return static_cast<int>(std::max<double>(low, std::min<double>(high, value)));
}

// What each panel shows at `time`.
inline LayoutPainter::ColourOf shownAt(const FrameApplier& applier, double time) {
    return [&applier, time](int index) {
        const FrameApplier::Colour c = applier.shown(index, time);
        return Canvas::Pixel{static_cast<uint8_t>(c.red), static_cast<uint8_t>(c.green),
                             static_cast<uint8_t>(c.blue)};
    };
}

}  // namespace picture

}  // namespace fxhost
