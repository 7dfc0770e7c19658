/*
 * Checks how the host takes in a plug-in's frame: prepare() hands out the record buffer, the test
 * fills it as a plug-in would, and apply() reads the given number of records at a given time in
 * seconds and reports on them. shown() then gives the colour of a panel, by its position in the
 * layout, at any moment of a fade. Each frame needs its own prepare() before apply().
 */
#include <gtest/gtest.h>

#include "platform/fxhost/FrameApplier.h"

namespace {

using Colour = fxhost::FrameApplier::Colour;

bool same(const Colour& a, const Colour& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

class FrameApplierTest : public ::testing::Test {
  protected:
    FrameApplierTest() : layout{3, panels, 0}, applier(layout) {}

    // The order of these members matters: layout points at panels, and applier is built from
    // layout.
    LayoutPanel panels[3] = {{10, nullptr}, {-2, nullptr}, {77, nullptr}};
    LayoutData layout;
    fxhost::FrameApplier applier;
};

TEST_F(FrameApplierTest, SetsColoursAndKeepsThemForIdOnlyRecords) {
    PanelOutput_t* out = applier.prepare();
    ASSERT_EQ(applier.room(), 3);
    // Records are matched by id, not by position: 77 is the layout's third panel, so its colour
    // shows at index 2.
    out[0] = PanelOutput_t{77, 200, 100, 50, 0};
    out[1] = PanelOutput_t{10, 1, 2, 3, 0};
    fxhost::FrameApplier::FrameReport report = applier.apply(2, 0.0);
    EXPECT_EQ(report.coloured, 2);
    EXPECT_TRUE(same(applier.shown(2, 0.0), Colour{200, 100, 50}));
    EXPECT_TRUE(same(applier.shown(0, 0.0), Colour{1, 2, 3}));
    EXPECT_TRUE(same(applier.shown(1, 0.0), Colour{0, 0, 0}));

    // Next frame: panel 77 named with its id only.
    out = applier.prepare();
    // Nothing but the id is written, so apply() has to tell from the untouched fields that no
    // colour was given.
    out[0].panelId = 77;
    report = applier.apply(1, 0.1);
    EXPECT_EQ(report.idOnly, 1);
    EXPECT_EQ(report.coloured, 0);
    EXPECT_TRUE(same(applier.shown(2, 0.1), Colour{200, 100, 50}));
}

TEST_F(FrameApplierTest, TransitionTimeCountsTenthsOfASecond) {
    PanelOutput_t* out = applier.prepare();
    out[0] = PanelOutput_t{-2, 200, 100, 0, 0};
    applier.apply(1, 0.0);
    // Fade to black over 5 units = 0.5 s, starting at 1.0 s.
    out = applier.prepare();
    out[0] = PanelOutput_t{-2, 0, 0, 0, 5};
    applier.apply(1, 1.0);
    EXPECT_TRUE(same(applier.shown(1, 1.0), Colour{200, 100, 0}));
    // Half of the 0.5 s has passed, so 200 and 100 have fallen to 100 and 50.
    EXPECT_TRUE(same(applier.shown(1, 1.25), Colour{100, 50, 0}));
    EXPECT_TRUE(same(applier.shown(1, 1.5), Colour{0, 0, 0}));
    EXPECT_TRUE(same(applier.shown(1, 9.0), Colour{0, 0, 0}));

    // A new colour mid-way starts from what the panel shows then.
    out = applier.prepare();
    out[0] = PanelOutput_t{-2, 0, 0, 0, 5};
    applier.apply(1, 2.0);
    out = applier.prepare();
    // This replaces the fade begun at the same instant, when the panel was black; 0.25 s into 0.5
    // s, red is half of 250.
    out[0] = PanelOutput_t{-2, 250, 0, 0, 5};
    applier.apply(1, 2.0);
    EXPECT_TRUE(same(applier.shown(1, 2.25), Colour{125, 0, 0}));
}

TEST_F(FrameApplierTest, ReportsRecordsThatBreakTheRules) {
    PanelOutput_t* out = applier.prepare();
    out[0] = PanelOutput_t{55, 1, 1, 1, 1};  // no such panel
    out[1].panelId = 10;                     // colour without a transition time
    out[1].red = out[1].green = out[1].blue = 9;
    fxhost::FrameApplier::FrameReport report = applier.apply(2, 0.0);
    EXPECT_EQ(report.unknownIds, 1);
    EXPECT_EQ(report.partial, 1);
    // The partial record is reported but not applied, so panel 10 stays black.
    EXPECT_TRUE(same(applier.shown(0, 0.0), Colour{0, 0, 0}));
    EXPECT_FALSE(report.badCount);
    EXPECT_FALSE(report.overrun);

    out = applier.prepare();
    // The room is 3, so index 3 is the first slot outside it. Writing there sets overrun, and the
    // count of 4 sets badCount, while only the 3 records that fit are read.
    out[3] = PanelOutput_t{10, 0, 0, 0, 1};  // the first record past the room
    report = applier.apply(4, 0.0);
    EXPECT_TRUE(report.overrun);
    EXPECT_TRUE(report.badCount);
    EXPECT_EQ(report.records, 3);

    applier.prepare();
    report = applier.apply(-1, 0.0);
    EXPECT_TRUE(report.badCount);
    EXPECT_EQ(report.records, 0);
}

TEST(FrameApplierEmptyTest, AnEmptyLayoutHasNoRoom) {
    LayoutData empty{0, nullptr, 0};
    fxhost::FrameApplier applier(empty);
    // A plug-in gets a real pointer even when there is no panel to fill in.
    ASSERT_NE(applier.prepare(), nullptr);
    EXPECT_EQ(applier.room(), 0);
    EXPECT_EQ(applier.apply(0, 0.0).records, 0);
}

}  // namespace
