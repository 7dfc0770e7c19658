#pragma once

#include <string>
#include <vector>

#include <FxHost.h>

namespace fxhost {

// A panel layout read from a layout file, owning the shapes, panels and
// LayoutData that the host hands to a plug-in.
//
// The file is a JSON object:
//   "panels"   (required, not empty) - objects with an integer "id" and either
//              "vertices": three [x, y] corners, or "centroid": [x, y] with
//              "orientation" (degrees counter-clockwise, 0 = apex up, default
//              0) and "side" (edge length, default the layout's "side" or 1).
//   "rotation" (integer degrees, default 0) - turn of the whole layout.
//   "palette"  (optional) - colour strings "#rrggbb".
//   "slices"   (optional) - arrays of panel ids, left to right, handed to the
//              plug-in instead of cutting the layout.
//   "name"     (optional) - shown in listings.
// y grows upwards.
class HostLayout {
  public:
    HostLayout() = default;
    HostLayout(const HostLayout&) = delete;
    HostLayout& operator=(const HostLayout&) = delete;

    // Each returns false with a one-line reason in `error` and leaves the
    // layout empty when the input is refused.
    bool loadFile(const std::string& path, std::string& error);
    bool loadText(const std::string& text, std::string& error);

    LayoutData* data() { return &layout; }
    const LayoutData& data() const { return layout; }
    const std::string& name() const { return layoutName; }
    bool hasPalette() const { return paletteGiven; }
    const std::vector<RGB_t>& palette() const { return colours; }
    bool hasSlices() const { return slicesGiven; }
    const std::vector<FrameSlice_t>& slices() const { return givenSlices; }

  private:
    void clear();

    std::vector<Shape> shapes;
    std::vector<LayoutPanel> panels;
    LayoutData layout{0, nullptr, 0};
    std::string layoutName;
    bool paletteGiven = false;
    std::vector<RGB_t> colours;
    bool slicesGiven = false;
    std::vector<FrameSlice_t> givenSlices;
};

}  // namespace fxhost
