/*
 * Exercises the functions a plug-in calls to get its layout, slices, palette and sound bins,
 * together with the fxhost setters that supply them. Both sides meet in state shared by the whole
 * process, which the fixture resets around each test. Layout tests load panels, may hand them to
 * the host, may turn the shapes, and then cut them into slices that are compared as lists of panel
 * ids. The Shape tests need no host state and so run without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/fxhost/HostLayout.h"
#include "platform/fxhostutils/FxHostUtils.h"

namespace {

std::string layoutPath(const std::string& name) {
    return std::string(TEMBRO_TEST_SOURCE_DIR) + "/layouts/" + name;
}

// Copies the ids out so a whole cut can be compared at once, with one inner list per slice. A
// count of zero or less gives an empty list and leaves the pointer unread.
std::vector<std::vector<int>> idsOf(const FrameSlice_t* slices, int count) {
    std::vector<std::vector<int>> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(slices[i].panelIds);
    }
    return ids;
}

// Host state outlives a single test, so it is reset on both sides: no test inherits a layout,
// palette or bins, and none leaves its own behind.
class FxHostUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override { fxhost::resetHost(); }
    void TearDown() override { fxhost::resetHost(); }

    // Loads an example layout, turns it as a plug-in's set-up does, and
    // returns the slices the host hands out.
    std::vector<std::vector<int>> slicesOf(fxhost::HostLayout& layout, const std::string& file) {
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and so cannot be used in a function that returns one.
        std::string error;
        EXPECT_TRUE(layout.loadFile(layoutPath(file), error)) << error;
        fxhost::setLayout(layout.data());
        LayoutData* data = getLayoutData();
        // rotateVelmarPanels sets this copy to 0 once the shapes are turned, so the cut below does
        // not apply the same angle a second time.
        int rotation = data->rotation;
        rotateVelmarPanels(data, &rotation);
        FrameSlice_t* slices = nullptr;
        int count = -1;
        getFrameSlicesFromLayoutForTriangle(data, &slices, &count, rotation);
        return idsOf(slices, count);
    }
};

// The corners average to (0 + 3 + 0) / 3 = 1 and (0 + 0 + 6) / 3 = 2.
TEST(ShapeTest, CentroidIsTheMeanOfTheCorners) {
    const Shape shape(Point{0.0, 0.0}, Point{3.0, 0.0}, Point{0.0, 6.0});
    EXPECT_DOUBLE_EQ(shape.getCentroid().x, 1.0);
    EXPECT_DOUBLE_EQ(shape.getCentroid().y, 2.0);
    EXPECT_DOUBLE_EQ(shape.getVertex(2).y, 6.0);
}

TEST(ShapeTest, RotatesCounterClockwiseAroundTheOrigin) {
    struct Case {
        double degrees;
        Point expected;  // where corner (2, 1) goes around (1, 1)
    };
    // Corner (2, 1) lies at offset (1, 0) from the pivot. A turn of 90 degrees makes that (0, 1),
    // which lands on (1, 2); -90 gives (0, -1) and lands on (1, 0).
    const Case cases[] = {
        {90.0, {1.0, 2.0}}, {180.0, {0.0, 1.0}}, {-90.0, {1.0, 0.0}}, {360.0, {2.0, 1.0}}};
    for (const Case& c : cases) {
        // A fresh shape for each case keeps the turns from adding up.
        Shape shape(Point{2.0, 1.0}, Point{1.0, 1.0}, Point{1.0, 4.0});
        shape.rotate(c.degrees, Point{1.0, 1.0});
        // Sines and cosines of these angles are not exact in floating point, hence the small
        // tolerance.
        EXPECT_NEAR(shape.getVertex(0).x, c.expected.x, 1e-12) << c.degrees;
        EXPECT_NEAR(shape.getVertex(0).y, c.expected.y, 1e-12) << c.degrees;
        // The centroid moves with the corners.
        EXPECT_NEAR(shape.getCentroid().x,
                    (shape.getVertex(0).x + shape.getVertex(1).x + shape.getVertex(2).x) / 3.0,
                    1e-12);
    }
}

TEST_F(FxHostUtilsTest, ExampleLayoutsAreCutIntoColumnsLeftToRight) {
    fxhost::HostLayout single;
    EXPECT_EQ(slicesOf(single, "single.json"), (std::vector<std::vector<int>>{{7}}));

    // The pyramid's five columns: ids in layout order, which runs bottom row
    // first.
    fxhost::HostLayout nine;
    EXPECT_EQ(slicesOf(nine, "nine.json"),
              (std::vector<std::vector<int>>{{310}, {52, 68}, {4401, 733, 2020}, {9, 15}, {1207}}));

    // Two rows of fifteen: ids 100.. along the bottom row, 115.. above them.
    fxhost::HostLayout wall;
    // Column 0 is {100, 115} and column 14 is {114, 129}.
    std::vector<std::vector<int>> expected;
    for (int c = 0; c < 15; ++c) {
        expected.push_back({100 + c, 115 + c});
    }
    EXPECT_EQ(slicesOf(wall, "wall30.json"), expected);

    fxhost::HostLayout wide;
    // Three rows of forty: the first column is {1000, 1040, 1080}, the last {1039, 1079, 1119}.
    expected.clear();
    for (int c = 0; c < 40; ++c) {
        expected.push_back({1000 + c, 1040 + c, 1080 + c});
    }
    EXPECT_EQ(slicesOf(wide, "wide120.json"), expected);
}

TEST_F(FxHostUtilsTest, RotationIsAppliedToTheShapesOnce) {
    fxhost::HostLayout layout;
    std::string error;
    ASSERT_TRUE(layout.loadFile(layoutPath("nine.json"), error)) << error;
    layout.data()->rotation = 180;
    fxhost::setLayout(layout.data());
    // Half a turn around the centre of the panels' centroids.
    double centreY = 0.0;
    // Dividing each term by nine makes the sum the mean height of the nine centroids.
    for (int i = 0; i < 9; ++i) {
        centreY += layout.data()->panels[i].shape->getCentroid().y / 9.0;
    }
    const double apexY = layout.data()->panels[8].shape->getCentroid().y;  // 2020

    int rotation = layout.data()->rotation;
    // The angle is cleared both in the caller's variable and in the layout, which marks the shapes
    // as already turned.
    rotateVelmarPanels(layout.data(), &rotation);
    EXPECT_EQ(rotation, 0);
    EXPECT_EQ(layout.data()->rotation, 0);
    // Half a turn mirrors a height about the centre: with the centre at 10, a centroid at 16 would
    // end at 4.
    EXPECT_NEAR(layout.data()->panels[8].shape->getCentroid().y, 2 * centreY - apexY, 1e-9);
    EXPECT_LT(layout.data()->panels[8].shape->getCentroid().y,
              layout.data()->panels[0].shape->getCentroid().y);

    FrameSlice_t* slices = nullptr;
    int count = 0;
    // The columns come out in reverse, but the ids inside each keep layout order: {52, 68} does
    // not become {68, 52}.
    getFrameSlicesFromLayoutForTriangle(layout.data(), &slices, &count, rotation);
    EXPECT_EQ(idsOf(slices, count),
              (std::vector<std::vector<int>>{{1207}, {9, 15}, {4401, 733, 2020}, {52, 68}, {310}}));

    // A second set-up finds nothing left to turn.
    const double turnedY = layout.data()->panels[8].shape->getCentroid().y;
    rotation = layout.data()->rotation;
    rotateVelmarPanels(layout.data(), &rotation);
    EXPECT_DOUBLE_EQ(layout.data()->panels[8].shape->getCentroid().y, turnedY);
}

TEST_F(FxHostUtilsTest, SlicingHonoursARotationValue) {
    // Cut as if turned half way round, without touching the shapes.
    fxhost::HostLayout layout;
    std::string error;
    ASSERT_TRUE(layout.loadFile(layoutPath("nine.json"), error)) << error;
    FrameSlice_t* slices = nullptr;
    int count = 0;
    // The angle argument alone reverses the columns, with the same result as turning the shapes
    // and cutting at 0. Doing both with one angle would turn the layout twice.
    getFrameSlicesFromLayoutForTriangle(layout.data(), &slices, &count, 180);
    EXPECT_EQ(idsOf(slices, count),
              (std::vector<std::vector<int>>{{1207}, {9, 15}, {4401, 733, 2020}, {52, 68}, {310}}));
}

TEST_F(FxHostUtilsTest, GivenSlicesReplaceTheCut) {
    fxhost::HostLayout layout;
    // Panel 1 lies left of panel 2, so a cut by position would put it first. The slices given here
    // run the other way and include an empty one, which must survive.
    std::string error;
    ASSERT_TRUE(layout.loadText(
        R"({"panels": [{"id": 1, "centroid": [0, 0]}, {"id": 2, "centroid": [5, 0]}],
                                    "slices": [[2], [], [1]]})",
        error))
        << error;
    fxhost::setLayout(layout.data());
    fxhost::setFrameSlices(layout.slices().data(), static_cast<int>(layout.slices().size()));
    FrameSlice_t* slices = nullptr;
    int count = 0;
    getFrameSlicesFromLayoutForTriangle(layout.data(), &slices, &count, 0);
    EXPECT_EQ(idsOf(slices, count), (std::vector<std::vector<int>>{{2}, {}, {1}}));
}

TEST_F(FxHostUtilsTest, EmptyOrShapelessLayoutsGiveNoSlices) {
    FrameSlice_t* slices = nullptr;
    // Starting from -1 shows that the call really writes the 0.
    int count = -1;
    // No layout set: an empty one, never null.
    LayoutData* layout = getLayoutData();
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->nPanels, 0);
    getFrameSlicesFromLayoutForTriangle(layout, &slices, &count, 0);
    EXPECT_EQ(count, 0);

    // Panels without a shape have no position to cut by, so two of them still give zero slices.
    LayoutPanel panels[2] = {{4, nullptr}, {5, nullptr}};
    LayoutData shapeless{2, panels, 0};
    count = -1;
    getFrameSlicesFromLayoutForTriangle(&shapeless, &slices, &count, 0);
    EXPECT_EQ(count, 0);
}

TEST_F(FxHostUtilsTest, SlicesHandedOutStayValidAndShowThePluginsOrder) {
    fxhost::HostLayout layout;
    std::string error;
    ASSERT_TRUE(layout.loadFile(layoutPath("nine.json"), error)) << error;
    FrameSlice_t* first = nullptr;
    int count = 0;
    getFrameSlicesFromLayoutForTriangle(layout.data(), &first, &count, 0);
    // Must hold before first[2] is touched, hence a fatal check.
    ASSERT_EQ(count, 5);
    // A plug-in reorders within a slice; the host sees that order.
    std::swap(first[2].panelIds[0], first[2].panelIds[2]);
    // The second cut must neither invalidate the slices handed out earlier nor undo the swap made
    // in them.
    FrameSlice_t* second = nullptr;
    getFrameSlicesFromLayoutForTriangle(layout.data(), &second, &count, 0);
    EXPECT_EQ(first[2].panelIds, (std::vector<int>{2020, 733, 4401}));
    int handedCount = 0;
    const FrameSlice_t* handed = fxhost::handedFrameSlices(&handedCount);
    // The host sees the array from the latest call.
    EXPECT_EQ(handed, second);
    EXPECT_EQ(handedCount, 5);
}

TEST_F(FxHostUtilsTest, PaletteIsCopiedAndNeverEmptyForReading) {
    RGB_t* palette = nullptr;
    int nColors = -1;
    getColorPalette(&palette, &nColors);
    EXPECT_EQ(nColors, 0);
    // Even with no colours the pointer can be read, and its first entry is black.
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette[0].red + palette[0].green + palette[0].blue, 0);

    RGB_t colours[2] = {{1, 2, 3}, {4, 5, 6}};
    fxhost::setPalette(colours, 2);
    // Changing the source after setPalette must not reach the plug-in, which still reads 1 below.
    colours[0].red = 99;
    RGB_t* handed = nullptr;
    getColorPalette(&handed, &nColors);
    EXPECT_EQ(nColors, 2);
    EXPECT_EQ(handed[0].red, 1);
    EXPECT_EQ(handed[1].blue, 6);

    // A new palette leaves the one handed out before readable.
    fxhost::setPalette(nullptr, 0);
    getColorPalette(&palette, &nColors);
    EXPECT_EQ(nColors, 0);
    EXPECT_EQ(handed[1].green, 5);
}

TEST_F(FxHostUtilsTest, BinsAreCopiedUpToThirtyTwo) {
    uint8_t* bins = getFftBins();
    ASSERT_NE(bins, nullptr);
    std::vector<uint8_t> source(40);
    for (size_t i = 0; i < source.size(); ++i) {
        // Values run from 1 to 40, so a zero in the bins can only mean a cleared one.
        source[i] = static_cast<uint8_t>(i + 1);
    }
    fxhost::setFftBins(source.data(), 40);
    // The address stays the same across updates, so a plug-in may fetch it once and keep reading
    // from it.
    EXPECT_EQ(getFftBins(), bins);
    EXPECT_EQ(bins[0], 1);
    EXPECT_EQ(bins[31], 32);

    // A shorter update clears the remainder: without that, bins 3 and 31 would still hold 4 and 32
    // from the call before.
    fxhost::setFftBins(source.data(), 3);
    EXPECT_EQ(bins[2], 3);
    EXPECT_EQ(bins[3], 0);
    EXPECT_EQ(bins[31], 0);

    // Supplying bins does not enable them; the count stays 0 until enableFft is called.
    EXPECT_EQ(fxhost::fftBinsEnabled(), 0);
    enableFft(32);
    EXPECT_EQ(fxhost::fftBinsEnabled(), 32);
}

}  // namespace
