/*
 * Paints into one row-major pixel buffer whose size is fixed at construction, with pixel (x, y) at
 * y * w + x. Drawing overwrites what was there without blending, so the order of calls decides
 * what stays visible. Digits are built from small rectangles, triangles are tested pixel by pixel,
 * and another canvas can be copied in.
 */
#include "platform/fxhost/Canvas.h"

#include <algorithm>
#include <cmath>

namespace fxhost {

namespace {

// Rows of each digit's 3x5 glyph, three bits per row, leftmost dot highest.
constexpr uint8_t kDigitRows[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Twice the signed area of the triangle a, b, (x, y): zero on the line through a and b, the sign
// telling the side.
double edge(const Point& a, const Point& b, double x, double y) {
    return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

}  // namespace

// Negative sizes become 0. The buffer's size is computed from w and h, so they must stay declared
// before it.
Canvas::Canvas(int width, int height, Pixel background)
    : w(std::max(0, width)),
      h(std::max(0, height)),
      pixels(static_cast<size_t>(w) * h, background) {}

void Canvas::fillRect(int x, int y, int width, int height, Pixel colour) {
    const int x0 = std::max(0, x);
    const int y0 = std::max(0, y);
    const int x1 = std::min(w, x + width);
    const int y1 = std::min(h, y + height);
    for (int py = y0; py < y1; ++py) {
        std::fill(pixels.begin() + static_cast<long>(py) * w + x0,
                  pixels.begin() + static_cast<long>(py) * w + x1, colour);
    }
}

void Canvas::fillTriangle(const Point& a, const Point& b, const Point& c, Pixel colour) {
    const double area = edge(a, b, c.x, c.y);
    // NaN and infinite corners end here too, as they make the area non-finite.
    if (area == 0.0 || !std::isfinite(area)) {
        return;
    }
    const double minX = std::min({a.x, b.x, c.x});
    const double maxX = std::max({a.x, b.x, c.x});
    const double minY = std::min({a.y, b.y, c.y});
    const double maxY = std::max({a.y, b.y, c.y});
    const int x0 = std::max(0, static_cast<int>(std::floor(std::max(minX, -1.0))));
    const int x1 =
        std::min(w - 1, static_cast<int>(std::ceil(std::min(maxX, static_cast<double>(w)))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::max(minY, -1.0))));
    const int y1 =
        std::min(h - 1, static_cast<int>(std::ceil(std::min(maxY, static_cast<double>(h)))));
    // Lets either winding pass the same test. Corners (0,0), (4,0), (0,4) have area 16, and the
    // centre (0.5, 0.5) gives 2, 12 and 2; swapping two corners negates them all.
    const double sign = area > 0.0 ? 1.0 : -1.0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            // A centre exactly on an edge counts as inside, so where two triangles share an edge
            // the later one wins.
            if (sign * edge(a, b, px, py) >= 0.0 && sign * edge(b, c, px, py) >= 0.0 &&
                sign * edge(c, a, px, py) >= 0.0) {
                pixels[static_cast<size_t>(y) * w + x] = colour;
            }
        }
    }
}

void Canvas::drawText(int x, int y, const std::string& digits, int scale, Pixel colour) {
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c < '0' || c > '9') {
            continue;
        }
        // Three dots and a blank column per character; skipped characters still take their place.
        const int left = x + static_cast<int>(i) * 4 * scale;
        for (int row = 0; row < 5; ++row) {
            for (int col = 0; col < 3; ++col) {
                // Bit 2 is the left dot: a row of 5 (binary 101) lights columns 0 and 2.
                if ((kDigitRows[c - '0'][row] >> (2 - col)) & 1) {
                    fillRect(left + col * scale, y + row * scale, scale, scale, colour);
                }
            }
        }
    }
}

void Canvas::paste(const Canvas& tile, int x, int y) {
    for (int ty = 0; ty < tile.h; ++ty) {
        const int py = y + ty;
        if (py < 0 || py >= h) {
            continue;
        }
        for (int tx = 0; tx < tile.w; ++tx) {
            const int px = x + tx;
            if (px >= 0 && px < w) {
                pixels[static_cast<size_t>(py) * w + px] = tile.at(tx, ty);
            }
        }
    }
}

}  // namespace fxhost
