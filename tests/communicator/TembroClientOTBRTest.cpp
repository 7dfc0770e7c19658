/*
 * Checks how TembroClientOTBR turns bare payloads from a local socket into 0x0900 frames and
 * passes only the payloads of 0x8901 frames back. A frame is a two-byte type, a two-byte length,
 * high byte first, and the payload. The router socket plays the peer at the client's destination
 * path and the pty plays the co-processor. Frames reach the client as the answer to a request,
 * through its standing entry or by a direct call to send.
 */
#include "TembroClientOTBR.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "ClientBridgeFixture.h"
#include "LocalClientSocket.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kTimeoutLine = "timeout waiting for response";

// Counts from 1 so that a shifted or cut payload shows; past 255 the bytes wrap to 0.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), 1);
    return bytes;
}

}  // namespace

class TembroClientOTBRTest : public ClientBridgeFixture {
  protected:
    TembroClientOTBR& otbr = addClient<TembroClientOTBR>("otbr", {0x8901});
    LocalClientSocket router{destPath("otbr")};
};

TEST_F(TembroClientOTBRTest, PayloadsGoOutAsFramesOfType0900) {
    struct Case {
        size_t sent;
        std::vector<uint8_t> header;
        size_t payloadOut;
    };
    const Case cases[] = {
        // An empty datagram is a request too, unlike on a plain client.
        {0, {0x09, 0x00, 0x00, 0x00}, 0},
        {3, {0x09, 0x00, 0x00, 0x03}, 3},
        {1280, {0x09, 0x00, 0x05, 0x00}, 1280},
        // Longer than a payload: cut to 1280.
        {1300, {0x09, 0x00, 0x05, 0x00}, 1280},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> payload = counting(c.sent);
        ASSERT_EQ(0, router.sendTo(bindPath("otbr"), payload));

        std::string output;
        // Four header bytes come before the payload, so the 1300-byte case reads 1284 bytes, with
        // 0x05 0x00 in the length field for 1280.
        const std::vector<uint8_t> written =
            exchange(otbr, 4 + c.payloadOut, CoprocessorPty::frame(0x8900, {}), output);

        std::vector<uint8_t> expected = c.header;
        expected.insert(expected.end(), payload.begin(), payload.begin() + c.payloadOut);
        EXPECT_EQ(expected, written) << c.sent << " bytes sent";
        // The reply to the request ends the wait but is not the router's.
        EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));
        EXPECT_EQ(std::nullopt, router.receive(50));
    }
}

TEST_F(TembroClientOTBRTest, OnlyPayloadsOf8901FramesReachTheRouter) {
    struct Case {
        uint16_t type;
        bool forwarded;
    };
    const Case cases[] = {{0x8901, true}, {0x0901, false}, {0x8900, false}, {0x9401, false}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> frame = CoprocessorPty::frame(c.type, {0x11, 0x22, 0x33});
        // The result counts payload bytes: 3 of the 7-byte frame, or 0 when the type is not
        // forwarded.
        const int sent = otbr.send(frame.data(), static_cast<unsigned>(frame.size()));
        if (c.forwarded) {
            EXPECT_EQ(3, sent);
            EXPECT_EQ(std::optional(std::vector<uint8_t>{0x11, 0x22, 0x33}), router.receive(2000));
        } else {
            EXPECT_EQ(0, sent) << std::hex << c.type;
            EXPECT_EQ(std::nullopt, router.receive(50)) << std::hex << c.type;
        }
    }
}

TEST_F(TembroClientOTBRTest, StandingFrameFromTheCoprocessorArrivesAsBarePayload) {
    pty.write(CoprocessorPty::frame(0x8901, {0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}), router.receive(2000));
}

TEST_F(TembroClientOTBRTest, A8901FrameDuringTheWaitIsForwardedAndEndsIt) {
    ASSERT_EQ(0, router.sendTo(bindPath("otbr"), {0x42}));
    std::string output;
    exchange(otbr, 5, CoprocessorPty::frame(0x8901, {7, 8, 9}), output);

    EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{7, 8, 9}), router.receive(2000));
    // The 0x0900 request left the standing 0x8901 entry in place.
    pty.write(CoprocessorPty::frame(0x8901, {1, 2, 3}));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{1, 2, 3}), router.receive(2000));
}

TEST_F(TembroClientOTBRTest, SmallCallerBufferGetsAShorterFrameNotAnOverrun) {
    ASSERT_EQ(0, router.sendTo(bindPath("otbr"), counting(10)));
    // Four bytes more than receive is told of, filled with 0xCC, so a write past the eighth shows
    // in buf[8].
    unsigned char buf[8 + 4];
    std::fill(std::begin(buf), std::end(buf), 0xCC);
    int got = 0;
    // A result of 0 is taken as nothing received yet and tried again, up to 1000 times.
    for (int tries = 0; tries < 1000 && got == 0; ++tries) {
        got = otbr.receive(buf, 8);
    }
    // Eight bytes hold the header and 4 of the 10 payload bytes, and the length field says 4,
    // matching what was kept.
    EXPECT_EQ(8, got);
    EXPECT_EQ((std::vector<uint8_t>{0x09, 0x00, 0x00, 0x04, 1, 2, 3, 4}),
              std::vector<uint8_t>(buf, buf + 8));
    EXPECT_EQ(0xCC, buf[8]);
}
