/*
 * Gives the plug-in tests a fake host around a fresh copy of the library. A test builds a
 * TestLayout, passes it with slices and colours to initWith(), and then calls frame() once per set
 * of bins to get the records the plug-in wrote. Host data is process-wide, so it is reset around
 * each load. Output records start out filled with kUntouched, which lets the checks tell a field
 * that was written from one left alone.
 */
#include "tests/plugin/PluginFixture.h"

#include "platform/fxhostutils/FxHostUtils.h"

namespace {

// Records offered beyond the panel count, so that a write past the end lands in memory the test
// can inspect.
constexpr int kSpareRecords = 4;

PanelOutput_t untouchedRecord() {
    return PanelOutput_t{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
}

}  // namespace

TestLayout::TestLayout(const std::vector<PanelSpec>& specs) {
    // The panels store pointers into `shapes`. Without the reservation a growing vector could move
    // its elements and leave those pointers dangling.
    shapes.reserve(specs.size());
    for (const PanelSpec& spec : specs) {
        // Corners whose mean is exactly (x, y) for the small values tests use.
        shapes.emplace_back(Point{spec.x - 1.0, spec.y - 1.0}, Point{spec.x + 1.0, spec.y - 1.0},
                            Point{spec.x, spec.y + 2.0});
    }
    for (size_t i = 0; i < specs.size(); ++i) {
        panels.push_back(LayoutPanel{specs[i].id, &shapes[i]});
    }
    // Points into this object's own `panels`, so the TestLayout has to outlive the use of its
    // data.
    layout = LayoutData{static_cast<int>(panels.size()), panels.data(), 0};
}

// Ids count up from `first` while x counts from 0 at y = 0: row(5, 3) places panels 5, 6 and 7 at
// x = 0, 1 and 2.
std::vector<PanelSpec> TestLayout::row(int first, int count) {
    std::vector<PanelSpec> specs;
    for (int i = 0; i < count; ++i) {
        specs.push_back(PanelSpec{first + i, static_cast<double>(i), 0.0});
    }
    return specs;
}

Bins singleBin(int bin, uint8_t value) {
    Bins bins{};
    bins[static_cast<size_t>(bin)] = value;
    return bins;
}

Bins allBins(uint8_t value) {
    Bins bins;
    bins.fill(value);
    return bins;
}

void PluginTest::SetUp() {
    reload();
}

void PluginTest::reload() {
    // The order matters: the old copy is unloaded before the host data it was given is reset, and
    // the new copy is loaded only after that. When called from SetUp(), a failed load keeps the
    // test body from running.
    plugin.reset();
    fxhost::resetHost();
    plugin = std::make_unique<PluginCopy>();
    ASSERT_TRUE(plugin->loaded()) << plugin->error();
}

void PluginTest::TearDown() {
    plugin.reset();
    fxhost::resetHost();
}

void PluginTest::initWith(TestLayout& layout, const std::vector<std::vector<int>>& slices,
                          const std::vector<RGB_t>& colours) {
    std::vector<FrameSlice_t> handed;
    for (const std::vector<int>& ids : slices) {
        handed.push_back(FrameSlice_t{ids});
    }
    fxhost::setLayout(layout.data());
    // A non-null array also hands out zero slices.
    static const FrameSlice_t kNoSlice{};
    fxhost::setFrameSlices(handed.empty() ? &kNoSlice : handed.data(),
                           static_cast<int>(handed.size()));
    fxhost::setPalette(colours.data(), static_cast<int>(colours.size()));
    // Kept for frame(), which sizes its buffer and checks the count by it, so initWith() has to
    // come first.
    nPanels = layout.data()->nPanels;
    ASSERT_EQ(plugin->initPlugin(), 0);
}

std::vector<PanelOutput_t> PluginTest::frame(const Bins& bins) {
    fxhost::setFftBins(bins.data(), static_cast<int>(bins.size()));
    std::vector<PanelOutput_t> output(static_cast<size_t>(nPanels + kSpareRecords),
                                      untouchedRecord());
    // Starts at -1, so a plug-in that does not report a count fails the next check.
    int count = -1;
    plugin->getPluginFrame(output.data(), &count, 0);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, nPanels);
    // Leaves early because a count of -1 would turn into a huge size in the conversions below.
    if (count < 0 || count > nPanels) {
        return {};
    }
    // With 3 panels the buffer has 7 records; if the plug-in reports 2, records 2 to 6 must still
    // hold the filling.
    for (size_t i = static_cast<size_t>(count); i < output.size(); ++i) {
        EXPECT_EQ(output[i].panelId, kUntouched) << "record " << i << " beyond the count";
        EXPECT_EQ(output[i].transTime, kUntouched) << "record " << i << " beyond the count";
    }
    output.resize(static_cast<size_t>(count));
    return output;
}

// A lit panel carries its colour and a transition time of 1, where expectFade() wants black and a
// time of 5.
void expectLit(const PanelOutput_t& record, int id, const RGB_t& colour) {
    EXPECT_EQ(record.panelId, id);
    EXPECT_EQ(record.red, colour.red) << "panel " << id;
    EXPECT_EQ(record.green, colour.green) << "panel " << id;
    EXPECT_EQ(record.blue, colour.blue) << "panel " << id;
    EXPECT_EQ(record.transTime, 1) << "panel " << id;
}

void expectFade(const PanelOutput_t& record, int id) {
    EXPECT_EQ(record.panelId, id);
    EXPECT_EQ(record.red, 0) << "panel " << id;
    EXPECT_EQ(record.green, 0) << "panel " << id;
    EXPECT_EQ(record.blue, 0) << "panel " << id;
    EXPECT_EQ(record.transTime, 5) << "panel " << id;
}

// For a record where the plug-in set the id and nothing else; the other fields must still hold
// what untouchedRecord() put there.
void expectIdOnly(const PanelOutput_t& record, int id) {
    EXPECT_EQ(record.panelId, id);
    EXPECT_EQ(record.red, kUntouched) << "panel " << id;
    EXPECT_EQ(record.green, kUntouched) << "panel " << id;
    EXPECT_EQ(record.blue, kUntouched) << "panel " << id;
    EXPECT_EQ(record.transTime, kUntouched) << "panel " << id;
}
