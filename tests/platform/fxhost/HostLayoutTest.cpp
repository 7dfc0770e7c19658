/*
 * Feeds layout JSON to fxhost::HostLayout, as text and from files, and checks both sides of the
 * contract: a bad layout is refused with a message that names the fault, a good one ends up in
 * data(). Loading comes first, and data(), palette() and the has...() questions are then asked of
 * the same object. The tables stream the case's text or file name into a failed check, so the
 * output tells which row broke.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/fxhost/HostLayout.h"

namespace {

TEST(HostLayoutTest, RefusesBadLayoutsWithAReason) {
    struct Case {
        const char* text;
        const char* reason;  // a part of the message
    };
    // The id 4294967296 is 2^32, one more than 32 bits can hold, so being a whole number is not
    // enough. Likewise 1e300 is a valid JSON number but is refused as a coordinate. Palette
    // entries are counted from 1 in the message.
    const Case cases[] = {
        {"{\"panels\": [", "not valid JSON"},
        {"[1, 2]", "JSON object"},
        {"{}", "\"panels\""},
        {"{\"panels\": []}", "non-empty"},
        {"{\"panels\": [{\"centroid\": [0, 0]}]}", "integer \"id\""},
        {"{\"panels\": [{\"id\": 1.5, \"centroid\": [0, 0]}]}", "integer \"id\""},
        {"{\"panels\": [{\"id\": 4294967296, \"centroid\": [0, 0]}]}", "integer \"id\""},
        {"{\"panels\": [{\"id\": 3, \"centroid\": [0, 0]}, {\"id\": 3, \"centroid\": [1, 0]}]}",
         "duplicate panel id 3"},
        {"{\"panels\": [{\"id\": 1}]}", "\"vertices\" or \"centroid\""},
        {"{\"panels\": [{\"id\": 1, \"vertices\": [[0, 0], [1, 0]]}]}", "three [x, y]"},
        {"{\"panels\": [{\"id\": 1, \"vertices\": [[0, 0], [1, 0], [0, \"a\"]]}]}", "three [x, y]"},
        {"{\"panels\": [{\"id\": 1, \"vertices\": [[0, 0], [1, 0], [0, 1e300]]}]}", "three [x, y]"},
        {"{\"panels\": [{\"id\": 1, \"centroid\": [0]}]}", "\"centroid\""},
        {"{\"panels\": [{\"id\": 1, \"centroid\": [0, 0], \"side\": -1}]}", "\"side\""},
        {"{\"panels\": [{\"id\": 1, \"centroid\": [0, 0], \"orientation\": \"up\"}]}",
         "\"orientation\""},
        {"{\"rotation\": 1.5, \"panels\": [{\"id\": 1, \"centroid\": [0, 0]}]}", "\"rotation\""},
        {"{\"palette\": [\"#12345\"], \"panels\": [{\"id\": 1, \"centroid\": [0, 0]}]}",
         "palette entry 1"},
        {"{\"palette\": \"#123456\", \"panels\": [{\"id\": 1, \"centroid\": [0, 0]}]}",
         "\"palette\""},
        {"{\"slices\": [[1, 9]], \"panels\": [{\"id\": 1, \"centroid\": [0, 0]}]}",
         "no panel of the layout"},
        {"{\"slices\": [[1], [1]], \"panels\": [{\"id\": 1, \"centroid\": [0, 0]}]}",
         "more than one slice"},
        {"{\"slices\": [1], \"panels\": [{\"id\": 1, \"centroid\": [0, 0]}]}", "\"slices\""},
    };
    for (const Case& c : cases) {
        // A fresh layout and error for each row, so that nothing left by the row before can
        // satisfy the checks.
        fxhost::HostLayout layout;
        std::string error;
        EXPECT_FALSE(layout.loadText(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
        // data() must be usable after a refusal too and show no panels, even when the fault comes
        // late: in the duplicate id row the first panel was good by itself.
        EXPECT_EQ(layout.data()->nPanels, 0) << c.text;
    }
}

TEST(HostLayoutTest, RefusesAMissingFile) {
    fxhost::HostLayout layout;
    std::string error;
    EXPECT_FALSE(layout.loadFile("/nonexistent/layout.json", error));
    // The message has to repeat the path, so that the user sees which file was meant.
    EXPECT_NE(error.find("cannot open layout file /nonexistent/layout.json"), std::string::npos)
        << error;
}

TEST(HostLayoutTest, CentroidFormBuildsATriangleOfTheGivenSide) {
    fxhost::HostLayout layout;
    std::string error;
    // Panel -4 has no side of its own and takes the layout's 2, while panel 8 overrides it with 4.
    // The load is asserted because the lines below index into the panels.
    ASSERT_TRUE(layout.loadText(R"({"side": 2, "rotation": -30, "panels": [
        {"id": -4, "centroid": [1, 2]},
        {"id": 8, "centroid": [3, 2], "orientation": 180, "side": 4}]})",
                                error))
        << error;
    const LayoutData& data = *layout.data();
    ASSERT_EQ(data.nPanels, 2);
    EXPECT_EQ(data.rotation, -30);
    EXPECT_EQ(data.panels[0].panelId, -4);
    const Shape& up = *data.panels[0].shape;
    EXPECT_NEAR(up.getCentroid().x, 1.0, 1e-12);
    EXPECT_NEAR(up.getCentroid().y, 2.0, 1e-12);
    // Apex straight up, edge 2 as the layout says.
    EXPECT_NEAR(up.getVertex(0).x, 1.0, 1e-12);
    // For an edge of 2 the apex lies 2/sqrt(3), about 1.155, above the centroid, so near y =
    // 3.155.
    EXPECT_GT(up.getVertex(0).y, 2.0);
    EXPECT_NEAR(
        std::hypot(up.getVertex(1).x - up.getVertex(2).x, up.getVertex(1).y - up.getVertex(2).y),
        2.0, 1e-12);
    // Turned over, its own edge 4.
    const Shape& down = *data.panels[1].shape;
    // Orientation 180 puts the apex below the centroid: 2 - 4/sqrt(3) is about -0.309.
    EXPECT_LT(down.getVertex(0).y, 2.0);
    EXPECT_NEAR(std::hypot(down.getVertex(0).x - down.getVertex(1).x,
                           down.getVertex(0).y - down.getVertex(1).y),
                4.0, 1e-12);
    // The JSON gave neither key, and leaving them out is no error.
    EXPECT_FALSE(layout.hasPalette());
    EXPECT_FALSE(layout.hasSlices());
}

TEST(HostLayoutTest, ExampleLayoutsLoad) {
    struct Case {
        const char* file;
        int panels;
        size_t colours;
    };
    const Case cases[] = {{"single.json", 1, 1},
                          {"nine.json", 9, 3},
                          {"wall30.json", 30, 4},
                          {"wide120.json", 120, 7}};
    for (const Case& c : cases) {
        fxhost::HostLayout layout;
        std::string error;
        // An assertion here ends the whole test, so the files after one that fails to load are not
        // tried.
        ASSERT_TRUE(
            layout.loadFile(std::string(TEMBRO_TEST_SOURCE_DIR) + "/layouts/" + c.file, error))
            << error;
        EXPECT_EQ(layout.data()->nPanels, c.panels) << c.file;
        EXPECT_EQ(layout.palette().size(), c.colours) << c.file;
    }
}

}  // namespace
