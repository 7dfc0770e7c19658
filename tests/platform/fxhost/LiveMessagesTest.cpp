/*
 * Checks the two kinds of message LiveMessages builds: the binary frame, byte by byte, and the
 * JSON set-up, by parsing it back. For the frame, colours go through a FrameApplier: prepare()
 * hands out the records, apply() takes those filled in, and frame() then reads the result from the
 * applier. setDropped() patches the finished message, so it must come after frame().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "platform/fxhost/FrameApplier.h"
#include "platform/fxhost/HostLayout.h"
#include "platform/fxhost/LiveMessages.h"

namespace {

using fxhost::FrameApplier;
using fxhost::LiveMessages;

const char* const kTwoPanels = R"({"name": "pair", "panels": [
    {"id": 7, "vertices": [[0, 0], [2, 0], [1, 1.5]]},
    {"id": 300, "vertices": [[2, 0], [1, 1.5], [3, 1.5]]}]})";

TEST(LiveMessagesTest, AFrameCarriesEachPanelsLastColourAndTheBins) {
    fxhost::HostLayout layout;
    std::string error;
    ASSERT_TRUE(layout.loadText(kTwoPanels, error)) << error;
    FrameApplier applier(*layout.data());
    PanelOutput_t* records = applier.prepare();
    // One record for two panels, and in slot 0 although panel 300 is second in the layout: records
    // are matched by id, not by position.
    records[0] = PanelOutput_t{300, 0x12, 0x34, 0x56, 5};
    applier.apply(1, 0.0);
    uint8_t bins[32];
    // Values 200 to 231 differ from one another and lie above 127, so a shifted or sign-extended
    // bin would show.
    for (int b = 0; b < 32; ++b) {
        bins[b] = static_cast<uint8_t>(200 + b);
    }
    std::vector<uint8_t> message = LiveMessages::frame({0x01020304, 2.5, true}, applier, 2, bins);
    LiveMessages::setDropped(message.data(), 0x0a0b0c0d);

    // 20 bytes of header, 3 for each of 2 panels and 32 bins make 58. Asserted, since the checks
    // below read at fixed offsets.
    ASSERT_EQ(message.size(), 20u + 2 * 3 + 32);
    const std::vector<uint8_t> header(message.begin(), message.begin() + 12);
    // Bytes 4 to 7 are 0x01020304 and bytes 8 to 11 the dropped count, both low byte first.
    EXPECT_EQ(header, (std::vector<uint8_t>{1, 1, 2, 0, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a}));
    double time;
    std::memcpy(&time, &message[12], sizeof time);  // little-endian host
    EXPECT_EQ(time, 2.5);
    // Panel 7 has had no record: black. Panel 300 shows where its fade ends.
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 20, message.begin() + 26),
              (std::vector<uint8_t>{0, 0, 0, 0x12, 0x34, 0x56}));
    EXPECT_EQ(std::memcmp(&message[26], bins, 32), 0);
}

TEST(LiveMessagesTest, TheSetUpDescribesTheLayoutAsTheHostHasIt) {
    fxhost::HostLayout layout;
    std::string error;
    ASSERT_TRUE(layout.loadText(kTwoPanels, error)) << error;
    int mapping[32] = {};
    // A mark in the last entry shows that the mapping is carried to its end.
    mapping[31] = 1;
    const auto setup = nlohmann::json::parse(LiveMessages::setup(
        *layout.data(), "pair", "signal beat", 60.0, {RGB_t{255, 0, 16}}, mapping, 2));
    EXPECT_EQ(setup["name"], "pair");
    EXPECT_EQ(setup["source"], "signal beat");
    EXPECT_EQ(setup["fps"], 60.0);
    ASSERT_EQ(setup["panels"].size(), 2u);
    EXPECT_EQ(setup["panels"][1]["id"], 300);
    EXPECT_EQ(setup["panels"][1]["vertices"][2], (std::vector<double>{3.0, 1.5}));
    // One-digit components keep their leading zero: 0 becomes 00, and 16 becomes 10.
    EXPECT_EQ(setup["palette"][0], "#ff0010");
    EXPECT_EQ(setup["binMapping"][31], 1);
    EXPECT_EQ(setup["slots"], 2);
    const auto without = nlohmann::json::parse(
        LiveMessages::setup(*layout.data(), "", "standard input", 30.0, {}, nullptr, 0));
    // A null mapping must arrive as JSON null, not as an array of zeros.
    EXPECT_TRUE(without["binMapping"].is_null());
}

}  // namespace
