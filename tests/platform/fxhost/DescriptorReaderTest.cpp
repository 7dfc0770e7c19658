/*
 * Checks the descriptor walker on hand-made bytes. A field is a type byte, a length byte and that
 * many value bytes, and a zero where the next type would stand closes the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fxhost/DescriptorReader.h"

namespace {

TEST(DescriptorReaderTest, WalksFieldsToTheClosingZero) {
    const std::vector<uint8_t> bytes = {1, 2, 'a', 'b', 7, 0, 3, 1, 'x', 0, 0xee, 0xee};
    std::vector<fxhost::DescriptorField> fields;
    std::string error;
    // The length of 9 leaves out the closing zero, which stands at offset 9; the 0xee bytes after
    // it must not be read as fields.
    ASSERT_TRUE(fxhost::readDescriptor(bytes.data(), bytes.size(), 9, fields, error)) << error;
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].type, 1);
    EXPECT_EQ(fields[0].value, "ab");
    EXPECT_EQ(fields[1].type, 7);
    EXPECT_EQ(fields[1].value, "");
    EXPECT_EQ(fields[2].value, "x");
    EXPECT_EQ(fxhost::descriptorFieldName(5), "description");
    EXPECT_EQ(fxhost::descriptorFieldName(9), "type 9");
}

TEST(DescriptorReaderTest, RefusesBrokenDescriptors) {
    struct Case {
        std::vector<uint8_t> bytes;
        int length;
        const char* reason;
    };
    // Where 0xee bytes follow, the buffer is longer than the descriptor, so the refusal must come
    // from the stated length. In the fourth case the length equals the buffer size, leaving no
    // room for the closing zero.
    const Case cases[] = {
        {{1, 5, 'a', 'b', 0, 0xee, 0xee}, 4, "runs past"},   // value longer than the descriptor
        {{1, 1, 'a', 2, 0xee, 0xee}, 3, "no closing zero"},  // no zero at the end
        {{1, 1, 'a', 0, 2, 0, 0}, 5, "ends at offset 3"},    // zero before the end
        {{1, 1, 'a', 5}, 4, "does not fit"},                 // length beyond the buffer
        {{1, 1, 'a', 0}, -1, "does not fit"},
        {{1, 1, 'a', 7, 0xee, 0xee}, 4, "runs past"},  // a type byte with no length
    };
    for (const Case& c : cases) {
        std::vector<fxhost::DescriptorField> fields;
        std::string error;
        EXPECT_FALSE(
            fxhost::readDescriptor(c.bytes.data(), c.bytes.size(), c.length, fields, error))
            << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
