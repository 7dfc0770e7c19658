/*
 * Checks the bytes that registerPlugin writes into a buffer supplied by the host. There are seven
 * fields, each a type byte, a length byte and the value, followed by one zero byte; the returned
 * length of 282 leaves that zero out, so 283 bytes are written. The tests compare the whole block,
 * repeat the call, and walk the fields by their lengths. In the expected text each value is a
 * literal apart from its escapes, because a hex escape would otherwise swallow following
 * characters such as "3d".
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/plugin/PluginFixture.h"

namespace {

// The descriptor the host expects, byte by byte: type, length, value.
const std::string kExpectedDescriptor =
    std::string(
        "\x01\x24"
        "3d7b91c0-5e2a-4f86-9c1d-a04b7e6f2318"
        "\x02\x12"
        "Retro Bar Spectrum"
        "\x03\x06"
        "Jorvel"
        "\x04\x1f"
        "party, electronic, vibrant, pop"
        "\x05\xa8"
        "An ode to the old school music visualizer. Your palette colors will be assigned left to "
        "right. Depending on your layout, colors may not all show up for larger palettes."
        "\x06\x03"
        "3.0"
        "\x07\x06"
        "tembro",
        282) +
    std::string(1, '\0');

// Not zero, so the closing zero byte must come from the plug-in and cannot be left over from the
// buffer.
constexpr unsigned char kFill = 0xEE;

using DescriptorBuffer = std::array<char, 400>;

// 400 bytes for a descriptor of 283, which leaves 117 filled bytes behind it to reveal a write
// past the end.
DescriptorBuffer filledBuffer() {
    DescriptorBuffer buffer;
    buffer.fill(static_cast<char>(kFill));
    return buffer;
}

}  // namespace

using DescriptorTest = PluginTest;

TEST_F(DescriptorTest, WritesTheFieldsAndClosingZeroAndLeavesTheRest) {
    ASSERT_EQ(kExpectedDescriptor.size(), 283u);
    DescriptorBuffer buffer = filledBuffer();

    // The call also prints to standard output, and that text is part of what is checked. The
    // capture has to end before the next one can start.
    testing::internal::CaptureStdout();
    const int length = plugin->registerPlugin(buffer.data());
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(length, 282);
    EXPECT_EQ(printed, "len6\n");
    EXPECT_EQ(std::string(buffer.data(), 283), kExpectedDescriptor);
    for (size_t i = 283; i < buffer.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(buffer[i]), kFill) << "byte " << i;
    }
}

TEST_F(DescriptorTest, SecondCallWritesAndPrintsTheSame) {
    DescriptorBuffer first = filledBuffer();
    DescriptorBuffer second = filledBuffer();

    testing::internal::CaptureStdout();
    const int firstLength = plugin->registerPlugin(first.data());
    const int secondLength = plugin->registerPlugin(second.data());
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(firstLength, 282);
    EXPECT_EQ(secondLength, 282);
    EXPECT_EQ(printed, "len6\nlen6\n");
    // Compares all 400 bytes, so the filling behind the descriptor must be intact both times as
    // well.
    EXPECT_EQ(first, second);
}

// A host reads the descriptor by walking the length bytes from offset 0.
TEST_F(DescriptorTest, FieldWalkMeetsTypesOneToSevenAndEndsOnTheZeroByte) {
    DescriptorBuffer buffer = filledBuffer();
    testing::internal::CaptureStdout();
    plugin->registerPlugin(buffer.data());
    testing::internal::GetCapturedStdout();

    // Each offset is the one before plus 2 plus the value's length: 0 + 2 + 36 = 38, then 38 + 2 +
    // 18 = 58, and at last 274 + 2 + 6 = 282, where the zero byte stands.
    const std::array<int, 7> expectedOffsets = {0, 38, 58, 66, 99, 269, 274};
    size_t offset = 0;
    for (int type = 1; type <= 7; ++type) {
        ASSERT_LT(offset + 1, buffer.size());
        EXPECT_EQ(offset, static_cast<size_t>(expectedOffsets[static_cast<size_t>(type - 1)]));
        ASSERT_EQ(static_cast<unsigned char>(buffer[offset]), type) << "at offset " << offset;
        // Read as unsigned, since the fifth length, 0xA8, is 168 but would be negative where char
        // is signed, and the walk would go astray.
        const size_t valueLength = static_cast<unsigned char>(buffer[offset + 1]);
        for (size_t i = 0; i < valueLength; ++i) {
            ASSERT_NE(buffer[offset + 2 + i], '\0') << "zero inside field " << type;
        }
        offset += 2 + valueLength;
    }
    EXPECT_EQ(offset, 282u);
    EXPECT_EQ(buffer[offset], '\0');
    EXPECT_EQ(static_cast<unsigned char>(buffer[100]), 0xA8);
}
