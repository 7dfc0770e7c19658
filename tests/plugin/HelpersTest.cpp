/*
 * Checks the plug-in's exported helper functions against tables of inputs and exact results. The
 * two arithmetic helpers are called on a freshly loaded copy without any set-up, while the colour
 * helper first needs a layout, slices and a palette handed over through initWith(). Many rows are
 * there for rounding and for odd input, so results are compared exactly and not within a
 * tolerance.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "tests/plugin/PluginFixture.h"

namespace {

// Slice i holds just panel i, which matches the ids that TestLayout::row(0, count) gives out.
std::vector<std::vector<int>> onePanelPerSlice(int count) {
    std::vector<std::vector<int>> slices;
    for (int i = 0; i < count; ++i) {
        slices.push_back({i});
    }
    return slices;
}

// Red is the colour's index, green lies 50 above and blue 100 above it, so a wrong colour or a
// swapped channel can be read off the failure.
std::vector<RGB_t> numberedColours(int count) {
    std::vector<RGB_t> colours;
    for (int i = 0; i < count; ++i) {
        colours.push_back(RGB_t{i, 50 + i, 100 + i});
    }
    return colours;
}

}  // namespace

using HelpersTest = PluginTest;

TEST_F(HelpersTest, SlicePercentage) {
    struct Case {
        int value;
        int max;
        bool logarithmic;
        float fill;
    };
    // The logarithmic rows follow log(value) / log(max), capped at 1: 2 of 4 gives 0.5, and 64 of
    // 8 would be 2. The other rows follow the whole-number quotient, so 3 of 4 is 0 and 9 of 4 is
    // capped at 1. INT_MIN by -1 has a quotient too large for an int and must still give a full
    // bar.
    const Case cases[] = {
        {0, 5, true, 0.0f},
        {5, 0, true, 0.0f},
        {1, 1, true, 1.0f},  // 0 / 0
        {5, 1, true, 1.0f},  // x / 0
        {1, 8, true, 0.0f},
        {2, 4, true, 0.5f},
        {64, 8, true, 1.0f},
        {-3, 8, true, 1.0f},  // the logarithm of a negative number
        {-3, -3, true, 1.0f},
        // Just below the maximum the quotient lies within half a float step of
        // 1 and rounds up to a full bar.
        {16777215, 16777216, true, 1.0f},
        {0, 4, false, 0.0f},
        {3, 4, false, 0.0f},
        {4, 4, false, 1.0f},
        {9, 4, false, 1.0f},
        {-3, 8, false, 0.0f},
        {INT_MIN, -1, false, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plugin->getSlicePercentage(c.value, c.max, c.logarithmic), c.fill)
            << "(" << c.value << ", " << c.max << ", " << c.logarithmic << ")";
    }
}

TEST_F(HelpersTest, AddToRunningMax) {
    struct Case {
        int runningMax;
        int value;
        int divisor;
        int result;
    };
    // A value above the running maximum replaces it. Otherwise the maximum loses one part in
    // `divisor` and gains the same part of the value, then is truncated: 100 - 12.5 + 2.5 = 90,
    // and 2 - 0.25 + 0.125 = 1.875 becomes 1.
    const Case cases[] = {
        {5, 9, 8, 9},
        {9, 9, 8, 9},
        {100, 20, 8, 90},
        {2, 1, 8, 1},
        {1, 1, 8, 1},
        {8160, 1, 8, 7140},
        {-5, -9, 8, -5},  // -5 - (-0.625) + (-1.125) = -5.5, truncated toward zero
        // In single precision 100000001 is 100000000 and the eighth of 1 is
        // lost in the sum; in double the result would be 87500001.
        {100000001, 1, 8, 87500000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plugin->addToRunningMax(c.runningMax, c.value, c.divisor), c.result)
            << "(" << c.runningMax << ", " << c.value << ", " << c.divisor << ")";
    }
}

TEST_F(HelpersTest, ColoursRunLeftToRight) {
    struct Case {
        int slices;
        int colours;
        std::vector<int> colourOfSlice;
    };
    // The colour index is slice / slices * colours, rounded down. With 10 slices and 3 colours,
    // slice 3 gives 0.9 and so colour 0, slice 4 gives 1.2 and so colour 1, and slice 7 gives 2.1
    // and so colour 2.
    const Case cases[] = {
        {10, 3, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}},
        {32, 5, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4}},
        // 13 / 22 rounds down in single precision: colour 13 is never shown.
        {22, 22, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 14, 15, 16, 17, 18, 19, 20, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slices << " slices, " << c.colours << " colours");
        TestLayout layout(TestLayout::row(0, c.slices));
        // Sets up the same loaded copy again on each pass, without a reload, so later rows also
        // show that a new palette and slice count replace the former ones.
        initWith(layout, onePanelPerSlice(c.slices), numberedColours(c.colours));
        for (int k = 0; k < c.slices; ++k) {
            // No channel has the value -1, so an output the helper leaves unwritten is noticed.
            int red = -1;
            int green = -1;
            int blue = -1;
            plugin->getColorForPanelSlice(k, &red, &green, &blue);
            const int index = c.colourOfSlice[static_cast<size_t>(k)];
            EXPECT_EQ(red, index) << "slice " << k;
            EXPECT_EQ(green, 50 + index) << "slice " << k;
            EXPECT_EQ(blue, 100 + index) << "slice " << k;
        }
    }
}

TEST_F(HelpersTest, NoPaletteGivesBlack) {
    int red = -1;
    int green = -1;
    int blue = -1;
    // Has to come before initWith(), as it checks the state of a copy that was loaded but not yet
    // set up.
    plugin->getColorForPanelSlice(0, &red, &green, &blue);
    EXPECT_EQ(red, 0) << "before set-up";
    EXPECT_EQ(green, 0);
    EXPECT_EQ(blue, 0);

    TestLayout layout(TestLayout::row(0, 4));
    initWith(layout, onePanelPerSlice(4), {});
    for (int k = 0; k < 4; ++k) {
        // Reset on each pass, or the zeros from the slice before would hide a call that writes
        // nothing.
        red = green = blue = -1;
        plugin->getColorForPanelSlice(k, &red, &green, &blue);
        EXPECT_EQ(red, 0) << "slice " << k;
        EXPECT_EQ(green, 0) << "slice " << k;
        EXPECT_EQ(blue, 0) << "slice " << k;
    }
}
