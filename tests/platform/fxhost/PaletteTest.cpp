/*
 * Checks parsePalette and formatColour, which turn text into RGB_t colours and back, including the
 * entry that a refusal has to name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fxhost/Palette.h"

namespace {

TEST(PaletteTest, ParsesColourLists) {
    struct Case {
        const char* text;
        std::vector<int> components;  // r, g, b of each colour
    };
    // Blank text is a valid palette of no colours. The # may be left out, digits may be of either
    // case, and spaces around an entry are ignored.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"#ff0000", {255, 0, 0}},
        {" 0a0B0c , #FFFFFF", {10, 11, 12, 255, 255, 255}},
        {"#000000,#102030,#fedcba", {0, 0, 0, 16, 32, 48, 254, 220, 186}},
    };
    for (const Case& c : cases) {
        std::vector<RGB_t> colours;
        std::string error;
        ASSERT_TRUE(fxhost::parsePalette(c.text, colours, error)) << c.text << ": " << error;
        std::vector<int> got;
        for (const RGB_t& colour : colours) {
            got.insert(got.end(), {colour.red, colour.green, colour.blue});
        }
        EXPECT_EQ(got, c.components) << c.text;
    }
}

TEST(PaletteTest, RefusesAndNamesTheBadEntry) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Empty entries count: two commas in a row, or one at the end, make entry 2 the bad one. A
    // semicolon does not separate, so that whole text is entry 1.
    const Case cases[] = {
        {"#ff000", "entry 1 '#ff000'"}, {"#ff00000", "entry 1"},
        {"#gg0000", "entry 1"},         {"#ff0000,,#00ff00", "entry 2 ''"},
        {"#ff0000,", "entry 2"},        {"red", "entry 1 'red'"},
        {"#ff0000;#00ff00", "entry 1"}, {"#ff0000, # 00ff00", "entry 2"},
    };
    for (const Case& c : cases) {
        std::vector<RGB_t> colours;
        std::string error;
        EXPECT_FALSE(fxhost::parsePalette(c.text, colours, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
        // Even with a good first entry, as in "#ff0000,", no colour may be handed out.
        EXPECT_TRUE(colours.empty());
    }
}

TEST(PaletteTest, FormatsClamped) {
    EXPECT_EQ(fxhost::formatColour(RGB_t{255, 16, 0}), "#ff1000");
    // Components can lie outside a byte: 300 is cut to ff and -5 to 00.
    EXPECT_EQ(fxhost::formatColour(RGB_t{300, -5, 171}), "#ff00ab");
}

}  // namespace
