/*
 * Checks two header functions of the frame codec against tables of cases: reading the payload
 * length out of four raw bytes, and deciding whether a type and length may stand together. The two
 * are separate steps, since reading applies no limit and returns even lengths that the second
 * would reject.
 */
#include "protocol/FrameCodec.h"

#include <gtest/gtest.h>

#include "protocol/LinkProtocol.h"

namespace {

using tembro::frame::kMaxPayloadLength;
using tembro::frame::kReplyBit;
using tembro::message::kBorderRouterData;
using tembro::message::kBorderRouterDataMinPayload;
using tembro::message::kBorderRouterRequest;

TEST(FrameCodec, PayloadLengthIsBytesTwoAndThreeBigEndian) {
    struct Case {
        unsigned char header[4];
        uint16_t length;
    };
    // Bytes 05 00 give 5 * 256 = 1280, where the swapped order would give 5. The last case has
    // high bits set in both bytes, so sign extension would show.
    const Case cases[] = {
        {{0x12, 0x34, 0x00, 0x00}, 0},      {{0x12, 0x34, 0x00, 0x03}, 3},
        {{0x12, 0x34, 0x01, 0x00}, 0x0100}, {{0x12, 0x34, 0x05, 0x00}, 1280},
        {{0x12, 0x34, 0x05, 0x01}, 1281},   {{0x00, 0x00, 0xFF, 0xFE}, 0xFFFE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tembro::frame::readPayloadLength(c.header), c.length) << c.length;
    }
}

TEST(FrameCodec, HeaderRules) {
    struct Case {
        uint16_t type;
        uint16_t payloadLength;
        bool accepted;
    };
    // Has to be a constant: the braces below would otherwise refuse to narrow the int min - 1 to
    // uint16_t.
    const uint16_t min = kBorderRouterDataMinPayload;
    // Each limit is tried on both sides, the maximum for an ordinary type and for
    // kBorderRouterData alike.
    const Case cases[] = {
        {0x1234, 0, true},
        {0x1234, 1, true},
        {0x1234, kMaxPayloadLength, true},
        {0x1234, kMaxPayloadLength + 1, false},
        {0x1234, 0xFFFF, false},
        {kBorderRouterData, 0, false},
        {kBorderRouterData, min - 1, false},
        {kBorderRouterData, min, true},
        {kBorderRouterData, kMaxPayloadLength, true},
        {kBorderRouterData, kMaxPayloadLength + 1, false},
        // The minimum is the border router's data type's alone, not its
        // request's, its reply's or a neighbour's.
        {kBorderRouterRequest, 0, true},
        {kBorderRouterRequest ^ kReplyBit, 0, true},
        {kBorderRouterData ^ kReplyBit, 0, true},
        {kBorderRouterData + 1, 0, true},
        {kBorderRouterData - 1, min - 1, true},
        {tembro::message::kModeSelection, 0, true},
        {0xFFFF, kMaxPayloadLength, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tembro::frame::isAcceptedHeader(c.type, c.payloadLength), c.accepted)
            << std::hex << "type " << c.type << std::dec << ", payload " << c.payloadLength;
    }
}

}  // namespace
