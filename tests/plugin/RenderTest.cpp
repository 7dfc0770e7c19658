#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/plugin/PluginFixture.h"

namespace {

const RGB_t kRed{255, 0, 0};
const RGB_t kGreen{0, 255, 0};
const RGB_t kBlue{0, 0, 255};

// Slices 0 .. count - 1, each of the single panel whose id is the slice index.
std::vector<std::vector<int>> onePanelPerSlice(int count) {
    std::vector<std::vector<int>> slices;
    for (int i = 0; i < count; ++i) {
        slices.push_back({i});
    }
    return slices;
}

// The slots that some bin feeds when 32 or more slices share the bins.
const std::set<int> kFedSlotsOf32 = {0,  6,  10, 12, 14, 16, 17, 19, 20, 21,
                                     22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::set<int> litIds(const std::vector<PanelOutput_t>& records) {
    std::set<int> lit;
    for (const PanelOutput_t& record : records) {
        if (record.transTime == 1) {
            lit.insert(record.panelId);
        }
    }
    return lit;
}

}  // namespace

using RenderTest = PluginTest;

// The first frame after loading blacks out the layout in layout order and
// ignores its bins: no slot, no panel flag changes.
TEST_F(RenderTest, FirstFrameSendsBlackToEveryLayoutPanelAndIgnoresBins) {
    TestLayout layout({{30, 2, 0.0}, {10, 0, 0.0}, {20, 0, 1.0}});
    initWith(layout, {{10, 20}, {30}}, {kRed});

    const std::vector<PanelOutput_t> first = frame(singleBin(0, 8));
    ASSERT_EQ(first.size(), 3u);
    const int layoutOrder[] = {30, 10, 20};
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(first[p].panelId, layoutOrder[p]);
        EXPECT_EQ(first[p].red, 0);
        EXPECT_EQ(first[p].green, 0);
        EXPECT_EQ(first[p].blue, 0);
        EXPECT_EQ(first[p].transTime, 1);
    }

    // No panel was marked: every dark panel gets its fade now. Had the first
    // frame's 8 entered slot 0, falling to 0 here would make 8 its running
    // maximum.
    const std::vector<PanelOutput_t> second = frame(allBins(0));
    ASSERT_EQ(second.size(), 3u);
    expectFade(second[0], 10);
    expectFade(second[1], 20);
    expectFade(second[2], 30);

    // The running maximum is still 1, so a level of 2 fills slice 0.
    const std::vector<PanelOutput_t> third = frame(singleBin(0, 2));
    ASSERT_EQ(third.size(), 3u);
    expectLit(third[0], 10, kRed);
    expectLit(third[1], 20, kRed);
}

TEST_F(RenderTest, NoSlicesGiveNoRecordsAfterTheFirstFrame) {
    TestLayout layout(TestLayout::row(1, 2));
    initWith(layout, {}, {kRed});
    EXPECT_EQ(frame(allBins(200)).size(), 2u);
    EXPECT_TRUE(frame(allBins(200)).empty());
    EXPECT_TRUE(frame(allBins(0)).empty());
}

TEST_F(RenderTest, EmptySliceIsPassedOver) {
    TestLayout layout(TestLayout::row(1, 2));
    initWith(layout, {{1}, {}, {2}}, {kRed, kGreen, kBlue});
    frame(allBins(0));
    const std::vector<PanelOutput_t> records = frame(allBins(0));
    ASSERT_EQ(records.size(), 2u);
    expectFade(records[0], 1);
    expectFade(records[1], 2);
}

TEST_F(RenderTest, SilenceFadesOnceThenSendsIdsOnly) {
    TestLayout layout({{1, 0, 0.0}, {2, 0, 1.0}, {3, 1, 0.0}});
    initWith(layout, {{1, 2}, {3}}, {kRed, kGreen});
    frame(allBins(0));
    const std::vector<PanelOutput_t> fade = frame(allBins(0));
    ASSERT_EQ(fade.size(), 3u);
    expectFade(fade[0], 1);
    expectFade(fade[1], 2);
    expectFade(fade[2], 3);
    for (int repeat = 0; repeat < 3; ++repeat) {
        const std::vector<PanelOutput_t> quiet = frame(allBins(0));
        ASSERT_EQ(quiet.size(), 3u);
        expectIdOnly(quiet[0], 1);
        expectIdOnly(quiet[1], 2);
        expectIdOnly(quiet[2], 3);
    }
}

// With the running maximum still at 1 any level fills the whole slice.
TEST_F(RenderTest, RunningMaxOfOneFillsTheSliceForAnyLevel) {
    for (int level : {1, 2, 255}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        ASSERT_NO_FATAL_FAILURE(reload());
        TestLayout layout({{1, 0, 0.0}, {2, 0, 1.0}, {3, 0, 2.0}, {4, 0, 3.0}});
        initWith(layout, {{4, 3, 2, 1}}, {kGreen});
        frame(allBins(0));
        const std::vector<PanelOutput_t> records =
            frame(singleBin(31, static_cast<uint8_t>(level)));
        ASSERT_EQ(records.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            expectLit(records[static_cast<size_t>(i)], i + 1, kGreen);
        }
    }
}

// A bar at half height: after a peak of 4 the running maximum is 4, and a
// level of 2 gives ln 2 / ln 4 = 0.5. Panels light from the lowest up.
TEST_F(RenderTest, HalfFillLightsTheLowerHalf) {
    struct Case {
        int panels;
        int lit;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}}) {
        SCOPED_TRACE(testing::Message() << c.panels << " panels");
        ASSERT_NO_FATAL_FAILURE(reload());
        // Listed top to bottom: panel 1 is the highest.
        std::vector<PanelSpec> specs;
        std::vector<int> slice;
        for (int id = 1; id <= c.panels; ++id) {
            specs.push_back(PanelSpec{id, 0.0, static_cast<double>(c.panels - id)});
            slice.push_back(id);
        }
        TestLayout layout(specs);
        initWith(layout, {slice}, {kBlue});
        frame(allBins(0));
        const std::vector<PanelOutput_t> full = frame(singleBin(0, 4));
        ASSERT_EQ(litIds(full).size(), static_cast<size_t>(c.panels)) << "fill 1.0 lights all";
        const std::vector<PanelOutput_t> empty = frame(singleBin(0, 0));
        ASSERT_TRUE(litIds(empty).empty()) << "fill 0.0 lights none";
        const std::vector<PanelOutput_t> half = frame(singleBin(0, 2));
        ASSERT_EQ(half.size(), static_cast<size_t>(c.panels));
        for (int i = 0; i < c.panels; ++i) {
            const int id = c.panels - i;  // bottom first
            if (i < c.lit) {
                expectLit(half[static_cast<size_t>(i)], id, kBlue);
            } else {
                expectIdOnly(half[static_cast<size_t>(i)], id);
            }
        }
    }
}

// With exactly 32 slices, slices whose slot no bin feeds never light.
TEST_F(RenderTest, SlotsWithoutABinStayDarkAtThirtyTwoSlices) {
    TestLayout layout(TestLayout::row(0, 32));
    initWith(layout, onePanelPerSlice(32), {kRed});
    frame(allBins(0));
    const std::set<int> dark = {1, 2, 3, 4, 5, 7, 8, 9, 11, 13, 15, 18};
    for (int repeat = 0; repeat < 2; ++repeat) {
        const std::vector<PanelOutput_t> records = frame(allBins(255));
        ASSERT_EQ(records.size(), 32u);
        for (int k = 0; k < 32; ++k) {
            const PanelOutput_t& record = records[static_cast<size_t>(k)];
            if (dark.count(k) == 0) {
                expectLit(record, k, kRed);
            } else if (repeat == 0) {
                expectFade(record, k);
            } else {
                expectIdOnly(record, k);
            }
        }
    }
}

// Beyond 32 slices neighbouring slices share a slot: bin 0 feeds only slot 0,
// bin 31 only slot 31.
TEST_F(RenderTest, MoreThanThirtyTwoSlicesShareSlots) {
    struct Case {
        int slices;
        std::set<int> litByBin0;
        std::set<int> litByBin31;
    };
    for (const Case& c : {Case{33, {0, 1}, {32}}, Case{40, {0, 1}, {39}}}) {
        SCOPED_TRACE(testing::Message() << c.slices << " slices");
        ASSERT_NO_FATAL_FAILURE(reload());
        TestLayout layout(TestLayout::row(0, c.slices));
        initWith(layout, onePanelPerSlice(c.slices), {kRed});
        frame(allBins(0));
        EXPECT_EQ(litIds(frame(singleBin(0, 255))), c.litByBin0);
        EXPECT_EQ(litIds(frame(singleBin(31, 255))), c.litByBin31);
    }
}

// The colour follows the slice's position, not its slot: with 40 slices and
// 3 colours slice 27 shows slot 21 but takes colour 2 (27 * 3 / 40 = 2.025).
TEST_F(RenderTest, ColourFollowsTheSliceNotItsSlot) {
    const std::vector<RGB_t> colours = {kRed, kGreen, kBlue};
    TestLayout layout(TestLayout::row(0, 40));
    initWith(layout, onePanelPerSlice(40), colours);
    frame(allBins(0));
    const std::vector<PanelOutput_t> records = frame(allBins(255));
    ASSERT_EQ(records.size(), 40u);
    for (int k = 0; k < 40; ++k) {
        const PanelOutput_t& record = records[static_cast<size_t>(k)];
        const int slot = k * 32 / 40;
        if (kFedSlotsOf32.count(slot) != 0) {
            expectLit(record, k, colours[static_cast<size_t>(k * 3 / 40)]);
        } else {
            expectFade(record, k);
        }
    }
    expectLit(records[27], 27, kBlue);
}

// Records stop at the layout's panel count even when the slices list more.
TEST_F(RenderTest, RecordsStopAtThePanelCount) {
    TestLayout layout({{1, 0, 1.0}, {2, 0, 2.0}, {3, 1, 3.0}});
    initWith(layout, {{2, 1}, {3, 1}, {2}}, {kRed, kGreen, kBlue});
    frame(allBins(0));
    const std::vector<PanelOutput_t> records = frame(allBins(0));
    ASSERT_EQ(records.size(), 3u);
    expectFade(records[0], 1);
    expectFade(records[1], 2);
    expectIdOnly(records[2], 1);  // faded already as part of slice 0
}

TEST_F(RenderTest, DimmedPanelRelightsAndFadesAgain) {
    TestLayout layout(TestLayout::row(7, 1));
    initWith(layout, {{7}}, {kGreen});
    frame(allBins(0));

    expectFade(frame(allBins(0)).at(0), 7);
    expectIdOnly(frame(allBins(0)).at(0), 7);
    expectLit(frame(singleBin(3, 50)).at(0), 7, kGreen);
    expectLit(frame(singleBin(3, 50)).at(0), 7, kGreen);
    expectFade(frame(allBins(0)).at(0), 7);
    expectIdOnly(frame(allBins(0)).at(0), 7);
}

// A panel that a slice lists but the layout lacks has no flag yet: it counts
// as not dimmed and is faded once.
TEST_F(RenderTest, PanelWithoutAFlagIsFadedOnce) {
    TestLayout layout(TestLayout::row(1, 2));
    initWith(layout, {{1, 99}}, {kRed});
    frame(allBins(0));
    const std::vector<PanelOutput_t> fade = frame(allBins(0));
    ASSERT_EQ(fade.size(), 2u);
    expectFade(fade[1], 99);
    expectIdOnly(frame(allBins(0)).at(1), 99);
}

// binMapping is writable from outside; an entry that names no slot must not
// write past the slot sums, and its bin adds to nothing.
TEST_F(RenderTest, BinMappedOutsideTheSlotsIsDropped) {
    TestLayout layout(TestLayout::row(1, 1));
    initWith(layout, {{1}}, {kRed});
    frame(allBins(0));
    plugin->binMapping[0] = 1000;
    plugin->binMapping[1] = -1;
    for (int m = 2; m < 32; ++m) {
        plugin->binMapping[m] = 0;
    }
    Bins bins{};
    bins[0] = 255;
    bins[1] = 255;
    expectFade(frame(bins).at(0), 1);
    bins[2] = 1;
    expectLit(frame(bins).at(0), 1, kRed);
}

// The running maximum follows peaks: it takes a peak once the level has
// fallen from it by more than a quarter of the running maximum, and a lower
// peak pulls it down by an eighth of the gap. Seen through an 8-panel bar.
TEST_F(RenderTest, RunningMaxFollowsPeaks) {
    struct Case {
        const char* what;
        std::vector<uint8_t> levels;
        uint8_t probe;
        size_t lit;
    };
    const Case cases[] = {
        // A plateau is no peak: the maximum stays 1 and 10 fills the bar.
        {"plateau", {100, 100, 0}, 10, 8},
        // Maximum 100: ln 10 / ln 100 = 0.5.
        {"peak", {100, 0}, 10, 4},
        // 60 to 35 falls by exactly 100 / 4: no peak, ln 31 / ln 100 = 0.746.
        {"fall by a quarter", {100, 0, 60, 35}, 31, 5},
        // 60 to 34 is a peak below 100: the maximum becomes (7 * 100 + 60) / 8
        // = 95, and ln 31 / ln 95 = 0.754.
        {"lower peak", {100, 0, 60, 34}, 31, 6},
        // ... and not 90 as a pull by a quarter would give: ln 30 / ln 95 = 0.747
        // against ln 30 / ln 90 = 0.756.
        {"lower peak, pulled by an eighth", {100, 0, 60, 34}, 30, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(reload());
        std::vector<PanelSpec> specs;
        std::vector<int> slice;
        for (int id = 0; id < 8; ++id) {
            specs.push_back(PanelSpec{id, 0.0, static_cast<double>(id)});
            slice.push_back(id);
        }
        TestLayout layout(specs);
        initWith(layout, {slice}, {kRed});
        frame(allBins(0));
        for (uint8_t level : c.levels) {
            frame(singleBin(0, level));
        }
        EXPECT_EQ(litIds(frame(singleBin(0, c.probe))).size(), c.lit);
    }
}
