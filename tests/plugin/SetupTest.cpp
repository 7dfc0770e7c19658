#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "platform/fxhostutils/FxHostUtils.h"
#include "tests/plugin/PluginFixture.h"

namespace {

using Row = std::array<int32_t, 32>;

struct BinMappingCase {
    int slices;
    Row row;
};

// Bins that feed each slot, as the host's spectrum falls off: equal ratios of
// bin numbers per slot, which leaves low slots without a bin.
const BinMappingCase kBinMappingCases[] = {
    {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {2, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {5, {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,
         4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    {8, {0, 1, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6,
         6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
    {12, {0, 2,  3,  4,  5,  6,  6,  7,  7,  7,  8,  8,  8,  9,  9,  9,
          9, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11}},
    {16, {0,  3,  5,  6,  7,  8,  8,  9,  10, 10, 11, 11, 11, 12, 12, 12,
          13, 13, 13, 13, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15}},
    {32, {0,  6,  10, 12, 14, 16, 17, 19, 20, 21, 22, 22, 23, 24, 25, 25,
          26, 26, 27, 27, 28, 28, 28, 29, 29, 30, 30, 30, 31, 31, 31, 31}},
    // Beyond 32 slices the slots are those of 32.
    {40, {0,  6,  10, 12, 14, 16, 17, 19, 20, 21, 22, 22, 23, 24, 25, 25,
          26, 26, 27, 27, 28, 28, 28, 29, 29, 30, 30, 30, 31, 31, 31, 31}},
};

void PrintTo(const BinMappingCase& c, std::ostream* out) {
    *out << c.slices << " slices";
}

std::vector<std::vector<int>> onePanelPerSlice(int first, int count) {
    std::vector<std::vector<int>> slices;
    for (int i = 0; i < count; ++i) {
        slices.push_back({first + i});
    }
    return slices;
}

std::vector<RGB_t> numberedColours(int count) {
    std::vector<RGB_t> colours;
    for (int i = 0; i < count; ++i) {
        colours.push_back(RGB_t{i, 100 + i, 200 + i});
    }
    return colours;
}

}  // namespace

class BinMappingTest : public PluginTest, public ::testing::WithParamInterface<BinMappingCase> {};

TEST_P(BinMappingTest, RowComesOutBitForBit) {
    const BinMappingCase& c = GetParam();
    TestLayout layout(TestLayout::row(0, c.slices));
    initWith(layout, onePanelPerSlice(0, c.slices), numberedColours(1));
    for (int m = 0; m < 32; ++m) {
        EXPECT_EQ(plugin->binMapping[m], c.row[static_cast<size_t>(m)]) << "bin " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, BinMappingTest, ::testing::ValuesIn(kBinMappingCases),
                         [](const ::testing::TestParamInfo<BinMappingCase>& info) {
                             return std::to_string(info.param.slices);
                         });

using SetupTest = PluginTest;

// Without slices no slot is ever read, but every entry must still name one.
TEST_F(SetupTest, NoSlicesMapEveryBinToSlotZero) {
    TestLayout layout(TestLayout::row(1, 3));
    initWith(layout, {}, numberedColours(3));
    for (int m = 0; m < 32; ++m) {
        EXPECT_EQ(plugin->binMapping[m], 0) << "bin " << m;
    }
}

TEST_F(SetupTest, RebuildsTheTableForTheNewSlicesOnASecondSetUp) {
    TestLayout wide(TestLayout::row(0, 32));
    initWith(wide, onePanelPerSlice(0, 32), numberedColours(1));
    ASSERT_EQ(plugin->binMapping[31], 31);
    TestLayout narrow(TestLayout::row(0, 8));
    initWith(narrow, onePanelPerSlice(0, 8), numberedColours(1));
    EXPECT_EQ(plugin->binMapping[31], 7);
    EXPECT_EQ(plugin->binMapping[1], 1);
}

TEST_F(SetupTest, AsksForThirtyTwoBins) {
    TestLayout layout(TestLayout::row(1, 2));
    ASSERT_EQ(fxhost::fftBinsEnabled(), 0);
    initWith(layout, {{1, 2}}, numberedColours(1));
    EXPECT_EQ(fxhost::fftBinsEnabled(), 32);
}

TEST_F(SetupTest, GetPanelForIdScansTheLayout) {
    EXPECT_EQ(plugin->getPanelForId(5), nullptr) << "before set-up there is no layout";

    TestLayout layout({{5, 0, 0}, {7, 1, 0}, {5, 2, 0}});
    initWith(layout, {{5, 7}}, numberedColours(1));
    LayoutPanel* panels = layout.data()->panels;
    EXPECT_EQ(plugin->getPanelForId(5), &panels[0]) << "the first of a duplicated id";
    EXPECT_EQ(plugin->getPanelForId(7), &panels[1]);
    EXPECT_EQ(plugin->getPanelForId(6), nullptr);
}

TEST_F(SetupTest, CompPanelYPositionOrdersByCentroidHeight) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TestLayout layout({{1, 0, 1.0}, {2, 1, 2.0}, {3, 2, 2.0}, {4, 3, nan}, {5, 4, -3.5}});
    initWith(layout, {{1, 2, 3, 4, 5}}, numberedColours(1));

    struct Case {
        int a;
        int b;
        bool less;
    };
    const Case cases[] = {
        {1, 2, true},
        {2, 1, false},
        {5, 1, true},
        {2, 3, false},
        {3, 2, false},
        {1, 1, false},
        // 99 and 98 are not in the layout; 4 has no height. They order last
        // and equal to each other.
        {1, 99, true},
        {99, 1, false},
        {99, 98, false},
        {98, 99, false},
        {4, 1, false},
        {1, 4, true},
        {4, 99, false},
        {99, 4, false},
        {4, 4, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plugin->compPanelYPosition(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST_F(SetupTest, PaletteIsLimitedToThirtyTwoAndToTheSlices) {
    struct Case {
        int colours;
        int slices;
        int lastSliceColour;  // -1: black, no colour in use
    };
    // The last slice shows the last colour in use; were the palette not
    // limited it would show colour 36 and 39 in the first two rows.
    const Case cases[] = {{40, 12, 11}, {40, 50, 31}, {5, 12, 4}, {0, 12, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, " << c.slices << " slices");
        TestLayout layout(TestLayout::row(0, c.slices));
        initWith(layout, onePanelPerSlice(0, c.slices), numberedColours(c.colours));
        int red = -1;
        int green = -1;
        int blue = -1;
        plugin->getColorForPanelSlice(c.slices - 1, &red, &green, &blue);
        if (c.lastSliceColour < 0) {
            EXPECT_EQ(red, 0);
            EXPECT_EQ(green, 0);
            EXPECT_EQ(blue, 0);
        } else {
            EXPECT_EQ(red, c.lastSliceColour);
            EXPECT_EQ(green, 100 + c.lastSliceColour);
            EXPECT_EQ(blue, 200 + c.lastSliceColour);
        }
    }
}

// The records follow each slice bottom to top, whatever order the host
// listed the panels in.
TEST_F(SetupTest, SortsEachSliceByCentroidHeight) {
    TestLayout layout({{1, 0, 3.0}, {2, 0, 1.0}, {3, 0, 2.0}, {4, 1, 5.0}, {5, 2, 0.0}});
    initWith(layout, {{1, 2, 3}, {}, {4}, {5}}, numberedColours(1));
    frame(allBins(0));
    const std::vector<PanelOutput_t> records = frame(allBins(0));
    std::vector<int> ids;
    for (const PanelOutput_t& record : records) {
        ids.push_back(record.panelId);
    }
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 1, 4, 5}));
}

// A large slice exercises the sort's unguarded inner loops; ids that are not
// in the layout and heights that are not numbers must neither crash it nor
// lose ids.
TEST_F(SetupTest, SortingALargeSliceWithUnknownIdsAndNanHeightsStaysInside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<PanelSpec> specs;
    std::vector<int> slice;
    for (int i = 0; i < 40; ++i) {
        const int id = 100 + i;
        const double y = i % 7 == 3 ? nan : static_cast<double>((i * 17) % 40);
        specs.push_back(PanelSpec{id, 0.0, y});
        slice.push_back(id);
        if (i % 5 == 0) {
            slice.push_back(1000 + i);  // not in the layout
        }
    }
    // Panels in no slice, so that the layout has room for every listed id.
    for (int i = 0; i < 8; ++i) {
        specs.push_back(PanelSpec{2000 + i, 1.0, 0.0});
    }
    TestLayout layout(specs);
    initWith(layout, {slice}, {});
    ASSERT_EQ(nPanels, static_cast<int>(slice.size()));

    frame(allBins(0));
    const std::vector<PanelOutput_t> records = frame(allBins(0));
    ASSERT_EQ(records.size(), slice.size());

    std::vector<int> ids;
    for (const PanelOutput_t& record : records) {
        ids.push_back(record.panelId);
    }
    std::vector<int> expectedIds = slice;
    std::sort(ids.begin(), ids.end());
    std::sort(expectedIds.begin(), expectedIds.end());
    EXPECT_EQ(ids, expectedIds) << "every listed id once";

    // Heights first, ascending; then the panels without one.
    size_t i = 0;
    double previous = -std::numeric_limits<double>::infinity();
    for (; i < records.size(); ++i) {
        const int id = records[i].panelId;
        if (id >= 1000 || std::isnan(specs[static_cast<size_t>(id - 100)].y)) {
            break;
        }
        const double y = specs[static_cast<size_t>(id - 100)].y;
        EXPECT_LE(previous, y) << "at position " << i;
        previous = y;
    }
    for (; i < records.size(); ++i) {
        const int id = records[i].panelId;
        EXPECT_TRUE(id >= 1000 || std::isnan(specs[static_cast<size_t>(id - 100)].y))
            << "panel " << id << " with a height after one without";
    }
}

// Set-up marks every layout panel as not dimmed: a panel dimmed before is
// sent the fade again instead of only its id.
TEST_F(SetupTest, SecondSetUpClearsDimmedPanels) {
    TestLayout layout({{10, 0, 0}, {11, 1, 0}, {12, 2, 0}});
    initWith(layout, {{10}, {11}, {12}}, numberedColours(3));
    frame(allBins(0));
    const std::vector<PanelOutput_t> faded = frame(allBins(0));
    ASSERT_EQ(faded.size(), 3u);
    expectFade(faded[0], 10);
    const std::vector<PanelOutput_t> idOnly = frame(allBins(0));
    ASSERT_EQ(idOnly.size(), 3u);
    expectIdOnly(idOnly[0], 10);

    initWith(layout, {{10}, {11}, {12}}, numberedColours(3));
    const std::vector<PanelOutput_t> again = frame(allBins(0));
    ASSERT_EQ(again.size(), 3u);
    expectFade(again[0], 10);
    expectFade(again[1], 11);
    expectFade(again[2], 12);
}

// A second set-up puts every running maximum back to 1, so any level fills
// the whole slice again.
TEST_F(SetupTest, SecondSetUpResetsRunningMaxima) {
    TestLayout layout({{1, 0, 0.0}, {2, 0, 1.0}, {3, 0, 2.0}});
    const RGB_t colour{9, 8, 7};
    initWith(layout, {{1, 2, 3}}, {colour});
    frame(allBins(0));
    frame(singleBin(0, 200));
    frame(singleBin(0, 0));  // the peak of 200 becomes the running maximum
    const std::vector<PanelOutput_t> low = frame(singleBin(0, 2));
    ASSERT_EQ(low.size(), 3u);
    expectIdOnly(low[0], 1);

    initWith(layout, {{1, 2, 3}}, {colour});
    const std::vector<PanelOutput_t> full = frame(singleBin(0, 2));
    ASSERT_EQ(full.size(), 3u);
    expectLit(full[0], 1, colour);
    expectLit(full[1], 2, colour);
    expectLit(full[2], 3, colour);
}
