/*
 * Checks the drawing code by counting and probing pixels: triangle filling and text on the canvas,
 * the painter that maps a layout onto it, and the terminal view that turns a layout into escape
 * sequences. Expected counts are worked out by hand from small shapes, so a change of the fill
 * rule or the font shows up as a different number.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fxhost/Canvas.h"
#include "platform/fxhost/LayoutPainter.h"
#include "platform/fxhost/TerminalView.h"

namespace {

constexpr fxhost::Canvas::Pixel kBlack{0, 0, 0};
constexpr fxhost::Canvas::Pixel kRed{255, 0, 0};

int countOf(const fxhost::Canvas& canvas, fxhost::Canvas::Pixel colour) {
    int n = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const fxhost::Canvas::Pixel& p = canvas.at(x, y);
            n += p.red == colour.red && p.green == colour.green && p.blue == colour.blue;
        }
    }
    return n;
}

TEST(CanvasTest, FillsThePixelsWhoseCentresLieInTheTriangle) {
    // Centres (i + 0.5, j + 0.5) with i + j <= 9: 55 pixels, either winding.
    for (bool clockwise : {false, true}) {
        fxhost::Canvas canvas(20, 20, kBlack);
        const Point a{0, 0};
        const Point b{10, 0};
        const Point c{0, 10};
        if (clockwise) {
            canvas.fillTriangle(a, c, b, kRed);
        } else {
            canvas.fillTriangle(a, b, c, kRed);
        }
        EXPECT_EQ(countOf(canvas, kRed), 55);
        // Pixel (0, 9) has its centre at (0.5, 9.5), exactly on the slanted edge, which counts as
        // inside. Pixel (9, 1) at (9.5, 1.5) sums to 11, past the edge at 10. The rows hold 10 + 9
        // + ... + 1 = 55 pixels.
        EXPECT_EQ(canvas.at(0, 9).red, 255);
        EXPECT_EQ(canvas.at(9, 1).red, 0);
    }
    // Off the canvas and degenerate: nothing, and no stray writes.
    fxhost::Canvas canvas(8, 8, kBlack);
    canvas.fillTriangle(Point{-50, -50}, Point{-40, -50}, Point{-45, -40}, kRed);
    canvas.fillTriangle(Point{1, 1}, Point{2, 2}, Point{3, 3}, kRed);
    EXPECT_EQ(countOf(canvas, kRed), 0);
    // All three corners lie off the canvas, yet the triangle covers it, so clipping must leave all
    // 8 * 8 pixels filled.
    canvas.fillTriangle(Point{-100, -100}, Point{100, -100}, Point{0, 100}, kRed);
    EXPECT_EQ(countOf(canvas, kRed), 64);
}

TEST(CanvasTest, DrawsDigits) {
    fxhost::Canvas canvas(30, 10, kBlack);
    canvas.drawText(0, 0, "8", 1, kRed);
    EXPECT_EQ(countOf(canvas, kRed), 13);
    // A character advances 4 dots at scale 1, so x = 4 is just past the "8" and no pixel is
    // shared. By the same rule "123" at scale 2 is 3 * 4 * 2 = 24 wide.
    canvas.drawText(4, 0, "1", 2, kRed);
    EXPECT_EQ(countOf(canvas, kRed), 13 + 8 * 4);  // 8 dots of 2x2
    EXPECT_EQ(fxhost::Canvas::textWidth("123", 2), 24);
}

TEST(LayoutPainterTest, DrawsEachPanelInItsColourUpsideUp) {
    // Two panels, one above the other: the upper one must be drawn higher.
    Shape low(Point{0, 0}, Point{2, 0}, Point{1, 1.7});
    Shape high(Point{0, 3}, Point{2, 3}, Point{1, 4.7});
    LayoutPanel panels[2] = {{1, &low}, {2, &high}};
    LayoutData layout{2, panels, 0};
    fxhost::LayoutPainter painter(layout);
    fxhost::Canvas canvas(40, painter.heightFor(40), kBlack);
    // The callback gets the panel's position in the layout, not its id: 0 is the low panel,
    // painted blue.
    painter.paint(canvas, 0, 0, canvas.width(), canvas.height(), [](int index) {
        return index == 0 ? fxhost::Canvas::Pixel{0, 0, 255} : kRed;
    });
    int redTop = canvas.height();
    int blueTop = canvas.height();
    // Rows are scanned from the bottom up, so the last match left in each variable is the topmost
    // row of that colour. A red panel that was never drawn would leave redTop at the canvas height
    // and fail the comparison.
    for (int y = canvas.height() - 1; y >= 0; --y) {
        for (int x = 0; x < canvas.width(); ++x) {
            redTop = canvas.at(x, y).red == 255 ? y : redTop;
            blueTop = canvas.at(x, y).blue == 255 ? y : blueTop;
        }
    }
    EXPECT_LT(redTop, blueTop);
    EXPECT_GT(countOf(canvas, kRed), 20);
}

TEST(TerminalViewTest, WritesTruecolorHalfBlocks) {
    Shape shape(Point{0, 0}, Point{2, 0}, Point{1, 1.7});
    LayoutPanel panel{1, &shape};
    LayoutData layout{1, &panel, 0};
    fxhost::TerminalView view(layout, 16);
    const std::string first = view.render([](int) { return kRed; }, "frame 0");
    // The first frame clears the screen and moves the cursor home; later ones only move home and
    // draw over the old picture.
    EXPECT_EQ(first.rfind("\x1b[2J\x1b[H", 0), 0u);
    EXPECT_NE(first.find("\x1b[38;2;255;0;0m"), std::string::npos);
    EXPECT_NE(first.find("frame 0"), std::string::npos);
    const std::string second = view.render([](int) { return kRed; }, "frame 1");
    EXPECT_EQ(second.rfind("\x1b[H", 0), 0u);
    EXPECT_EQ(second.find("\x1b[2J"), std::string::npos);
}

}  // namespace
