#include "link/TembroUtils.h"

#include <gtest/gtest.h>

#include "protocol/LinkProtocol.h"

namespace {

TEST(TembroUtils, TypeIsTheFirstTwoBytesBigEndian) {
    const unsigned char frames[][4] = {{0x94, 0x01, 0x00, 0x02},
                                       {0x00, 0x05, 0xFF, 0xFF},
                                       {0xFE, 0xED, 0x00, 0x00},
                                       {0xFF, 0xFF, 0x00, 0x00}};
    const uint16_t expected[] = {0x9401, 0x0005, 0xFEED, 0xFFFF};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(TembroUtils::getTypeFromMessage(frames[i]), expected[i]) << i;
    }
}

TEST(TembroUtils, ReplyTypeFlipsTheTopBit) {
    const std::pair<uint16_t, uint16_t> cases[] = {
        {0x1401, 0x9401}, {0x0901, 0x8901}, {0x9401, 0x1401}, {0x0000, 0x8000}, {0xFEED, 0x7EED}};
    for (const auto& [type, reply] : cases) {
        EXPECT_EQ(TembroUtils::getResponseTypeFromMessageType(type), reply) << std::hex << type;
    }
}

}  // namespace
