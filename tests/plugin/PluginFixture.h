#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <FxHost.h>
#include "tests/plugin/PluginCopy.h"

// A panel of a test layout: its id and where its centroid lies.
struct PanelSpec {
    int id;
    double x;
    double y;
};

// A layout the host hands out: triangles around the given centroids, owned
// here for as long as the plug-in may read them.
class TestLayout {
  public:
    explicit TestLayout(const std::vector<PanelSpec>& specs);
    TestLayout(const TestLayout&) = delete;
    TestLayout& operator=(const TestLayout&) = delete;

    LayoutData* data() { return &layout; }
    // Panels with ids first .. first + count - 1, one per column, all at y 0.
    static std::vector<PanelSpec> row(int first, int count);

  private:
    std::vector<Shape> shapes;
    std::vector<LayoutPanel> panels;
    LayoutData layout{};
};

using Bins = std::array<uint8_t, 32>;

// Bins that are all zero except `bin`, which holds `value`.
Bins singleBin(int bin, uint8_t value);
Bins allBins(uint8_t value);

// What a record holds before the plug-in writes it; a record that carries
// only an id keeps these colour and time values.
constexpr int kUntouched = -7;

// A fresh copy of the plug-in per test, fed through the host's set-up calls.
class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh copy of the plug-in and a fresh host, for tests that run
    // several cases from the state of a newly loaded library.
    void reload();

    // Hands the plug-in a layout, the slices it gets (ids per slice, in the
    // host's order) and a palette, and runs initPlugin.
    void initWith(TestLayout& layout, const std::vector<std::vector<int>>& slices,
                  const std::vector<RGB_t>& colours);

    // Runs one frame with these bins. The host's array has room for the
    // layout's panels and a few more; records beyond the returned count must
    // stay untouched.
    std::vector<PanelOutput_t> frame(const Bins& bins);

    std::unique_ptr<PluginCopy> plugin;
    int nPanels = 0;
};

// Expectations on one record.
void expectLit(const PanelOutput_t& record, int id, const RGB_t& colour);
void expectFade(const PanelOutput_t& record, int id);
void expectIdOnly(const PanelOutput_t& record, int id);
