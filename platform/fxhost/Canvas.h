#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <FxHost.h>

namespace fxhost {

// An RGB picture, 8 bits per component, rows top to bottom, with the few
// drawing operations the previews need.
class Canvas {
  public:
    struct Pixel {
        uint8_t red;
        uint8_t green;
        uint8_t blue;
    };

    Canvas(int width, int height, Pixel background);

    int width() const { return w; }
    int height() const { return h; }
    const Pixel& at(int x, int y) const { return pixels[static_cast<size_t>(y) * w + x]; }
    const uint8_t* row(int y) const {
        return reinterpret_cast<const uint8_t*>(&pixels[static_cast<size_t>(y) * w]);
    }

    void fillRect(int x, int y, int width, int height, Pixel colour);
    // Fills the pixels whose centres lie inside the triangle (corners in
    // pixel coordinates, x right, y down; either winding).
    void fillTriangle(const Point& a, const Point& b, const Point& c, Pixel colour);
    // Draws decimal digits in a 3x5 font, each font dot `scale` pixels wide,
    // top-left corner at (x, y). Characters other than digits are skipped
    // as blanks.
    void drawText(int x, int y, const std::string& digits, int scale, Pixel colour);
    static int textWidth(const std::string& digits, int scale) {
        return static_cast<int>(digits.size()) * 4 * scale;
    }
    static int textHeight(int scale) { return 5 * scale; }

    // Copies `tile` with its top-left corner at (x, y), clipped.
    void paste(const Canvas& tile, int x, int y);

  private:
    int w;
    int h;
    std::vector<Pixel> pixels;
};

}  // namespace fxhost
