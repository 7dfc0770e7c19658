/*
 * Drives the border-router endpoint from both of its sides. Datagrams sent from a local socket
 * must come out on the pty as frames with a four-byte header, and frames of the data type written
 * to the pty must come back to that socket stripped to their payload. The answer to a request ends
 * the endpoint's wait but is not passed on. Where a wait is involved, the datagram is queued first
 * and exchange() is called after it, giving back the bytes written and the captured output.
 */
#include "bridge/TembroClientOTBR.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"
#include "tests/communicator/support/ClientBridgeFixture.h"
#include "tests/support/Frames.h"
#include "tests/support/LocalClientSocket.h"

using tembro::frame::kMaxPayloadLength;
using tembro::message::kBorderRouterData;
using tembro::message::kBorderRouterRequest;
using tembro::test::counting;
using tembro::test::frame;
using tembro::test::LocalClientSocket;
using ::testing::HasSubstr;
using ::testing::Not;
namespace clients = tembro::clients;

namespace {

// Looked for in the captured output: its absence shows that a reply ended the wait, not the clock.
constexpr const char* kTimeoutLine = "timeout waiting for response";
// The co-processor's answer to a border-router request, which ends the wait.
constexpr uint16_t kRequestReply = kBorderRouterRequest ^ tembro::frame::kReplyBit;

}  // namespace

class TembroClientOTBRTest : public ClientBridgeFixture {
  protected:
    TembroClientOTBR& otbr = addClient<TembroClientOTBR>(clients::kOtbr);
    LocalClientSocket router{destPath(clients::kOtbr)};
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
        {kMaxPayloadLength, {0x09, 0x00, 0x05, 0x00}, kMaxPayloadLength},
        // Longer than a payload: cut to the largest.
        {kMaxPayloadLength + 20, {0x09, 0x00, 0x05, 0x00}, kMaxPayloadLength},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> payload = counting(c.sent, 1);
        ASSERT_EQ(0, router.sendTo(bindPath(clients::kOtbr), payload));

        std::string output;
        const std::vector<uint8_t> written =
            exchange(otbr, 4 + c.payloadOut, frame(kRequestReply, {}), output);

        std::vector<uint8_t> expected = c.header;
        // With 1300 bytes sent, the header still says 05 00 and only the first 1280 payload bytes
        // are expected behind it.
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
    const Case cases[] = {{kBorderRouterData, true},
                          {kBorderRouterData ^ tembro::frame::kReplyBit, false},
                          {kRequestReply, false},
                          {tembro::message::kKvpEvent, false}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = frame(c.type, {0x11, 0x22, 0x33});
        // send() is called directly, without the pty, and its result counts payload bytes: 3 for
        // this 7-byte frame, 0 for a type that is not forwarded.
        const int sent = otbr.send(bytes.data(), static_cast<unsigned>(bytes.size()));
        if (c.forwarded) {
            EXPECT_EQ(3, sent);
            EXPECT_EQ(std::optional(std::vector<uint8_t>{0x11, 0x22, 0x33}),
                      router.receive(kWaitMs));
        } else {
            EXPECT_EQ(0, sent) << std::hex << c.type;
            EXPECT_EQ(std::nullopt, router.receive(50)) << std::hex << c.type;
        }
    }
}

TEST_F(TembroClientOTBRTest, StandingFrameFromTheCoprocessorArrivesAsBarePayload) {
    // No request is outstanding, so the frame can reach the router only through the standing
    // registration of its type.
    pty.write(frame(kBorderRouterData, {0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}), router.receive(kWaitMs));
}

TEST_F(TembroClientOTBRTest, A8901FrameDuringTheWaitIsForwardedAndEndsIt) {
    ASSERT_EQ(0, router.sendTo(bindPath(clients::kOtbr), {0x42}));
    std::string output;
    // Five bytes go out, the header's four and 0x42. The frame played back has the data type
    // instead of the request's own reply type.
    exchange(otbr, 5, frame(kBorderRouterData, {7, 8, 9}), output);

    EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{7, 8, 9}), router.receive(kWaitMs));
    // The request left the standing registration of the data type in place.
    pty.write(frame(kBorderRouterData, {1, 2, 3}));
    EXPECT_EQ(std::optional(std::vector<uint8_t>{1, 2, 3}), router.receive(kWaitMs));
}

TEST_F(TembroClientOTBRTest, SmallCallerBufferGetsAShorterFrameNotAnOverrun) {
    ASSERT_EQ(0, router.sendTo(bindPath(clients::kOtbr), counting(10, 1)));
    // Eight bytes are offered to receive(); the four behind them keep 0xCC unless it writes too
    // far.
    unsigned char buf[8 + 4];
    std::fill(std::begin(buf), std::end(buf), 0xCC);
    int got = 0;
    // A result of 0 is tried again, up to 1000 times, so one early empty poll does not fail the
    // test.
    for (int tries = 0; tries < 1000 && got == 0; ++tries) {
        got = otbr.receive(buf, 8);
    }
    EXPECT_EQ(8, got);
    // Eight bytes less the header's four leave room for four of the ten payload bytes, and the
    // length field must say 4, not 10, to agree with them.
    EXPECT_EQ((std::vector<uint8_t>{0x09, 0x00, 0x00, 0x04, 1, 2, 3, 4}),
              std::vector<uint8_t>(buf, buf + 8));
    EXPECT_EQ(0xCC, buf[8]);
}
